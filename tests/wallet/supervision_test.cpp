// Supervision: exit values, the order of alerts around an exit, relaunches,
// stop and start, and a destroyed session.
#include <signal.h>

#include <fstream>

#include "tests/wallet/wallet_fixture.hpp"

namespace velmora::test {
namespace {

using strings = std::vector<std::string>;

// The helper exits with a code, is killed by a signal, or the watch is
// cancelled: the exit value the alert carries.
struct exit_row {
  char const* name;
  json script;
  enum { none, kill_helper, cancel_watch } action;
  std::int32_t exit_code;
  bool aborted;
};

class exit_values : public wallet_test, public ::testing::WithParamInterface<exit_row> {};

TEST_P(exit_values, reach_the_terminated_alert) {
  auto const& row = GetParam();
  start(row.script);
  ASSERT_TRUE(wait_log([&] { return received().size() >= 2; }));
  if (row.action == exit_row::kill_helper) {
    auto const pid = on_io<pid_t>([&] { return session_->helper_pid(); });
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
  } else if (row.action == exit_row::cancel_watch) {
    run_on_io([&] { session_->cancel(); });
  }
  ASSERT_TRUE(alerts_.wait_count("terminated", 1));
  seen_alert ended;
  for (auto const& a : alerts_.all())
    if (a.kind == "terminated") ended = a;
  EXPECT_EQ(ended.exit_code, row.exit_code);
  if (row.aborted) {
    EXPECT_EQ(ended.error, boost::asio::error::operation_aborted);
  } else {
    EXPECT_FALSE(ended.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    wallet, exit_values,
    ::testing::Values(
        exit_row{
            "code", {{"exit", {{"code", 4}, {"on", "unchoke_slots"}}}}, exit_row::none, 4, false},
        exit_row{"sigkill", json::object(), exit_row::kill_helper, 9, false},
        exit_row{"cancel", json::object(), exit_row::cancel_watch, -1, true}),
    [](auto const& tc) { return std::string(tc.param.name); });

// Exits while connected, twice in a row: each gives terminated, status
// (true), lost, in that order, then one relaunch.
TEST_F(wallet_test, exit_while_connected_orders_the_alerts_and_relaunches) {
  json const dies = {{"register", nullptr}, {"exit", {{"code", 4}, {"on", "unchoke_slots"}}}};
  json const dies_again = {{"register", nullptr}, {"exit", {{"code", 5}, {"on", "unchoke_slots"}}}};
  start(json::array({dies, dies_again, json::object()}));
  ASSERT_TRUE(wait_registered(1));
  EXPECT_EQ(alerts_.briefs(),
            (strings{"terminated(4)", "status(true)", "lost", "status(false)", "terminated(5)",
                     "status(true)", "lost", "status(false)", "running(standin-1)"}));
  EXPECT_EQ(events("start").size(), 3u);
}

TEST_F(wallet_test, exit_before_connecting_reports_the_aborted_accept_and_relaunches_once) {
  start(json::array({{{"exit", {{"code", 3}, {"before_connect", true}}}}, json::object()}));
  ASSERT_TRUE(wait_registered(1));
  auto const all = alerts_.all();
  EXPECT_EQ(alerts_.briefs(), (strings{"terminated(3)", "status(true)", "lost", "status(false)",
                                       "running(standin-1)"}));
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[2].error, boost::asio::error::operation_aborted);
  EXPECT_EQ(events("start").size(), 2u);
}

// Stop while connected: the connection is lost with operation_aborted, the
// flag stays false, and the helper ends by itself at its end of stream.
// Start then relaunches it.
TEST_F(wallet_test, stop_lets_the_helper_run_and_start_relaunches) {
  start(json::object());
  ASSERT_TRUE(wait_registered(1));
  run_on_io([&] { session_->stop(); });
  ASSERT_TRUE(alerts_.wait_count("terminated", 1));
  auto const all = alerts_.all();
  EXPECT_EQ(alerts_.briefs(1), (strings{"lost", "terminated(0)"}));
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[1].error, boost::asio::error::operation_aborted);
  EXPECT_EQ(events("eof").size(), 1u);  // it ended at its end of stream
  EXPECT_FALSE(on_io<bool>([&] { return session_->failed(); }));

  run_on_io([&] { session_->start(); });
  ASSERT_TRUE(wait_registered(2));
  EXPECT_EQ(alerts_.briefs(3), strings{"running(standin-1)"});
  EXPECT_EQ(events("start").size(), 2u);
}

// A relaunch that is due when the session stops is not lost: start
// relaunches (after the short first delay, since stop reset the history).
TEST_F(wallet_test, relaunch_pending_at_stop_happens_after_start) {
  json const dies = {{"register", nullptr}, {"exit", {{"code", 4}, {"on", "unchoke_slots"}}}};
  // Quick deaths: the relaunches wait 10 ms, 100 ms, 1 s, then 10 s.
  start(json::array({dies, dies, dies, dies, json::object()}));
  ASSERT_TRUE(alerts_.wait_count("lost", 4));
  run_on_io([&] {
    session_->stop();
    session_->start();
  });
  ASSERT_TRUE(wait_registered(1));
  EXPECT_EQ(events("start").size(), 5u);
}

TEST_F(wallet_test, destroying_the_session_leaves_the_helper_running) {
  start({{"eof", "stay"}});
  ASSERT_TRUE(wait_registered(1));
  auto const pid = on_io<pid_t>([&] { return session_->helper_pid(); });
  ASSERT_GT(pid, 0);
  run_on_io([&] { session_.reset(); });
  ASSERT_TRUE(wait_log([&] { return events("eof").size() == 1; }));
  // Alive, not a zombie waiting to be collected.
  EXPECT_EQ(::kill(pid, 0), 0);
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  ASSERT_TRUE(std::getline(stat, line));
  EXPECT_NE(line.substr(line.rfind(')') + 2, 1), "Z");
}

}  // namespace
}  // namespace velmora::test
