// Who is asking: the "Authorization" header (Basic credentials) or the
// local-API credentials of the query, against a fixed account list. The
// first byte says which parts the request has (bit 0: the header, bit 1: a
// query, bit 2: an IPv4 client, bit 3: on loopback); the first line is the
// header's value, the rest the query.
// Checked: at most one account lookup; local-API rights only for a loopback
// client; with a header the query plays no part; credentials that were
// looked up, sent again as a canonical Basic header, give the same answer.
#include <optional>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "libtorrent-webui/src/auth/permissions.hpp"
#include "libtorrent-webui/src/auth/request_auth.hpp"

namespace {

using velmora::fuzz::check;

class accounts final : public velmora::auth_interface {
 public:
  velmora::permissions_interface const* find_user(std::string_view user,
                                                  std::string_view password) const override {
    ++lookups;
    last_user = user;
    last_password = password;
    if (user == "admin" && password == "secret") return &velmora::full_permissions::instance();
    if (user == "guest" && password == "") return &velmora::read_only_permissions::instance();
    if (user == "localapi1" && password == "pw") return &velmora::localapi_permissions::instance();
    return nullptr;
  }
  std::string const& cookie_name() const override { return cookie; }

  std::string cookie = "vlweb";
  mutable int lookups = 0;
  mutable std::string last_user, last_password;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint8_t const shape = data[0];
  auto const [header, query] = velmora::fuzz::split_line(velmora::fuzz::text(data + 1, size - 1));
  velmora::credentials_view request;
  if ((shape & 1) != 0) request.authorization = header;
  if ((shape & 2) != 0) request.query = query;
  if ((shape & 4) != 0) request.client_ipv4 = (shape & 8) != 0 ? 0x7f000001u : 0xc0a80001u;

  accounts auth;
  auto const* const rights = velmora::authenticate(request, auth);
  check(auth.lookups <= 1, "at most one account lookup");
  if (rights != nullptr && rights->allow_local_control())
    check(request.client_ipv4 && (*request.client_ipv4 >> 24) == 127,
          "local-API rights only on loopback");

  if (request.authorization) {
    velmora::credentials_view without_query = request;
    without_query.query = std::nullopt;
    check(velmora::authenticate(without_query, auth) == rights,
          "with a header the query plays no part");
  }
  if (auth.lookups > 0 && auth.last_user.find(':') == std::string::npos) {
    std::string const canonical =
        "Basic " + velmora::fuzz::base64_encode(auth.last_user + ":" + auth.last_password);
    velmora::credentials_view again{std::string_view(canonical), std::nullopt, request.client_ipv4};
    check(velmora::authenticate(again, auth) == rights,
          "canonical credentials give the same answer");
  }
  return 0;
}
