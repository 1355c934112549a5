/*
 * Drives an analytics_reporter against a loopback server and a fake session, then compares what it
 * logged as sent or postponed with the requests that arrived. Events and update reports wait until
 * a client id is known; a stored id, the ticks of the id check or a flush supplies one, so the
 * order of store, report and flush calls decides which id a report carries. The table test gives
 * each row its own server and session, while the other tests share the fixture's. Those cover the
 * periodic report, logins inside labels, concurrent callers and destruction during the id check.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tests/reports/report_fixture.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// The local id of the fake's all-zero uid.
std::string const L = "da62e8b7a6588f68651e606d790da4cba3cb4b96";

class analytics_reporter_test : public ::testing::Test {
 protected:
  // With both defaults at an hour, neither the id check nor a periodic report fires by itself
  // during a test. A test that wants ticks passes a short value: an hour of 10ms makes
  // configure_periodic(1) repeat fast enough to count requests.
  std::shared_ptr<analytics_reporter> make(std::chrono::milliseconds id_check = 1h,
                                           std::chrono::nanoseconds hour = 1h) {
    auto o = server_.options(id_check);
    o.hour = hour;
    return std::make_shared<analytics_reporter>(&session_, session_.log.logger(), o);
  }

  report_server server_;
  fake_session session_;  // after the server: its io thread ends first
};

TEST_F(analytics_reporter_test, client_id_rules) {
  struct row {
    char const* name;
    std::chrono::milliseconds id_check;
    std::function<void(analytics_reporter&, fake_session&)> act;
    std::vector<std::string> logged;  // sends and postponements, in order
    std::vector<std::string> wire;    // requests received, sorted
  };
  std::string const url = "http://127.0.0.1:19575/gui/";
  row const rows[] = {
      {"reports wait for the web UI's id and go out in order before the new one",
       1h,
       [](analytics_reporter& r, fake_session& s) {
         // No id is stored yet, so these two are queued. The event after the store is the call
         // that finds GA1, and the queue goes out ahead of it. In the update report h takes the GA
         // id while iid stays the local id.
         r.report_event("a", {{"action", "x"}}, 4103);
         r.report_cfu();
         s.store_client_id("GA1");
         r.report_event("b", nullptr, 4103);
       },
       {"postponed bench", "postponed CFU", "bench web_mac_a h=GA1", "CFU h=GA1 iid=" + L,
        "bench web_mac_b h=GA1"},
       {"/checkupdate.php CFU h=GA1 iid=" + L, "/e bench web_mac_a h=GA1",
        "/e bench web_mac_b h=GA1"}},
      {"without a stored id the sixth tick adopts the local id",
       2ms,
       [](analytics_reporter& r, fake_session& s) {
         r.report_event("a", nullptr, 4103);
         // A failed ASSERT leaves only this lambda; the row's stop and comparisons still run.
         ASSERT_TRUE(wait_until(
             [&] { return s.log.count_containing("debug local ID found first time") == 1; }));
         // The report's lookup and five ticks found nothing.
         EXPECT_EQ(s.log.count_containing("debug  ID not found"), 6);
       },
       {"postponed bench", "bench web_mac_a h=" + L},
       {"/e bench web_mac_a h=" + L}},
      {"under the local id a GA event goes as a bench ping, or not at all",
       1h,
       [&](analytics_reporter& r, fake_session&) {
         // The flush settles on the local id. Both GA events below leave a GA line in the log, but
         // the one with the empty label causes no request, so the row expects three log entries
         // and two requests.
         r.flush();
         r.report_event("x", nullptr, 4103);
         r.report_ga_event(0, "browser_url", "launch", url, 0);
         r.report_ga_event(0, "browser_url", "launch", "", 0);
       },
       {"bench web_mac_x h=" + L, "GA cid=" + L + " ec=browser_url ea=launch el=" + url + " ev=1",
        "GA cid=" + L + " ec=browser_url ea=launch el= ev=1"},
       {"/e bench browser_url.launch." + url + ".1 h=" + L, "/e bench web_mac_x h=" + L}},
      {"a GA id stored later replaces the local id, and GA events go as GA again",
       1h,
       [](analytics_reporter& r, fake_session& s) {
         r.flush();
         r.report_event("a", nullptr, 4103);
         s.store_client_id("GA2");
         r.report_event("b", nullptr, 4103);
         // A value of 5 goes out as ev=0, where the value 0 in the row above went out as ev=1.
         r.report_ga_event(0, "c", "a", "l", 5);
       },
       {"bench web_mac_a h=" + L, "bench web_mac_b h=GA2", "GA cid=GA2 ec=c ea=a el=l ev=0"},
       {"/collect GA cid=GA2 ec=c ea=a el=l ev=0", "/e bench web_mac_a h=" + L,
        "/e bench web_mac_b h=GA2"}},
      {"GA events need the send-analytics flag",
       1h,
       [](analytics_reporter& r, fake_session& s) {
         // An id is stored as well, so only the flag can be what holds the event back. It leaves
         // no log entry either.
         s.sends = false;
         s.store_client_id("GA3");
         r.report_ga_event(0, "c", "a", "l", 0);
       },
       {},
       {}},
      {"after stop every call is ignored",
       1h,
       [](analytics_reporter& r, fake_session& s) {
         r.stop();
         // Stored after the stop, so that a missing id cannot be the reason why nothing goes out
         // or is postponed.
         s.store_client_id("GA4");
         r.report_event("a", nullptr, 4103);
         r.report_cfu();
         r.report_ga_event(0, "c", "a", "l", 0);
         r.flush();
         EXPECT_EQ(r.configure_periodic(24), 0u);
       },
       {},
       {}},
      {"a flush with nothing queued settles on the local id",
       1h,
       [](analytics_reporter& r, fake_session& s) {
         // Even with an empty queue the flush logs its line once and fixes the id. The report
         // after it goes out at once, without a postponed entry, and h and iid are equal.
         r.flush();
         EXPECT_EQ(s.log.count_containing("debug Resolving postponed payloads"), 1);
         r.report_cfu();
       },
       {"CFU h=" + L + " iid=" + L},
       {"/checkupdate.php CFU h=" + L + " iid=" + L}},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    // The log, the stored id and the received requests all accumulate, so rows sharing these
    // objects would see each other's entries.
    report_server server;
    fake_session session;
    {
      analytics_reporter reporter(&session, session.log.logger(), server.options(row.id_check));
      row.act(reporter, session);
      // The reporter holds a pointer to the session, so the inner scope ends it while the session
      // is still alive.
      reporter.stop();
    }
    EXPECT_EQ(logged_reports(session.log), row.logged);
    // A request can arrive later than its log line; without this wait the comparison could run too
    // early.
    ASSERT_TRUE(server.server.wait_for_requests(row.wire.size()));
    EXPECT_EQ(server.received(), row.wire);
  }
}

TEST_F(analytics_reporter_test, periodic_report_waits_for_an_id_and_keeps_the_ids_of_that_moment) {
  auto r = make(1h, 10ms);
  // The result is 1 while no id is known and 2 once there is one; after a stop it is 0, as the
  // table test shows.
  EXPECT_EQ(r->configure_periodic(1), 1u);
  r->report_cfu();  // queued: no id yet
  session_.store_client_id("GA1");
  r->report_event("a", nullptr, 4103);  // finds the id: queued report, periodic registered
  // The queued report and the event make two, so four requests mean that at least two periodic
  // reports have arrived.
  ASSERT_TRUE(server_.server.wait_for_requests(4));
  EXPECT_EQ(r->configure_periodic(1), 2u);
  // The second configure call reports success without preparing the schedule again, so the line
  // still appears once.
  EXPECT_EQ(session_.log.count_containing("debug Preparing periodic reporting"), 1);
  r->stop();
  for (auto const& got : server_.received()) {
    if (got.starts_with("/checkupdate.php")) {
      EXPECT_EQ(got, "/checkupdate.php CFU h=GA1 iid=" + L);
    }
  }
}

TEST_F(analytics_reporter_test,
       the_periodic_context_stays_frozen_after_a_ga_id_replaces_the_local_id) {
  auto r = make(1h, 10ms);
  r->flush();  // local id
  // The flush has already settled the id, so the schedule is registered here with the local id.
  // The GA id stored next changes only the event's h.
  EXPECT_EQ(r->configure_periodic(1), 2u);
  session_.store_client_id("GA1");
  r->report_event("a", nullptr, 4103);
  // Three periodic pings and the event.
  ASSERT_TRUE(server_.server.wait_for_requests(4));
  r->stop();
  int periodic = 0;
  for (auto const& got : server_.received()) {
    if (got.starts_with("/checkupdate.php")) {
      EXPECT_EQ(got, "/checkupdate.php CFU h=" + L + " iid=" + L);
      ++periodic;
    } else {
      EXPECT_EQ(got, "/e bench web_mac_a h=GA1");
    }
  }
  // Of the four requests awaited one is the event, which leaves three. More ticks may come before
  // the stop, hence the lower bound.
  EXPECT_GE(periodic, 3);
}

TEST_F(analytics_reporter_test, a_ga_event_under_the_local_id_is_a_bench_ping_without_the_login) {
  auto r = make();
  r->flush();
  std::string const password = "s3cret-pw";
  std::string const label = "http://127.0.0.1:19575/gui/?localauth=admin:" + password;
  // The login sits in the query here and in front of the host in the next call. The first label
  // loses its whole query, question mark included, and ends in /gui/ before the final ".1" is
  // added.
  r->report_ga_event(0, "browser_url", "launch", label, 0);
  r->report_ga_event(0, "browser_url", "launch", "http://admin:" + password + "@127.0.0.1:1/x", 7);
  ASSERT_TRUE(server_.server.wait_for_requests(2));
  r->stop();

  std::map<std::string, nlohmann::json> bodies;
  for (auto const& req : server_.server.requests()) {
    EXPECT_EQ(req.target, "/e?i=4103");
    auto j = nlohmann::json::parse(req.body);
    // Keyed by name, so the checks below do not depend on which ping came first.
    bodies[j["eventName"]] = j;
    EXPECT_EQ(req.raw.find(password), std::string::npos) << req.raw;
  }
  // Four fields joined by ".", "ev" "1" for value 0 and "0" otherwise, no
  // prefix, no members of an event body.
  ASSERT_EQ(bodies.count("browser_url.launch.http://127.0.0.1:19575/gui/.1"), 1u);
  ASSERT_EQ(bodies.count("browser_url.launch.http://127.0.0.1:1/x.0"), 1u);
  for (auto const& [name, j] : bodies) {
    std::set<std::string> keys;
    for (auto const& [k, v] : j.items()) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"cl", "cts", "eventName", "h", "osarch", "osv", "ostype",
                                           "rev", "v"}));
  }
  for (auto const& line : session_.log.lines())
    EXPECT_EQ(line.find(password), std::string::npos) << line;
}

TEST_F(analytics_reporter_test, a_ga_event_with_a_ga_id_goes_to_the_collector_without_the_login) {
  auto r = make();
  session_.store_client_id("GA1");
  r->report_ga_event(0, "browser_url", "launch", "http://127.0.0.1:19575/gui/?localauth=u:pw9&x=1",
                     0);
  ASSERT_TRUE(server_.server.wait_for_requests(1));
  r->stop();
  auto const req = server_.server.requests().at(0);
  EXPECT_EQ(req.target, "/collect");
  EXPECT_FALSE(req.header("Content-Type"));
  // The body is a bare query, so a question mark is put in front for the parser. Only the
  // localauth pair is gone: x=1 stays and becomes the first parameter.
  EXPECT_EQ(parse_query("?" + req.body)["el"], "http://127.0.0.1:19575/gui/?x=1");
  // The password has only letters and digits, so percent encoding could not hide it from this
  // search.
  EXPECT_EQ(req.raw.find("pw9"), std::string::npos);
  for (auto const& line : session_.log.lines())
    EXPECT_EQ(line.find("pw9"), std::string::npos) << line;
}

TEST_F(analytics_reporter_test, threads_report_while_one_flushes_and_stops) {
  auto r = make();
  // Holds the threads back until all eight exist, so that their calls overlap. Each then makes 50
  // event calls and 5 update calls, 440 in all.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 50; ++i) {
        r->report_event("e" + std::to_string(t), {{"i", i}}, 4103);
        if (i % 10 == 0) r->report_cfu();
      }
    });
  go = true;
  // With no stored id and an hourly id check, only the flush can release reports. Waiting for 20
  // postponed ones gives it a backlog and supports the lower bound on sent below.
  ASSERT_TRUE(wait_until([&] { return session_.log.count_containing("postponing") >= 20; }));
  r->flush();
  r->stop();
  // Joined only after the flush and the stop, so that both run while other threads are still
  // reporting.
  for (auto& t : threads) t.join();

  r->wait_until_sent();

  auto const lines = session_.log.lines();
  std::size_t sent = 0;
  std::size_t dropped = 0;  // never started: the queue was full, or the stop's window ran out
  std::size_t failed = 0;   // started, then failed or timed out: may or may not have arrived
  bool stopped = false;
  std::string errors;
  for (auto const& l : lines) {
    if (l.starts_with("error ")) errors += l + "\n";
    // Lines are read in log order, so a report logged as sent after this one breaks the rule that
    // a stop ends sending.
    if (l.starts_with("debug stopping")) stopped = true;
    if (l.starts_with("debug Reporting payload ")) {
      EXPECT_FALSE(stopped) << "sent after stop";
      ++sent;
    } else if (l.find("report dropped") != std::string::npos) {
      ++dropped;
    } else if (auto const at = l.find("stopped: "); at != std::string::npos) {
      // The searched text is nine characters long, and stoul reads the digits behind it: "stopped:
      // 12 queued" adds 12.
      dropped += std::stoul(l.substr(at + 9));
    } else if (l.starts_with("error http_report - ")) {
      // This test has to come last. The lines about drops start with the same prefix and would
      // otherwise be counted as failures.
      ++failed;
    }
  }
  EXPECT_TRUE(stopped);
  EXPECT_GE(sent, 20u);
  // Every report handed over reaches the server, or an error line says why
  // not. On a quiet machine all of them arrive; under load the stop's
  // window may end the queue (the engine's shutdown waits only so long).
  ASSERT_LE(dropped + failed, sent);
  EXPECT_TRUE(server_.server.wait_for_requests(sent - dropped - failed))
      << "sent " << sent << ", dropped " << dropped << ", failed " << failed << ", received "
      << server_.server.requests().size() << "\n"
      << errors;
  // A failed report may have arrived, a dropped one cannot have. With 100 sent, 3 dropped and 2
  // failed, between 95 and 97 requests are right.
  EXPECT_LE(server_.server.requests().size(), sent - dropped);
  r.reset();
}

TEST_F(analytics_reporter_test, destroyed_while_its_id_check_ticks) {
  // ASan's watch: a tick that is due or running while its reporter goes
  // must not touch it.
  for (int i = 0; i < 20; ++i) {
    auto o = server_.options(1ms);
    auto r = std::make_unique<analytics_reporter>(&session_, session_.log.logger(), o);
    // The session's log grows over all 20 rounds, so the wait below counts from here. Two more
    // lines mean the report's own lookup and at least one tick.
    int const before = session_.log.count_containing("debug  ID not found");
    r->report_event("a", nullptr, 4103);  // starts the id check
    ASSERT_TRUE(wait_until(
        [&] { return session_.log.count_containing("debug  ID not found") >= before + 2; }));
    // No stop comes first: the destructor alone has to end the ticking.
    r.reset();
  }
}

}  // namespace
}  // namespace velmora::test
