#pragma once
// Shared helpers of the outbound client's tests.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <string>

#include "net/http_client.hpp"
#include "net/request_builder.hpp"
#include "tests/support/loopback_http_server.hpp"

namespace velmora::net::testing {

using namespace std::chrono_literals;
using test::http_reply;
using test::loopback_http_server;
using test::recorded_request;

struct outcome {
  std::error_code ec;
  response res;
};

// A resolver that keeps "localhost" and the test names on 127.0.0.1, so no
// test asks a name server.
inline std::shared_ptr<resolver> loopback_resolver() {
  auto r = resolver::create();
  auto const lo = boost::asio::ip::make_address("127.0.0.1");
  for (char const* name : {"localhost", "wrong.test", "other.test"}) r->set_override(name, {lo});
  return r;
}

// Generous time-outs that still end a hung test.
inline fetch_options test_options() {
  fetch_options o;
  o.connect_timeout = 5s;
  o.io_timeout = 5s;
  o.name_resolver = loopback_resolver();
  return o;
}

inline url must_parse(std::string const& text) {
  std::error_code ec;
  auto u = parse_url(text, ec);
  EXPECT_TRUE(u) << text << ": " << ec.message();
  return u.value_or(url{});
}

inline outcome run(request r, fetch_options o = test_options()) {
  outcome out;
  out.res = fetch(std::move(r), std::move(o), out.ec);
  return out;
}

inline outcome get(std::string const& u, fetch_options o = test_options()) {
  return run(make_request("GET", must_parse(u)), std::move(o));
}

}  // namespace velmora::net::testing
