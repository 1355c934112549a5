// The test server itself, checked with a bare socket so that the client's
// tests rest on a server that records and answers exactly.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "tests/support/loopback_http_server.hpp"

namespace velmora::test {
namespace {

namespace asio = boost::asio;

std::string exchange(std::uint16_t port, std::string const& bytes) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(bytes));
  std::string reply;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(reply), ec);  // until the server closes
  return reply;
}

TEST(loopback_server, records_bytes_and_answers_as_scripted) {
  loopback_http_server server;
  http_reply reply = http_reply::text(200, "hello");
  reply.headers.emplace_back("X-Order", "kept");
  server.on("/p", reply);
  http_reply chunked = http_reply::text(201, "abcdefg");
  chunked.frame = http_reply::framing::chunked;
  chunked.chunk_size = 3;
  server.on("/c", chunked);

  std::string const sent =
      "POST /p?q HTTP/1.1\r\nB-Header:  two spaces \r\nContent-Length: 3\r\n\r\nxyz";
  EXPECT_EQ(exchange(server.port(), sent),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Order: kept\r\nContent-Length: 5\r\n"
            "Connection: close\r\n\r\nhello");
  EXPECT_EQ(exchange(server.port(), "GET /c HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nTransfer-Encoding: "
            "chunked\r\nConnection: close\r\n\r\n"
            "3\r\nabc\r\n3\r\ndef\r\n1\r\ng\r\n0\r\n\r\n");
  EXPECT_EQ(exchange(server.port(), "GET /missing HTTP/1.1\r\n\r\n").substr(0, 22),
            "HTTP/1.1 404 Not Found");

  auto const recs = server.requests();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].raw, sent);
  EXPECT_EQ(recs[0].method, "POST");
  EXPECT_EQ(recs[0].target, "/p?q");
  EXPECT_EQ(recs[0].path(), "/p");
  EXPECT_EQ(recs[0].body, "xyz");
  EXPECT_EQ(recs[0].header("b-header"), "two spaces");
  EXPECT_EQ(recs[0].connection, 1u);
  EXPECT_EQ(recs[2].connection, 3u);
  EXPECT_EQ(server.connections(), 3u);
}

TEST(loopback_server, stop_ends_stalled_connections) {
  auto server = std::make_unique<loopback_http_server>();
  server->on("/stall", http_reply::stalled());
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), server->port()});
  asio::write(s, asio::buffer(std::string("GET /stall HTTP/1.1\r\n\r\n")));
  ASSERT_TRUE(server->wait_for_requests(1, std::chrono::seconds(5)));
  auto const t0 = std::chrono::steady_clock::now();
  server.reset();
  // Far below the 30 s a stalled reply waits for its client.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

}  // namespace
}  // namespace velmora::test
