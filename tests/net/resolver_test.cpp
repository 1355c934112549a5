// The resolver's own rules; no test here asks a name server.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>

#include "net/http_error.hpp"
#include "net/resolver.hpp"

namespace velmora::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

struct result {
  std::error_code ec;
  resolver::endpoint_list endpoints;
};

std::optional<result> lookup(resolver& r, std::string host, std::uint16_t port = 8080) {
  asio::io_context io;
  std::optional<result> out;
  r.async_resolve(io.get_executor(), std::move(host), port, 5s,
                  [&](std::error_code ec, resolver::endpoint_list list) {
                    out = result{ec, std::move(list)};
                  });
  EXPECT_FALSE(out);  // never inside async_resolve
  io.run_for(5s);
  return out;
}

TEST(resolver, literals_and_overrides_need_no_lookup) {
  auto r = resolver::create();
  r->set_override("Fixed.Test",
                  {asio::ip::make_address("127.0.0.2"), asio::ip::make_address("127.0.0.3")});
  r->set_override("empty.test", {});
  struct row {
    char const* host;
    std::vector<char const*> addresses;
    std::error_code expected;
  };
  row const rows[] = {
      {"127.0.0.1", {"127.0.0.1"}, {}},
      {"::1", {"::1"}, {}},
      {"fixed.test", {"127.0.0.2", "127.0.0.3"}, {}},
      {"FIXED.TEST", {"127.0.0.2", "127.0.0.3"}, {}},
      {"empty.test", {}, errc::name_not_resolved},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.host);
    auto out = lookup(*r, row.host);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->ec, row.expected);
    ASSERT_EQ(out->endpoints.size(), row.addresses.size());
    for (std::size_t i = 0; i < row.addresses.size(); ++i) {
      EXPECT_EQ(out->endpoints[i].address().to_string(), row.addresses[i]);
      EXPECT_EQ(out->endpoints[i].port(), 8080);
    }
  }
  r->clear_overrides();
  r->set_override("fixed.test", {asio::ip::make_address("127.0.0.9")});
  EXPECT_EQ(lookup(*r, "fixed.test")->endpoints.at(0).address().to_string(), "127.0.0.9");
}

TEST(resolver, abort_refuses_every_later_lookup) {
  auto r = resolver::create();
  r->set_override("fixed.test", {asio::ip::make_address("127.0.0.2")});
  EXPECT_FALSE(r->aborted());
  r->cancel_all();  // nothing pending: no effect on later lookups
  EXPECT_FALSE(lookup(*r, "fixed.test")->ec);
  r->abort();
  EXPECT_TRUE(r->aborted());
  EXPECT_EQ(lookup(*r, "fixed.test")->ec, errc::aborted);
  EXPECT_EQ(lookup(*r, "127.0.0.1")->ec, errc::aborted);
}

}  // namespace
}  // namespace velmora::net
