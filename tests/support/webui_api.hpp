#pragma once
// The web UI's query API of a running program, as its page uses it: the
// local login of the link the program wrote into its private page, the
// page's token, and JSON queries over loopback HTTP. Any thread.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::test {

class webui_api {
 public:
  // link: "http://127.0.0.1:<port>/gui/index.html?...&localauth=<value>".
  explicit webui_api(std::string const& link);

  bool has_token() const { return !token_.empty(); }
  // The JSON reply of a query; null when it is not a 200 with JSON.
  nlohmann::json call(std::string const& query) const;
  // The text value of one row of "getsettings".
  std::string setting(std::string const& name) const;

 private:
  // The reply body of a GET, or nothing when the reply is not a 200.
  std::optional<std::string> get(std::string const& target) const;

  std::uint16_t port_ = 0;
  std::string login_;
  std::string token_;
};

// The address a private web UI page (a file) redirects to; empty when none.
std::string link_in_page(std::string const& path);

}  // namespace velmora::test
