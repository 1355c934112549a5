#pragma once
// Shared helpers of the outbound client's tests.
#include <gtest/gtest.h>
#include <zlib.h>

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

// data as one gzip member.
inline std::string gzip(std::string const& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace velmora::net::testing
