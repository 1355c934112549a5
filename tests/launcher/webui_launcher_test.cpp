// The launcher against loopback fakes of the hosted web UI: which base URL
// each answer gives, one probe per process, waiting callers, shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "libtorrent-webui/src/launcher/webui_launcher.hpp"
#include "net/io_thread.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {
namespace {

// The answers a launcher gave, in the order they came, and on which thread.
class answers {
 public:
  // The returned function keeps a pointer to this object, so the object has to live until the last
  // answer has come. The tag tells several waiting callers apart. The three pushes share one lock,
  // so the same index in each vector describes the same answer.
  webui_launcher::url_callback callback(int tag = 0) {
    return [this, tag](std::string const& url) {
      std::lock_guard lock(mutex_);
      urls_.push_back(url);
      tags_.push_back(tag);
      threads_.push_back(std::this_thread::get_id());
    };
  }
  // The getters copy under the lock, because a callback may be appending on the network thread
  // while the test thread reads.
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }
  std::vector<int> tags() const {
    std::lock_guard lock(mutex_);
    return tags_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return urls_.size();
  }
  // Waits for at least n answers, so a test that cares about extra ones checks the count or the
  // whole vector afterwards. The 20 s limit lies above the 10 s default of options(), which lets a
  // probe that ends by its time-out still deliver its answer.
  bool wait_for(std::size_t n) const {
    return wait_until([&] { return count() >= n; }, 20s);
  }

 private:
  mutable std::mutex mutex_;  // guards the vectors
  std::vector<std::string> urls_;
  std::vector<int> tags_;
  std::vector<std::thread::id> threads_;
};

class launcher_test : public sandbox_test {
 protected:
  // The port is set before a test body builds its launcher. local_default below spells the same
  // number, so the two have to change together.
  launcher_test() { cfg().server_port = 19575; }

  // Generous time-outs that still end a hung test.
  webui_launcher_options options(std::string origin,
                                 std::chrono::milliseconds timeout = 10s) const {
    // A launcher built from these options takes its origin from here; one built without options
    // takes it from hosted_webui_url in the configuration.
    webui_launcher_options o;
    o.hosted_origin = std::move(origin);
    o.timeout = timeout;
    return o;
  }

  // The only answer of a fresh launcher's first get_url.
  std::string first_answer(webui_launcher_options o) {
    webui_launcher launcher(io.context(), std::move(o));
    answers got;
    launcher.get_url(got.callback());
    // EXPECT and not ASSERT, since gtest's fatal assertions return without a value and this
    // function returns a string.
    EXPECT_TRUE(got.wait_for(1));
    auto urls = got.urls();
    return urls.empty() ? std::string("<none>") : urls.front();
  }

  // A member of the fixture, so it outlives the launchers, which are locals of the test bodies and
  // run their requests on its context.
  net::io_thread io;  // stands in for the engine's network thread
};

constexpr char local_default[] = "http://127.0.0.1:19575";

TEST_F(launcher_test, each_answer_of_the_hosted_origin_chooses_a_base) {
  // The field requests counts what the fake received in the whole probe, redirect targets
  // included, so it shows where a redirect chain was broken off as well as which base was chosen.
  struct row {
    char const* name;
    std::function<void(loopback_http_server&)> script;
    bool hosted;
    std::size_t requests;
  };
  // A 200 at the end of the chain gives the hosted base; another success code such as 204 does
  // not. The body limit is inclusive: 2 * 1024 * 1024 = 2097152 bytes pass and one byte more
  // fails.
  std::vector<row> const rows = {
      {"200",
       [](auto& s) { s.on("/gui/index.html", http_reply::text(200, "<html/>", "text/html")); },
       true, 1},
      {"204", [](auto& s) { s.on("/gui/index.html", http_reply::text(204, "")); }, false, 1},
      {"404", [](auto&) {}, false, 1},
      {"500", [](auto& s) { s.on("/gui/index.html", http_reply::text(500, "oops")); }, false, 1},
      {"redirect to 200",
       [](auto& s) {
         s.on("/gui/index.html", http_reply::redirect(302, "/moved/index.html"));
         s.on("/moved/index.html", http_reply::text(200, "ok"));
       },
       true, 2},
      {"redirect to 500",
       [](auto& s) {
         s.on("/gui/index.html", http_reply::redirect(301, "/broken"));
         s.on("/broken", http_reply::text(500, "no"));
       },
       false, 2},
      {"five redirects",
       [](auto& s) {
         s.on("/gui/index.html", http_reply::redirect(302, "/r1"));
         // Here i runs from 1 to 4, so the chain is index, r1, r2, r3, r4, r5: five redirects and
         // six requests, the last one answered with 200.
         for (int i = 1; i < 5; ++i)
           s.on("/r" + std::to_string(i), http_reply::redirect(302, "/r" + std::to_string(i + 1)));
         s.on("/r5", http_reply::text(200, "ok"));
       },
       true, 6},
      {"six redirects",
       [](auto& s) {
         s.on("/gui/index.html", http_reply::redirect(302, "/r1"));
         // One hop longer: r5 redirects to r6. The probe stops at that sixth redirect, so r6 is
         // not requested, the count stays at six and the local base is given although r6 would
         // answer 200.
         for (int i = 1; i < 6; ++i)
           s.on("/r" + std::to_string(i), http_reply::redirect(302, "/r" + std::to_string(i + 1)));
         s.on("/r6", http_reply::text(200, "ok"));
       },
       false, 6},
      {"body over 2 MiB", [](auto& s) { s.on("/gui/index.html", http_reply::huge(2097153)); },
       false, 1},
      {"body of 2 MiB", [](auto& s) { s.on("/gui/index.html", http_reply::huge(2097152)); }, true,
       1},
      {"garbage",
       [](auto& s) { s.on("/gui/index.html", http_reply::raw_bytes("NOT HTTP\r\n\r\n")); }, false,
       1},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    // A new server for each row starts the request count at zero, and first_answer builds a new
    // launcher because a launcher keeps its first result for good.
    loopback_http_server server;
    r.script(server);
    // After a redirect the base is still the configured origin, not the address the redirect led
    // to.
    std::string const expected = r.hosted ? server.origin() : std::string(local_default);
    EXPECT_EQ(first_answer(options(server.origin())), expected);
    EXPECT_EQ(server.request_count(), r.requests);
  }
}

TEST_F(launcher_test, probe_is_a_bare_get_of_the_index_page) {
  loopback_http_server server;
  server.on("/gui/index.html", http_reply::text(200, "ok"));
  // A trailing "/" of the configured origin is not part of the base.
  EXPECT_EQ(first_answer(options(server.origin() + "/")), server.origin());
  ASSERT_EQ(server.request_count(), 1u);
  // Compares the raw bytes, so a header added, dropped or moved fails the test. The path has a
  // single leading slash although the origin was given with a trailing one.
  EXPECT_EQ(server.requests()[0].raw,
            "GET /gui/index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nConnection: close\r\n\r\n");
}

TEST_F(launcher_test, silence_and_refusal_fall_back_to_the_local_server) {
  {
    SCOPED_TRACE("silent origin");
    loopback_http_server server;
    // Far above the 300 ms probe time-out, so that the launcher is the side that gives up first.
    server.set_stall_limit(20s);
    server.on("/gui/index.html", http_reply::stalled());
    webui_launcher launcher(io.context(), options(server.origin(), 300ms));
    answers got;
    launcher.get_url(got.callback());
    ASSERT_TRUE(got.wait_for(1));
    EXPECT_EQ(got.urls(), std::vector<std::string>{local_default});
    EXPECT_EQ(launcher.state(), webui_launcher::use_local);
    // The probe closed its connection when it gave up.
    EXPECT_TRUE(server.wait_for_closed_by_client(1));
  }
  {
    SCOPED_TRACE("nobody listening");
    // Starting a server and stopping it again yields a real origin whose port has just been
    // released, so the connection finds no listener.
    loopback_http_server gone;
    std::string const origin = gone.origin();
    gone.stop();
    EXPECT_EQ(first_answer(options(origin)), local_default);
  }
  {
    SCOPED_TRACE("slow beyond the time-out, body trickling");
    loopback_http_server server;
    // 1 MiB in chunks of 1024 bytes makes 1024 chunks, and 1024 * 20 ms is about 20.5 s. The body
    // stays below the 2 MiB limit, so size cannot be what ends the probe. Data keeps arriving
    // every 20 ms, so a time-out that restarted with each read would not fire: the 500 ms have to
    // cover the whole exchange.
    http_reply slow = http_reply::huge(1024 * 1024, http_reply::framing::chunked);
    slow.chunk_size = 1024;
    slow.delay_between_chunks = 20ms;  // about 20 s in all, far beyond the time-out
    server.on("/gui/index.html", slow);
    EXPECT_EQ(first_answer(options(server.origin(), 500ms)), local_default);
  }
}

TEST_F(launcher_test, local_base_uses_the_port_the_server_bound) {
  // Differs from the fixture's 19575, so an answer with 20001 shows that the configured port was
  // used and not a fixed default.
  cfg().server_port = 20001;
  struct row {
    char const* name;
    webui_launcher::port_source port;
    std::string expected;
  };
  // A missing source, a port of 0 and a source that throws lead to the same fallback, the
  // configured port. The exception must not reach the caller of get_url.
  std::vector<row> const rows = {
      {"no port source", nullptr, "http://127.0.0.1:20001"},
      {"bound port", [] { return 19577; }, "http://127.0.0.1:19577"},
      {"server not running", [] { return 0; }, "http://127.0.0.1:20001"},
      {"source fails", []() -> int { throw std::runtime_error("gone"); }, "http://127.0.0.1:20001"},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    webui_launcher launcher(io.context(), options(""));
    // Has to come before get_url, which builds the local base inside the call here.
    launcher.set_local_port(r.port);
    answers got;
    launcher.get_url(got.callback());
    // No hosted origin: decided at once, on the calling thread.
    ASSERT_EQ(got.count(), 1u);
    EXPECT_EQ(got.urls()[0], r.expected);
    EXPECT_EQ(got.threads()[0], std::this_thread::get_id());
    EXPECT_EQ(launcher.state(), webui_launcher::use_local);
  }
}

TEST_F(launcher_test, origin_comes_from_the_configuration) {
  loopback_http_server server;
  server.on("/gui/index.html", http_reply::text(200, "ok"));
  // Set before the launcher is built, since the constructor without options takes the origin from
  // the configuration.
  cfg().hosted_webui_url = server.origin();
  webui_launcher launcher(io.context());
  answers got;
  launcher.get_url(got.callback());
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(got.urls()[0], server.origin());
  EXPECT_EQ(server.request_count(), 1u);

  // Not an http(s) origin, or one with a query: never probed.
  for (std::string bad : {"ftp://127.0.0.1:" + std::to_string(server.port()),
                          server.origin() + "/?x=1", std::string("not a url")}) {
    SCOPED_TRACE(bad);
    cfg().hosted_webui_url = bad;
    webui_launcher other(io.context());
    // The check happens at construction: an unusable origin is already gone before the first
    // get_url, which can therefore answer inside the call.
    EXPECT_EQ(other.hosted_origin(), "");
    answers none;
    other.get_url(none.callback());
    ASSERT_EQ(none.count(), 1u);
    EXPECT_EQ(none.urls()[0], local_default);
  }
  // Still the one request of the first launcher. The ftp origin and the one with a query name this
  // same server's port, so a probe of either would have raised the count.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(launcher_test, probes_once_and_answers_later_callers_at_once) {
  loopback_http_server server;
  server.on("/gui/index.html", http_reply::text(200, "ok"));
  webui_launcher launcher(io.context(), options(server.origin()));
  answers got;
  launcher.get_url(got.callback(1));
  ASSERT_TRUE(got.wait_for(1));
  EXPECT_EQ(launcher.state(), webui_launcher::use_hosted);
  // The probe's answer came on the network thread.
  EXPECT_NE(got.threads()[0], std::this_thread::get_id());

  // The result is settled by now, so these two calls run their callbacks on the calling thread
  // before they return.
  launcher.get_url(got.callback(2));
  launcher.get_url(got.callback(3));
  ASSERT_EQ(got.count(), 3u);  // answered inside the calls
  EXPECT_EQ(got.threads()[1], std::this_thread::get_id());
  EXPECT_EQ(got.urls(), std::vector<std::string>(3, server.origin()));
  EXPECT_EQ(server.request_count(), 1u);

  // Even a failed probe is final: the origin that has come back is not asked again.
  loopback_http_server late;
  webui_launcher failed(io.context(), options(late.origin()));
  answers first;
  failed.get_url(first.callback());
  ASSERT_TRUE(first.wait_for(1));
  // The page is scripted after the first answer has come, so the first probe failed for certain. A
  // second probe would now succeed, which makes the local base and the count of 1 below proof that
  // none was made.
  late.on("/gui/index.html", http_reply::text(200, "ok now"));
  answers second;
  failed.get_url(second.callback());
  ASSERT_EQ(second.count(), 1u);
  EXPECT_EQ(second.urls()[0], local_default);
  EXPECT_EQ(late.request_count(), 1u);
}

TEST_F(launcher_test, callers_during_the_probe_wait_and_are_answered_in_order) {
  loopback_http_server server;
  http_reply slow = http_reply::text(200, "ok");
  // Holds the reply back long enough for the four calls to join the running probe; with a quick
  // answer the later ones might be served directly.
  slow.delay_before_head = 500ms;
  server.on("/gui/index.html", slow);
  webui_launcher launcher(io.context(), options(server.origin()));
  answers got;
  for (int i = 1; i <= 4; ++i) launcher.get_url(got.callback(i));
  EXPECT_EQ(launcher.state(), webui_launcher::checking);
  ASSERT_TRUE(got.wait_for(4));
  // Waiting callers are served first in, first out, and the single request answers the four of
  // them.
  EXPECT_EQ(got.tags(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(got.urls(), std::vector<std::string>(4, server.origin()));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(launcher_test, callbacks_may_call_again_and_may_fail) {
  loopback_http_server server;
  http_reply slow = http_reply::text(200, "ok");
  slow.delay_before_head = 200ms;
  server.on("/gui/index.html", slow);
  webui_launcher launcher(io.context(), options(server.origin()));
  answers got;
  // The result is already settled when the queue is worked off, so the inner get_url answers 10 at
  // once, before this callback records 1. A launcher holding a non-recursive lock while it calls
  // back would hang here.
  launcher.get_url([&](std::string const& url) {
    // Re-entered from the network thread while answering the queue.
    launcher.get_url(got.callback(10));
    got.callback(1)(url);
  });
  // Records nothing, so three answers are expected from four calls. Its exception must not keep
  // the caller behind it from being served.
  launcher.get_url([](std::string const&) { throw std::runtime_error("browser missing"); });
  launcher.get_url(got.callback(2));
  ASSERT_TRUE(got.wait_for(3));
  EXPECT_EQ(got.tags(), (std::vector<int>{10, 1, 2}));
  EXPECT_EQ(got.urls(), std::vector<std::string>(3, server.origin()));
}

TEST_F(launcher_test, abort_ends_a_running_probe_with_the_local_base) {
  loopback_http_server server;
  server.set_stall_limit(20s);
  server.on("/gui/index.html", http_reply::stalled());
  webui_launcher launcher(io.context(), options(server.origin(), 15s));
  // A port other than the configured 19575 shows that abort also asks the port source for the
  // local base.
  launcher.set_local_port([] { return 19576; });
  answers got;
  launcher.get_url(got.callback(1));
  launcher.get_url(got.callback(2));
  // Makes sure the request has reached the server, so that abort meets a probe in flight and not
  // one still to be sent.
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(got.count(), 0u);

  launcher.abort();
  // Answered by the time abort returns, far inside the 15 s time-out.
  ASSERT_EQ(got.count(), 2u);
  EXPECT_EQ(got.tags(), (std::vector<int>{1, 2}));
  EXPECT_EQ(got.urls(), std::vector<std::string>(2, "http://127.0.0.1:19576"));
  EXPECT_EQ(launcher.state(), webui_launcher::use_local);
  EXPECT_TRUE(launcher.resolver()->aborted());
  // The request itself was cancelled: the fake sees its client go.
  EXPECT_TRUE(server.wait_for_closed_by_client(1));

  // Later callers get the same answer without a new probe; abort again is harmless.
  launcher.abort();
  launcher.get_url(got.callback(3));
  ASSERT_EQ(got.count(), 3u);
  EXPECT_EQ(got.urls()[2], "http://127.0.0.1:19576");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(launcher_test, abort_before_any_caller_means_no_probe) {
  loopback_http_server server;
  server.on("/gui/index.html", http_reply::text(200, "ok"));
  webui_launcher launcher(io.context(), options(server.origin()));
  // The origin would answer 200, so the local base and the zero requests can come from the abort
  // alone.
  launcher.abort();
  answers got;
  launcher.get_url(got.callback());
  ASSERT_EQ(got.count(), 1u);
  EXPECT_EQ(got.urls()[0], local_default);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(launcher_test, destroying_the_launcher_mid_probe_drops_its_callers) {
  loopback_http_server server;
  server.set_stall_limit(20s);
  server.on("/gui/index.html", http_reply::stalled());
  // Declared outside the inner block so that it outlives the launcher; a callback that came late
  // would be counted instead of writing to a dead object.
  answers got;
  {
    webui_launcher launcher(io.context(), options(server.origin(), 15s));
    launcher.get_url(got.callback());
    ASSERT_TRUE(server.wait_for_requests(1));
  }
  // The cancelled request completes after the launcher is gone.
  EXPECT_TRUE(server.wait_for_closed_by_client(1));
  // The network thread is stopped before the count is read, so that no callback can still be on
  // its way when it is found to be zero.
  io.stop(1s);
  EXPECT_EQ(got.count(), 0u);
}

TEST_F(launcher_test, hosted_origin_over_https_is_verified) {
  test_ca ca;
  auto const lo = boost::asio::ip::make_address("127.0.0.1");
  {
    SCOPED_TRACE("certificate of a trusted CA for the host");
    loopback_http_server server(ca.issue({"webui.test"}));
    server.on("/gui/index.html", http_reply::text(200, "ok"));
    auto o = options(server.origin("webui.test"));
    // The extra CA belongs to this launcher's options, not to the process.
    o.tls.extra_ca_pem = ca.cert_pem();
    webui_launcher launcher(io.context(), o);
    // Set before get_url so that the probe finds the loopback address. The URL keeps the host
    // name, and the certificate is issued for that name.
    launcher.resolver()->set_override("webui.test", {lo});
    answers got;
    launcher.get_url(got.callback());
    ASSERT_TRUE(got.wait_for(1));
    EXPECT_EQ(got.urls()[0], server.origin("webui.test"));
    EXPECT_TRUE(server.requests().at(0).tls);
  }
  {
    SCOPED_TRACE("certificate nobody trusts");
    // Same host name and same extra CA as above; what differs is who signed the certificate, so
    // the refusal comes from the issuer and not from a name mismatch.
    loopback_http_server server(self_signed_identity({"webui.test"}));
    server.on("/gui/index.html", http_reply::text(200, "ok"));
    auto o = options(server.origin("webui.test"));
    o.tls.extra_ca_pem = ca.cert_pem();
    webui_launcher launcher(io.context(), o);
    launcher.resolver()->set_override("webui.test", {lo});
    answers got;
    launcher.get_url(got.callback());
    ASSERT_TRUE(got.wait_for(1));
    EXPECT_EQ(got.urls()[0], local_default);
    // The connection fails in the TLS handshake, before an HTTP request is sent, so the fake
    // counts none.
    EXPECT_EQ(server.request_count(), 0u);
  }
}

}  // namespace
}  // namespace velmora::test
