// The account a request's credentials name, which per-account limits count
// by: the same source that authentication reads, and nothing else.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "libtorrent-webui/src/auth/request_auth.hpp"

namespace velmora::test {
namespace {

TEST(account_name, is_the_user_of_the_credentials_authentication_reads) {
  struct row {
    char const* what;
    std::optional<std::string_view> authorization;
    std::optional<std::string_view> query;
    std::string expected;
  };
  std::vector<row> const rows = {
      {"Basic", "Basic YWRtaW46cGE6c3M=", std::nullopt, "admin"},  // admin:pa:ss
      {"Basic wins over the query", "basic  Z3Vlc3Q6Zw==", "localauth=localapi1:", "guest"},
      {"local-API credentials", std::nullopt, "a=1&localauth=localapi1:", "localapi1"},
      {"not Basic", "Bearer abc", "localauth=localapi1:", ""},
      {"none", std::nullopt, "list=1", ""},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(account_name({r.authorization, r.query, std::nullopt}), r.expected);
  }
}

}  // namespace
}  // namespace velmora::test
