// Attach, redirect, registration and the endpoint rule of the relay client
// against the fake relay.
#include <gtest/gtest.h>

#include "tests/remote/relay_fixture.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

std::string port_text(std::uint16_t p) { return std::to_string(p); }

TEST_F(relay_test, attach_request_is_exact_and_a_200_opens_the_channel) {
  resolver->set_override("relay.test", {ip("127.0.0.2")});
  set_user("alice");
  settings.set_str("webui.vlconnect_relay_password", "s3cret");
  make();
  client->start();
  ASSERT_TRUE(relay.wait_for_channel(1));
  auto const got = relay.attaches();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].local_address, "127.0.0.2");
  EXPECT_EQ(got[0].raw,
            "POST /attach?name=AAECAwQFBgcI&clientid=0123456789&version=6261&p=" +
                port_text(listen_port()) +
                "&ip=10.10.10.10 HTTP/1.1\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\n"
                "User-Agent: KVWebClient/353W(6261)\r\n"
                "Host: relay.test:" +
                port_text(relay.port()) +
                "\r\n"
                "Authorization: Basic YWxpY2U6czNjcmV0\r\n"  // alice:s3cret
                "Content-Length: 19\r\n"
                "\r\n"
                "clientid=0123456789");
  // The credential stays out of the log.
  for (auto const& line : log.lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("YWxpY2U6czNjcmV0"), std::string::npos) << line;
  }
}

TEST_F(relay_test, empty_user_name_sends_nothing_until_a_name_is_set) {
  make();
  client->start();  // no name: no lookup, no connection
  set_user("bob");
  client->start();
  ASSERT_TRUE(relay.wait_for_channel(1));
  ASSERT_EQ(relay.attaches().size(), 1u);
  EXPECT_EQ(relay.attaches()[0].connection, 1u);
  EXPECT_EQ(log.lines().size(), 0u);
}

TEST_F(relay_test, each_address_once_last_first_then_the_wait_then_one_lookup) {
  set_user("carol");
  auto o = options();
  o.retry_delay = 1ms;  // the injected wait
  // The wait's fresh lookup finds the relay at another address.
  relay.on_attach([this, script = fake_relay::sequence(
                             {relay_reply::closed(), relay_reply::with_status(500),
                              relay_reply::closed(), relay_reply::ok()})](relay_request const& r) {
    if (relay.attaches().size() == 2) resolver->set_override("relay.test", {ip("127.0.0.1")});
    return script(r);
  });
  make(o);
  client->start();
  ASSERT_TRUE(relay.wait_for_channel(1));
  EXPECT_EQ(attach_addresses(),
            (std::vector<std::string>{"127.0.0.4", "127.0.0.3", "127.0.0.2", "127.0.0.1"}));
  EXPECT_EQ(log.count_containing("Failed to attach to orvik, retrying in 5 minutes"), 1);
  EXPECT_EQ(log.count_containing("Received unknown request error from orvik: "), 1);
}

TEST_F(relay_test, set_cookie_is_sent_back_whole_and_302_moves_to_the_location) {
  resolver->set_override("relay.test", {ip("127.0.0.2")});
  resolver->set_override("moved.test", {ip("127.0.0.3")});
  relay.on_attach([&](relay_request const& r) {
    if (r.local_address == "127.0.0.2") {
      auto reply =
          relay_reply::redirect("orvik://u:p@moved.test:" + port_text(relay.port()) + "/elsewhere");
      reply.headers.emplace_back("Set-Cookie", "sid=abc; Path=/; HttpOnly");
      return reply;
    }
    return relay_reply::ok();
  });
  set_user("dave");
  make();
  client->start();
  ASSERT_TRUE(relay.wait_for_channel(1));
  auto const got = relay.attaches();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].header("Cookie"), std::nullopt);
  EXPECT_EQ(got[1].local_address, "127.0.0.3");
  EXPECT_EQ(got[1].header("Cookie"), "sid=abc; Path=/; HttpOnly");
  EXPECT_EQ(got[1].header("Host"), "moved.test:" + port_text(relay.port()));
  EXPECT_EQ(got[1].target, got[0].target);  // the Location's path is not used
}

TEST_F(relay_test, unusable_locations_retry_with_the_next_address) {
  // Each case: the first address redirects there, the next one accepts.
  std::string const cases[] = {"http://moved.test:70000/", "http://moved.test:0/",
                               "moved.test:80/",           "http://:81/",
                               "http://moved.test:8x/",    ""};
  for (auto const& location : cases) {
    fake_relay local{{"127.0.0.3", "127.0.0.4"}};
    auto o = options();
    o.relay_port = local.port();
    local.on_attach(fake_relay::sequence(
        {location.empty() ? relay_reply::with_status(302) : relay_reply::redirect(location),
         relay_reply::ok()}));
    set_user("erin");
    make(o);
    client->start();
    ASSERT_TRUE(local.wait_for_channel(1)) << location;
    std::vector<std::string> addrs;
    for (auto const& r : local.attaches()) addrs.push_back(r.local_address);
    EXPECT_EQ(addrs, (std::vector<std::string>{"127.0.0.4", "127.0.0.3"})) << location;
    client->stop();
  }
}

TEST_F(relay_test, unknown_account_registers_then_attaches_with_the_same_client_id) {
  resolver->set_override("relay.test", {ip("127.0.0.2")});
  auto unknown =
      relay_reply::with_status(400, R"({"error":"unknown","code":"/api/attach/no_such_user"})");
  unknown.headers.emplace_back("Set-Cookie", "r=1");
  relay.on_attach(fake_relay::sequence({unknown, relay_reply::ok()}));
  set_user("new user&x");
  make();
  client->start();
  ASSERT_TRUE(relay.wait_for_channel(1));
  auto const regs = relay.registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].raw,
            "POST /api/register HTTP/1.1\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Host: register.test\r\n"
            "Cookie: r=1\r\n"
            "User-Agent: KVWebClient/353W(6261)\r\n"
            "Content-Length: 52\r\n"
            "\r\n"
            "version=6261&username=new user&x&clientid=0123456789");
  auto const got = relay.attaches();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].target, got[0].target);
  EXPECT_EQ(got[1].body, "clientid=0123456789");
  EXPECT_EQ(got[1].local_address, "127.0.0.2");
  EXPECT_EQ(log.lines().size(), 0u);
}

TEST_F(relay_test, a_400_without_the_exact_code_is_logged_and_retried) {
  std::string const bodies[] = {R"({"code":"/api/attach/no_such_user_2"})", "no_such_user",
                                R"(["/api/attach/no_such_user"])", std::string(5000, 'x') + "\x01"};
  relay.on_attach(fake_relay::sequence(
      {relay_reply::with_status(400, bodies[0]), relay_reply::with_status(400, bodies[1]),
       relay_reply::with_status(400, bodies[2]), relay_reply::with_status(400, bodies[3])}));
  set_user("frank");
  make();
  client->start();
  ASSERT_TRUE(wait_log("Failed to attach to orvik"));
  client->start();  // the list is empty again: a fresh lookup, the fourth body
  ASSERT_TRUE(wait_log("Failed to attach to orvik", 2));
  EXPECT_EQ(relay.registrations().size(), 0u);
  auto lines = log.lines();
  for (auto& l : lines)
    if (!l.empty() && l.back() == '\n') l.pop_back();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "error Received unknown request error from orvik: " + bodies[0]);
  EXPECT_EQ(lines[1], "error Received unknown request error from orvik: " + bodies[1]);
  // The logged body is cut at 4 KiB, control bytes shown as "?".
  EXPECT_EQ(lines[4], "error Received unknown request error from orvik: " + std::string(4096, 'x'));
}

TEST_F(relay_test, registration_failures_log_their_line_and_stay_idle) {
  struct row {
    char const* name;
    std::function<void(net::resolver&, fake_relay&, remote_options&)> setup;
    char const* line;
  };
  std::vector<row> const rows = {
      {"no address",
       [](net::resolver& names, fake_relay&, remote_options&) {
         names.set_override("register.test", {});
       },
       "error Could not resolve remote"},
      {"no host", [](net::resolver&, fake_relay&, remote_options& o) { o.register_host.clear(); },
       "error Could not resolve remote"},
      {"refused",
       [](net::resolver& names, fake_relay&, remote_options&) {
         names.set_override("register.test", {ip("127.0.0.5")});
       },
       "error Error connecting to remote: Connection refused (111)"},
      {"500",
       [](net::resolver&, fake_relay& f, remote_options&) {
         f.on_register(fake_relay::sequence({relay_reply::with_status(500)}));
       },
       "error Received error status from remote: 500"},
      {"closed",
       [](net::resolver&, fake_relay& f, remote_options&) {
         f.on_register(fake_relay::sequence({relay_reply::closed()}));
       },
       "error Error read response from remote: "},
      {"malformed",
       [](net::resolver&, fake_relay& f, remote_options&) {
         relay_reply r;
         r.raw = "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n";
         f.on_register(fake_relay::sequence({r}));
       },
       "error Error read response from remote: "},
      {"header over 8 KiB",
       [](net::resolver&, fake_relay& f, remote_options&) {
         relay_reply r;
         r.headers.emplace_back("X-Big", std::string(9000, 'b'));
         f.on_register(fake_relay::sequence({r}));
       },
       "error Error read response from remote: "},
      {"silent",
       [](net::resolver&, fake_relay& f, remote_options& o) {
         f.on_register(fake_relay::sequence({relay_reply::silent()}));
         o.step_timeout = 1s;
       },
       "error Error read response from remote: timed out (1)"},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    fake_relay local{{"127.0.0.4"}};
    local.on_attach(fake_relay::sequence(
        {relay_reply::with_status(400, R"({"code":"/api/attach/no_such_user"})"),
         relay_reply::ok()}));
    resolver->set_override("register.test", {ip("127.0.0.1")});
    auto o = options();
    o.relay_port = local.port();
    o.register_port = local.register_port();
    r.setup(*resolver, local, o);
    log_capture rlog{"remote"};
    client = std::make_shared<remote_connection>(io.context(), *ses, rlog.logger(), uid, 6261,
                                                 settings, nullptr, o);
    set_user("gina");
    client->start();
    ASSERT_TRUE(wait_until([&] { return rlog.lines().size() >= 1; }, 20s));
    auto const first = rlog.lines().front();
    EXPECT_EQ(first.substr(0, std::string_view(r.line).size()), r.line) << first;
    // Nothing attaches by itself: the next attach is the one a new start makes.
    client->start();
    ASSERT_TRUE(local.wait_for_channel(1));
    EXPECT_EQ(local.attaches().size(), 2u);
    client->stop();
  }
}

TEST_F(relay_test, a_name_change_reattaches_to_the_kept_address_without_a_lookup) {
  set_user("hank");
  make();
  client->start();
  ASSERT_TRUE(relay.wait_for_channel(1));
  resolver->set_override("relay.test", {ip("127.0.0.1")});  // a lookup would go here
  set_user("hank2");
  client->start();
  ASSERT_TRUE(relay.wait_for_channel(2));
  EXPECT_EQ(attach_addresses(), (std::vector<std::string>{"127.0.0.4", "127.0.0.4"}));
  EXPECT_EQ(relay.attaches()[1].header("Authorization"),
            "Basic aGFuazI6cGx1bXZhc2U=");  // hank2:plumvase
}

TEST_F(relay_test, a_name_change_during_an_attach_keeps_every_address) {
  relay.on_attach(fake_relay::sequence(
      {relay_reply::silent(), relay_reply::closed(), relay_reply::closed(), relay_reply::ok()}));
  set_user("ivy");
  make();
  client->start();
  ASSERT_TRUE(relay.wait_for_attaches(1));
  // The pending read of the first attach ends cancelled: it must not count
  // as a failed address.
  client->start();
  ASSERT_TRUE(relay.wait_for_channel(1));
  EXPECT_EQ(attach_addresses(),
            (std::vector<std::string>{"127.0.0.4", "127.0.0.4", "127.0.0.3", "127.0.0.2"}));
  EXPECT_EQ(log.count_containing("Failed to attach"), 0);
}

TEST_F(relay_test, relay_down_and_a_name_change_during_the_wait_make_one_round_per_wait) {
  resolver->set_override("relay.test", {ip("127.0.0.5"), ip("127.0.0.6")});  // nothing listens
  set_user("jack");
  make();
  client->start();
  ASSERT_TRUE(wait_log("Failed to attach to orvik"));
  set_user("jack2");
  client->start();  // during the wait
  ASSERT_TRUE(wait_log("Failed to attach to orvik", 2));
  client->start();
  ASSERT_TRUE(wait_log("Failed to attach to orvik", 3));
  // Re-arming the timer ends the earlier wait without another round.
  EXPECT_EQ(log.count_containing("Failed to attach to orvik"), 3);
}

TEST_F(relay_test, a_step_without_progress_fails_as_that_step_a_slow_one_does_not) {
  // The first address never answers; the second answers in pieces over
  // longer than the time-out, each piece well within it.
  auto slow = relay_reply::ok("s=1");
  slow.pieces = 12;
  slow.gap = 100ms;
  relay.on_attach(fake_relay::sequence({relay_reply::silent(), slow}));
  set_user("kim");
  auto o = options();
  o.step_timeout = 1s;
  make(o);
  client->start();
  ASSERT_TRUE(relay.wait_for_channel(1));
  EXPECT_EQ(attach_addresses(), (std::vector<std::string>{"127.0.0.4", "127.0.0.3"}));
  EXPECT_TRUE(relay.exchange("GET /gui/keepalive HTTP/1.1\r\n\r\n"));
}

TEST_F(relay_test, stop_ends_every_activity_and_frees_the_client) {
  struct row {
    char const* name;
    bool channel;  // stop with the channel open, else during a short wait
  } const rows[] = {{"channel", true}, {"wait", false}};
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    fake_relay local{{"127.0.0.4"}};
    auto o = options();
    o.relay_port = local.port();
    o.retry_delay = 50ms;
    resolver->set_override("relay.test", {ip(r.channel ? "127.0.0.4" : "127.0.0.5")});
    log_capture rlog{"remote"};
    auto c = std::make_shared<remote_connection>(io.context(), *ses, rlog.logger(), uid, 6261,
                                                 settings, nullptr, o);
    set_user("lee");
    c->start();
    if (r.channel) {
      ASSERT_TRUE(local.wait_for_channel(1));
    } else {
      ASSERT_TRUE(wait_until([&] { return rlog.count_containing("Failed to attach") >= 1; }, 20s));
    }
    c->stop();
    auto const lines = rlog.lines().size();
    auto const attaches = local.attaches().size();
    std::weak_ptr<remote_connection> weak = c;
    c.reset();
    // Freed once its last pending operation (the read, or the wait) ends.
    ASSERT_TRUE(wait_until([&] { return weak.expired(); }, 20s));
    EXPECT_EQ(rlog.lines().size(), lines);
    EXPECT_EQ(local.attaches().size(), attaches);
    if (r.channel) {
      EXPECT_TRUE(local.wait_for_channel_closed());
    }
  }
}

TEST_F(relay_test, the_socket_follows_the_address_family) {
  std::unique_ptr<fake_relay> v6;
  try {
    v6 = std::make_unique<fake_relay>(std::vector<std::string>{"::1"});
  } catch (std::exception const& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  resolver->set_override("relay.test", {ip("::1")});
  auto o = options();
  o.relay_port = v6->port();
  set_user("pat");
  make(o);
  client->start();
  ASSERT_TRUE(v6->wait_for_channel(1));
  ASSERT_EQ(v6->attaches().size(), 1u);
  EXPECT_EQ(v6->attaches()[0].local_address, "::1");
  EXPECT_EQ(v6->attaches()[0].header("Host"), "relay.test:" + port_text(v6->port()));
}

}  // namespace
}  // namespace velmora::test
