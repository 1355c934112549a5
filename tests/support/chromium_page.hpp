#pragma once
// Headless Chromium opening one page of a test server, and the server side
// of such a page: it serves the page's HTML and collects what the page's
// script reports back ("/report?..." requests).
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "libtorrent-webui/src/server/http_handler.hpp"

namespace velmora::test {

class chromium_page {
 public:
  static constexpr char const* program = "/usr/bin/chromium";
  static bool available();

  // Starts the browser in a process group of its own on `url`, with a fresh
  // profile in `profile` and its output in `log`.
  chromium_page(std::string const& url, std::filesystem::path const& profile,
                std::filesystem::path const& log);
  // Ends the whole process group (bounded).
  ~chromium_page();
  chromium_page(chromium_page const&) = delete;
  chromium_page& operator=(chromium_page const&) = delete;

  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Answers "<path>" with the HTML and "/report" with 204, keeping the
// report's query text.
class page_reports final : public http_handler {
 public:
  page_reports(std::string path, std::string html);
  bool handle_http(velmora::http_request& req) override;
  std::vector<std::string> reports() const;
  std::string last() const;

 private:
  std::string path_;
  std::string html_;
  mutable std::mutex mutex_;  // guards reports_
  std::vector<std::string> reports_;
};

// The number after "<key>=" in a report's query, or -1.
double report_value(std::string const& report, std::string const& key);

}  // namespace velmora::test
