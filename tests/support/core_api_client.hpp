#pragma once
// Drives a real core's web-UI query API over loopback HTTP, as the web UI
// does: credentials, the token, actions, lists and multipart uploads. Also
// writes the test accounts and builds multipart forms.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/session/web_session.hpp"
#include "tests/support/http_client.hpp"

namespace velmora::test {

// Writes "users.conf" in the data folder with "admin"/"secret" (full rights)
// and "guest"/"guest" (read-only), then the extra lines. Call before the
// core is created (or reload the accounts afterwards).
void write_core_test_accounts(std::string const& extra_lines = {});

// One line of "users.conf": the account with that password in that group.
std::string core_test_account_line(std::string const& user, std::string const& password, int group);

// The header line of Basic credentials, ending in "\r\n".
std::string basic_credentials(std::string const& user, std::string const& password);

struct form_part {
  std::string name;
  std::string filename;      // empty: a plain field
  std::string content_type;  // empty: no content-type line
  std::string content;
};

// A multipart/form-data body with the parts in order, closed by the final
// boundary.
std::string multipart_body(std::string const& boundary, std::vector<form_part> const& parts);

class core_api {
 public:
  explicit core_api(web_session& core);

  std::uint16_t port() const { return port_; }
  std::string const& token() const { return token_; }
  static std::string admin();  // header lines
  static std::string guest();

  // GET /gui/?token=<token>&<query>.
  raw_reply get(std::string const& query, std::string const& headers = admin());
  // The JSON reply of a 200 (a test failure and null otherwise).
  nlohmann::json call(std::string const& query, std::string const& headers = admin());
  // POST /gui/?token=<token>&<query> with the body; content_length < 0 sends
  // the body's length, another value that one (and the body as given).
  raw_reply post(std::string const& query, std::string const& content_type, std::string const& body,
                 std::string const& headers = admin(), long long content_length = -1);
  // "action=add-file" with a form holding the ".torrent" file.
  raw_reply upload(std::vector<char> const& torrent_file, std::string const& headers = admin());

 private:
  std::uint16_t port_;
  std::string token_;
};

}  // namespace velmora::test
