// The client against loopback servers: bytes on the wire, bodies, caps, errors.
#include <atomic>
#include <thread>

#include "tests/net/client_test_support.hpp"

namespace velmora::net::testing {
namespace {

TEST(client_exchange, sends_exact_bytes_in_caller_order) {
  loopback_http_server server;
  server.on("/submit", http_reply::text(201, "made"));
  request r;
  r.method = "POST";
  r.where = must_parse(server.url("/submit?x=1&y=%20"));
  // The order is not alphabetical, the spelling is mixed and one value has two spaces, so sorting,
  // respelling or trimming would show in the raw bytes below. Host and Content-Length are given by
  // the caller and must not be added a second time.
  r.headers = {{"X-Zeta", "1"},
               {"host", "any.example:1234"},
               {"content-type", "text/plain; charset=utf-8"},
               {"Content-Length", "5"},
               {"X-Alpha", "a  b"},
               {"Cookie", "s=1"}};
  r.body = "hello";
  auto out = run(r);
  ASSERT_FALSE(out.ec) << out.ec.message();
  EXPECT_EQ(out.res.head.status, 201u);
  EXPECT_EQ(out.res.head.reason, "Created");
  EXPECT_EQ(out.res.body, "made");
  // Asserted before the first request is indexed, and proof that the exchange took one request.
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].raw,
            "POST /submit?x=1&y=%20 HTTP/1.1\r\nX-Zeta: 1\r\nhost: any.example:1234\r\n"
            "content-type: text/plain; charset=utf-8\r\nContent-Length: 5\r\nX-Alpha: a  "
            "b\r\nCookie: s=1\r\n\r\nhello");
}

TEST(client_exchange, any_method_and_the_usual_request) {
  loopback_http_server server;
  // The server echoes method and body, so the response shows what arrived.
  server.otherwise(
      [](recorded_request const& r) { return http_reply::text(200, r.method + " " + r.body); });
  for (std::string method : {"GET", "PUT", "DELETE", "OPTIONS", "PROPFIND"}) {
    SCOPED_TRACE(method);
    std::string body = method == "PUT" ? "data" : "";
    auto out = run(
        make_request(method, must_parse(server.url("/m")), body, {{"User-Agent", "velmora-test"}}));
    ASSERT_FALSE(out.ec) << out.ec.message();
    EXPECT_EQ(out.res.body, method + " " + body);
  }
  // Each run finishes before the next starts, so the records follow the loop: 0 is GET and 1 is
  // PUT. Host comes first, with the port because it is not the default, and Connection last. The
  // GET has no body and no Content-Length; the PUT announces the 4 bytes of "data".
  auto const recs = server.requests();
  std::string const host = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(recs[0].raw, "GET /m HTTP/1.1\r\nHost: " + host +
                             "\r\nUser-Agent: velmora-test\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(
      recs[1].raw,
      "PUT /m HTTP/1.1\r\nHost: " + host +
          "\r\nUser-Agent: velmora-test\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndata");
}

TEST(client_exchange, response_head_keeps_header_order_and_spelling) {
  loopback_http_server server;
  http_reply reply = http_reply::text(200, "x");
  // An unusual status and reason show that the client reports what was on the wire and does not
  // look the reason up by number.
  reply.status = 299;
  reply.reason = "Fine Enough";
  reply.headers = {
      {"X-Second", "2"}, {"x-first", "1"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
  server.on("/h", reply);
  auto out = get(server.url("/h"));
  ASSERT_FALSE(out.ec);
  EXPECT_EQ(out.res.head.status, 299u);
  EXPECT_EQ(out.res.head.reason, "Fine Enough");
  EXPECT_EQ(out.res.head.version, 11u);
  // The server adds Content-Length and Connection after the headers it was given. Both Set-Cookie
  // lines must survive as separate entries.
  header_list expected{{"X-Second", "2"},     {"x-first", "1"},        {"Set-Cookie", "a=1"},
                       {"Set-Cookie", "b=2"}, {"Content-Length", "1"}, {"Connection", "close"}};
  EXPECT_EQ(out.res.head.headers, expected);
  // The lookup ignores case and returns the first of several equal names.
  EXPECT_EQ(out.res.head.header("set-cookie"), "a=1");
}

TEST(client_exchange, decodes_every_body_framing) {
  loopback_http_server server;
  std::string const text =
      "The quick brown fox jumps over the lazy dog, again and again and again.";
  struct row {
    char const* path;
    http_reply reply;
  };
  http_reply chunked = http_reply::text(200, text);
  chunked.frame = http_reply::framing::chunked;
  // The 71 characters become ten chunks of 7 and one of 1, so words are split between chunks and
  // have to be joined again.
  chunked.chunk_size = 7;
  http_reply closing = http_reply::text(200, text);
  // No length is announced; the end of the connection marks the end of the body.
  closing.frame = http_reply::framing::close;
  // Copied after chunk_size was set, so this reply also sends 7 bytes at a time, now with pauses
  // in between.
  http_reply dripping = chunked;
  dripping.delay_between_chunks = 5ms;
  http_reply big_chunked = http_reply::huge(300000, http_reply::framing::chunked);
  big_chunked.chunk_size = 10000;
  row const rows[] = {{"/length", http_reply::text(200, text)},
                      {"/chunked", chunked},
                      {"/close", closing},
                      {"/drip", dripping},
                      {"/big-chunked", big_chunked},
                      {"/big-close", http_reply::huge(300000, http_reply::framing::close)},
                      {"/empty", http_reply::text(200, "")}};
  for (auto const& r : rows) server.on(r.path, r.reply);
  for (auto const& r : rows) {
    SCOPED_TRACE(r.path);
    auto out = get(server.url(r.path));
    ASSERT_FALSE(out.ec) << out.ec.message();
    // Generated replies carry a size and no stored body, so the expected bytes are produced again
    // from offset 0.
    if (r.reply.filler_size > 0) {
      EXPECT_EQ(out.res.body, test::filler(0, r.reply.filler_size));
    } else {
      EXPECT_EQ(out.res.body, r.reply.body);
    }
  }
}

TEST(client_exchange, https_chunked_and_close_delimited) {
  test::test_ca ca;
  loopback_http_server server(ca.issue_localhost());
  http_reply chunked = http_reply::huge(100000, http_reply::framing::chunked);
  // 100000 bytes make 100 chunks of 999 and a last one of 100, so chunk ends do not fall on round
  // sizes.
  chunked.chunk_size = 999;
  server.on("/chunked", chunked);
  server.on("/close", http_reply::huge(100000, http_reply::framing::close));
  auto o = test_options();
  // The certificate comes from an authority created for this test, so the client has to be told to
  // accept it. It is issued for localhost, which is why the URLs name that host.
  o.tls.extra_ca_pem = ca.cert_pem();
  for (char const* path : {"/chunked", "/close"}) {
    SCOPED_TRACE(path);
    auto out = get(server.url(path, "localhost"), o);
    ASSERT_FALSE(out.ec) << out.ec.message();
    EXPECT_EQ(out.res.body, test::filler(0, 100000));
  }
}

TEST(client_exchange, caps_the_response_size) {
  loopback_http_server server;
  http_reply chunked = http_reply::huge(5000, http_reply::framing::chunked);
  chunked.chunk_size = 100;
  server.on("/length", http_reply::huge(5000));
  server.on("/chunked", chunked);
  server.on("/close", http_reply::huge(5000, http_reply::framing::close));
  server.on("/exact", http_reply::huge(4096));
  http_reply header_bomb = http_reply::text(200, "x");
  header_bomb.headers.emplace_back("X-Big", std::string(40000, 'h'));
  server.on("/head", header_bomb);
  auto o = test_options();
  // 5000 bytes exceed this limit in each framing. With a length the excess can be seen from the
  // head, while the chunked and close-delimited replies reveal it as bytes arrive. A body of
  // exactly 4096 bytes passes, so the limit is inclusive.
  o.max_body_size = 4096;
  for (char const* path : {"/length", "/chunked", "/close"}) {
    SCOPED_TRACE(path);
    auto out = get(server.url(path), o);
    EXPECT_EQ(out.ec, errc::too_large);
    // A failed transfer may leave part of the body behind, but not more than the limit.
    EXPECT_LE(out.res.body.size(), 4096u);
  }
  auto exact = get(server.url("/exact"), o);
  ASSERT_FALSE(exact.ec);
  EXPECT_EQ(exact.res.body.size(), 4096u);
  // The body here is a single byte; the 40000-byte header alone causes the failure, which has its
  // own error code.
  EXPECT_EQ(get(server.url("/head"), o).ec, errc::header_too_large);
}

TEST(client_exchange, streams_body_to_callback) {
  loopback_http_server server;
  std::uint64_t const size = 5 * 1024 * 1024 + 17;
  http_reply reply = http_reply::huge(size, http_reply::framing::chunked);
  reply.chunk_size = 100000;
  server.on("/big", reply);
  server.on("/small", http_reply::huge(10000));

  auto o = test_options();
  // The body is 5242897 bytes and goes to the callback, so the size limit is lifted.
  o.max_body_size = unlimited_body;
  int heads = 0;
  std::uint64_t received = 0;
  std::size_t pieces = 0;
  bool pattern_ok = true;
  o.on_head = [&](response_head const& h) {
    ++heads;
    // Nothing may have been received yet: the head has to be delivered before the first piece of
    // the body.
    EXPECT_EQ(received, 0u);
    return h.status == 200;
  };
  o.on_body = [&](std::string_view piece) {
    // The expected bytes depend on the running offset, so a lost, repeated or reordered piece is
    // caught however the body is cut up.
    if (piece != test::filler(received, piece.size())) pattern_ok = false;
    received += piece.size();
    ++pieces;
    return true;
  };
  auto out = get(server.url("/big"), o);
  ASSERT_FALSE(out.ec) << out.ec.message();
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(received, size);
  // Several pieces show that the body was streamed and not collected and handed over at once.
  EXPECT_GT(pieces, 10u);
  EXPECT_TRUE(pattern_ok);
  EXPECT_TRUE(out.res.body.empty());

  // A callback may stop the transfer, or fail.
  auto stop = test_options();
  stop.on_body = [](std::string_view) { return false; };
  EXPECT_EQ(get(server.url("/small"), stop).ec, errc::aborted);
  auto throws = test_options();
  // The exception must not escape from the fetch; it is turned into an error code. Returning
  // false, from this callback or from on_head, counts as a deliberate stop and gives aborted.
  throws.on_body = [](std::string_view) -> bool { throw std::runtime_error("sink failed"); };
  EXPECT_EQ(get(server.url("/small"), throws).ec, errc::callback_failed);
  auto refuse_head = test_options();
  refuse_head.on_head = [](response_head const&) { return false; };
  EXPECT_EQ(get(server.url("/small"), refuse_head).ec, errc::aborted);
}

TEST(client_exchange, decodes_gzip_when_asked_and_caps_the_decoded_size) {
  loopback_http_server server;
  std::string const plain = test::filler(0, 200000);
  http_reply reply = http_reply::text(200, gzip(plain));
  reply.headers.emplace_back("Content-Encoding", "gzip");
  reply.frame = http_reply::framing::chunked;
  // Small chunks split the gzip stream at arbitrary points, so the decoder has to keep its state
  // from one chunk to the next.
  reply.chunk_size = 333;
  server.on("/z", reply);
  http_reply corrupt = http_reply::text(200, "not gzip at all");
  corrupt.headers.emplace_back("Content-Encoding", "gzip");
  server.on("/bad", corrupt);

  auto o = test_options();
  o.decode_gzip = true;
  auto out = get(server.url("/z"), o);
  ASSERT_FALSE(out.ec) << out.ec.message();
  EXPECT_EQ(out.res.body, plain);
  EXPECT_EQ(get(server.url("/bad"), o).ec, errc::decode_failed);
  o.max_body_size = 100000;  // the compressed body is far smaller; the decoded one is not
  EXPECT_EQ(get(server.url("/z"), o).ec, errc::too_large);
  // Fetched without decode_gzip, the body stays compressed and equals the bytes the server sent.
  auto raw = get(server.url("/z"));
  ASSERT_FALSE(raw.ec);
  EXPECT_EQ(raw.res.body, reply.body);
}

TEST(client_exchange, head_interim_and_malformed_responses) {
  loopback_http_server server;
  server.on("/head", http_reply::huge(1000));
  server.on("/interim",
            http_reply::raw_bytes(
                "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  server.on("/garbage", http_reply::raw_bytes("this is not http\r\n\r\n"));
  // Only 10 of the promised 100 bytes arrive before the end. That must be an error, because a
  // caller could not tell a truncated body from a complete one.
  server.on("/short",
            http_reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten.."));
  server.on("/nothing", http_reply::raw_bytes(""));
  server.on("/http10", http_reply::raw_bytes("HTTP/1.0 200 OK\r\n\r\nold style"));

  // The answer to HEAD announces 1000 bytes but sends none, so the client must not wait for them.
  auto head = run(make_request("HEAD", must_parse(server.url("/head"))));
  ASSERT_FALSE(head.ec) << head.ec.message();
  EXPECT_EQ(head.res.head.header("Content-Length"), "1000");
  EXPECT_TRUE(head.res.body.empty());

  // The 100 response is skipped, and the final 200 is the one reported.
  auto interim = get(server.url("/interim"));
  ASSERT_FALSE(interim.ec) << interim.ec.message();
  EXPECT_EQ(interim.res.head.status, 200u);
  EXPECT_EQ(interim.res.body, "ok");

  auto old = get(server.url("/http10"));
  ASSERT_FALSE(old.ec) << old.ec.message();
  EXPECT_EQ(old.res.head.version, 10u);
  // Neither a length nor chunks were given, so the body runs to the end of the connection.
  EXPECT_EQ(old.res.body, "old style");

  for (char const* path : {"/garbage", "/short", "/nothing"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(get(server.url(path)).ec, errc::bad_response);
  }
}

TEST(client_exchange, refuses_bad_requests_before_connecting) {
  loopback_http_server server;
  url const where = must_parse(server.url("/x"));
  struct row {
    char const* what;
    request r;
  };
  // A line break in a value would end the header line and begin another one, so such values must
  // be refused, not sent.
  auto with_header = [&](std::string name, std::string value) {
    auto r = make_request("GET", where);
    r.headers.push_back({std::move(name), std::move(value)});
    return r;
  };
  // The target is replaced after the URL has been parsed, so the check under test is the client's
  // own and not the parser's.
  auto with_target = [&](std::string target) {
    auto r = make_request("GET", where);
    r.where.target = std::move(target);
    return r;
  };
  // The strings with a NUL are built with an explicit length; from the bare literal, std::string
  // would stop at the NUL and drop the byte being tested.
  row const rows[] = {
      {"CR LF in a header value", with_header("X-Note", "a\r\nX-Injected: 1")},
      {"LF in a header value", with_header("X-Note", "a\nb")},
      {"NUL in a header value", with_header("X-Note", std::string("a\0b", 3))},
      {"CR LF in a header name", with_header("X-Note\r\nX-Injected", "1")},
      {"CR LF in the target", with_target("/x\r\nX-Injected: 1")},
      {"NUL in the target", with_target(std::string("/x\0y", 4))},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(run(row.r).ec, errc::invalid_request);
  }
  auto bad_method = make_request("GET", where);
  bad_method.method = "GET /evil HTTP/1.1\r\n";
  EXPECT_EQ(run(bad_method).ec, errc::invalid_request);
  // Gives the server time to register a connection that was opened after all, so that the zero
  // below means something.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.connections(), 0u);
}

TEST(client_exchange, reports_connection_and_lookup_failures) {
  std::uint16_t closed_port = 0;
  {
    // The server picks a port and releases it at the end of this block, which leaves a port number
    // with no listener.
    loopback_http_server gone;
    closed_port = gone.port();
  }
  auto refused = get("http://127.0.0.1:" + std::to_string(closed_port) + "/");
  EXPECT_EQ(refused.ec, std::errc::connection_refused) << refused.ec.message();

  auto o = test_options();
  // An empty address list makes the name resolve to nothing, without a real lookup.
  o.name_resolver->set_override("nowhere.test", {});
  EXPECT_EQ(get("http://nowhere.test/", o).ec, errc::name_not_resolved);

  // Done last, because the lookup after it ends with aborted even for localhost.
  o.name_resolver->abort();
  EXPECT_EQ(get("http://localhost/", o).ec, errc::aborted);
}

TEST(client_exchange, runs_on_a_caller_io_context) {
  loopback_http_server server;
  server.on("/a", http_reply::text(200, "A"));
  server.on("/b", http_reply::text(200, "B"));
  boost::asio::io_context io;
  std::thread::id const runner = std::this_thread::get_id();
  std::vector<std::string> bodies;
  for (char const* p : {"/a", "/b", "/a"}) {
    // All three fetches are started before the context runs. Their handlers run on this thread,
    // inside run_for, so they can share bodies without a lock.
    async_fetch(io, make_request("GET", must_parse(server.url(p))), test_options(),
                [&](std::error_code ec, response r) {
                  EXPECT_FALSE(ec) << ec.message();
                  EXPECT_EQ(std::this_thread::get_id(), runner);
                  bodies.push_back(r.body);
                });
  }
  EXPECT_TRUE(bodies.empty());  // nothing completes inside async_fetch
  // Returns as soon as no work is left; the ten seconds are an upper limit.
  io.run_for(10s);
  // The fetches overlap and may finish in any order, so the bodies are sorted before the
  // comparison.
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"A", "A", "B"}));
}

}  // namespace
}  // namespace velmora::net::testing
