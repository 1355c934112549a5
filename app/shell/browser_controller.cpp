/*
 * Checks a web address, rewrites it if an override asks for it, and then opens it or logs it.
 * open_url does the checking and rewriting and passes the result to open_now, directly when there
 * is no loop and otherwise as a posted task. open_now chooses between the address itself and a
 * redirect page made by write_page. The page list is shared by the writing, the destructor and
 * pages(), so its mutex is held around each use.
 */
#include "app/shell/browser_controller.hpp"

#include <cctype>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include <openssl/rand.h>

#include "app/shell/bundle_info.hpp"
#include "app/shell/child_spawn.hpp"
#include "app/shell/text_helpers.hpp"

namespace velmora {
namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

bool is_http(std::string_view url) {
  return starts_with_nocase(url, "http://") || starts_with_nocase(url, "https://");
}

// The host text of scheme://[user@]host[:port]/...
std::string host_of(std::string_view url) {
  auto const scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto const at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A bracketed IPv6 host contains colons itself, so it ends at ']' and keeps its brackets:
  // "[::1]:8080" gives "[::1]". With no ']' the sum npos + 1 wraps to 0 and the host is empty.
  if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

// Both kinds of quote are escaped because write_page puts the result inside attribute values as
// well as between tags.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The address without the value of its "localauth" parameter.
std::string without_login(std::string url) {
  auto p = url.find("localauth=");
  if (p == std::string::npos) return url;
  auto const end = url.find('&', p);
  // 10 is the length of "localauth=", so the name stays and the text up to the next '&', or to the
  // end, is replaced: "?localauth=ab&v=1" becomes "?localauth=(hidden)&v=1".
  url.replace(p + 10, end == std::string::npos ? std::string::npos : end - p - 10, "(hidden)");
  return url;
}

}  // namespace

std::optional<std::string> apply_web_ui_override(std::string const& url, std::string const& value) {
  std::string out = url;
  std::string const host = host_of(url);
  // An empty host would match at every position, so the loop below must not run for one.
  if (!host.empty()) {
    // The search resumes behind the inserted value, so a value that contains the host, such as
    // "localhost:81" for "localhost", is not replaced again without end.
    for (auto p = out.find(host); p != std::string::npos; p = out.find(host, p + value.size()))
      out.replace(p, host.size(), value);
  }
  auto const query = text::substring_after(out, '?');
  if (!query) return std::nullopt;
  auto parms = text::http_parms(*query);
  parms["v"] = "1.1.0.60000";
  text::form fields(parms.begin(), parms.end());
  return text::replacing_after(out, text::http_form_no_esc(fields), '?');
}

// Held by a shared_ptr so that a posted task can keep a weak reference: once the controller is
// gone, the task finds nothing and does nothing.
struct browser_controller::state {
  options opts;
  std::shared_ptr<spdlog::logger> log;
  mutable std::mutex mutex;  // guards pages
  std::vector<std::filesystem::path> pages;

  // Writes a page that redirects to url and returns its path, or nothing on failure. The name is
  // "webui-", 16 hex digits from 8 random bytes, and ".html"; the constructor's clean-up looks for
  // the same prefix and ending, so they must change together.
  std::optional<std::filesystem::path> write_page(std::string const& url) {
    unsigned char r[8];
    if (RAND_bytes(r, sizeof r) != 1) return std::nullopt;
    std::string name = "webui-";
    static constexpr char hex[] = "0123456789abcdef";
    for (unsigned char c : r) {
      name.push_back(hex[c >> 4]);
      name.push_back(hex[c & 15]);
    }
    auto const path = opts.page_folder / (name + ".html");
    // O_EXCL makes an existing name, even a symbolic link, an error instead of a file to
    // overwrite, and mode 0600 applies from the moment the file exists.
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    std::string const esc = html_escape(url);
    std::string const page =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
        "<meta name=\"referrer\" content=\"no-referrer\">"
        "<meta http-equiv=\"refresh\" content=\"0;url=" +
        esc +
        "\">"
        "<title>" +
        bundle_info::app_name() + "</title></head>\n<body><a href=\"" + esc + "\">Open " +
        bundle_info::app_name() + "</a></body></html>\n";
    // A short write counts as a failure, since a cut page might not redirect.
    bool ok = ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    std::lock_guard lock(mutex);
    // Recorded before ok is looked at, so a page that was only partly written is still deleted by
    // the destructor.
    pages.push_back(path);
    if (!ok) return std::nullopt;
    return path;
  }

  void open_now(std::string const& url) {
    if (!opts.display) {
      // Nothing is started. The address is logged without its login; one
      // with the login goes into a private page whose path is logged.
      if (log) log->info("Web UI at {}", without_login(url));
      if (url.find("localauth") == std::string::npos) return;
      auto const page = write_page(url);
      if (!page) {
        if (log) log->error("Can't write the web UI page in {}", opts.page_folder.string());
        return;
      }
      if (log) log->info("Web UI page: {}", page->string());
      return;
    }
    std::string target = url;
    if (url.find("localauth") != std::string::npos && !opts.direct) {
      auto const page = write_page(url);
      if (!page) {
        if (log) log->error("Can't write the web UI page in {}", opts.page_folder.string());
        return;
      }
      target = "file://" + text::percent_escape(page->string());
    }
    // spawn_reaped answers -1 when nothing started, hence the comparison with 0. A failure here is
    // only logged, because open_url may have returned long before.
    bool const started =
        opts.open ? opts.open({"xdg-open", target}) : spawn_reaped({"xdg-open", target}) > 0;
    if (!started && log) log->error("Can't start xdg-open");
  }
};

browser_controller::browser_controller(main_loop* loop, options opts,
                                       std::shared_ptr<spdlog::logger> log)
    : state_(std::make_shared<state>()), loop_(loop) {
  state_->opts = std::move(opts);
  state_->log = std::move(log);
  // Pages an instance killed before its clean-up left behind (the folder is
  // the running instance's alone).
  std::error_code ec;
  // With ec passed, a folder that is missing or can't be opened gives an empty range instead of an
  // exception.
  for (auto const& e : std::filesystem::directory_iterator(state_->opts.page_folder, ec)) {
    auto const name = e.path().filename().string();
    if (name.starts_with("webui-") && name.ends_with(".html"))
      std::filesystem::remove(e.path(), ec);
  }
}

browser_controller::~browser_controller() {
  std::lock_guard lock(state_->mutex);
  for (auto const& p : state_->pages) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
  }
  state_->pages.clear();
}

bool browser_controller::open_url(std::string const& url) {
  if (!is_http(url)) {
    if (state_->log) state_->log->warn("Not opening a non-http(s) address");
    return false;
  }
  std::string target = url;
  if (auto overrides = bundle_info::json_overrides()) {
    auto it = overrides->find("WEB_UI");
    // A "WEB_UI" that is not a string is ignored and the address is used as it came.
    if (it != overrides->end() && it->is_string()) {
      auto rewritten = apply_web_ui_override(url, it->get<std::string>());
      if (!rewritten) return false;
      target = *rewritten;
    }
  }
  // The main thread opens; other threads hand over to it.
  auto* glib_loop = loop_;
  if (glib_loop == nullptr) {
    state_->open_now(target);
    return true;
  }
  std::weak_ptr<state> weak = state_;
  // The task owns a copy of the address, because the caller's string may be gone when it runs.
  glib_loop->post([weak, target] {
    if (auto s = weak.lock()) s->open_now(target);
  });
  return true;
}

std::vector<std::filesystem::path> browser_controller::pages() const {
  std::lock_guard lock(state_->mutex);
  return state_->pages;
}

}  // namespace velmora
