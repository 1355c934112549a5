// The core's answers to the update check (rows and feed configuration, on
// the engine's network thread) and to the wallet plugin's events (on the
// wallet's thread).
#include <gtest/gtest.h>

#include <future>

#include <atomic>
#include <filesystem>
#include <thread>

#include <boost/asio/post.hpp>

#include "telemetry/update/check_for_update.hpp"
#include "tests/support/core_harness.hpp"
#include "tests/support/recording_analytics.hpp"
#include "tests/support/test_env.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Calls the core's entry points for update rows, feed configuration and wallet events directly,
// with hand-made input, and checks the settings, store, web UI state, notifications and analytics
// they leave behind. Each call runs on a thread other than the test's, as it would in use, and the
// helpers wait for it to end so the results can be read straight after. This fake stands in for
// the platform's update functions: a test sets whether a helper update is staged and where the
// helper lies, and the other answers are fixed.
class fake_update_platform : public update_platform_api {
 public:
  std::string file_version(std::string const&) override { return ""; }
  bool verify_download(std::string const&, spdlog::logger&) override { return false; }
  bool helper_update_staged() override { return staged; }
  bool install_staged_helper() override { return false; }
  std::string helper_executable_path() override { return helper_path; }
  // Atomic because the test thread sets it while the core may ask from another thread.
  std::atomic<bool> staged{false};
  std::string helper_path;
};

class update_and_wallet_test : public sandbox_test {
 protected:
  void SetUp() override {
    // Must be set before create(), so that the core is built with the fake.
    h.update_platform = &update_platform;
    h.create();
  }

  // Runs fn on the engine's network thread, as the update check does.
  void on_network_thread(std::function<void()> fn) {
    // Shared with the posted handler, so the promise still exists if the wait below gives up
    // before the handler has run.
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    boost::asio::post(h.core().get_io_context(), [fn = std::move(fn), done] {
      fn();
      // Comes after fn, so the wait ends only once fn has run to its end. This is also what keeps
      // the locals that tests capture by reference alive during the call.
      done->set_value();
    });
    // A loaded machine may keep the network thread busy for a while.
    ASSERT_EQ(ran.wait_for(120s), std::future_status::ready)
        << "the network thread ran nothing for 120 s";
  }

  // Runs fn on a thread of its own, as the wallet does.
  static void on_other_thread(std::function<void()> const& fn) { std::thread(fn).join(); }

  std::vector<recording_platform::notification> with_code(int code) {
    std::vector<recording_platform::notification> out;
    for (auto const& n : h.platform.notifications())
      if (n.code == code) out.push_back(n);
    return out;
  }

  // Declared ahead of h, like analytics, and so destroyed after it: the harness holds a pointer to
  // it.
  fake_update_platform update_platform;
  // Made before the core and gone after it: the core's wallet thread may
  // still report while the core stops.
  recording_analytics analytics;
  core_harness h;
};

TEST_F(update_and_wallet_test, a_newer_client_is_offered_and_announced) {
  // With the last argument false the version is only offered: the web UI gets it and a
  // notification goes out, but no "cau" event.
  on_network_thread([&] { h.core().on_update_row("client", "2.3.4", false); });
  EXPECT_EQ(h.core().webui().new_version(), "2.3.4");
  auto const n = with_code(6);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].level, 2);
  EXPECT_EQ(n[0].title, "A New Version of Velmora Web is Available");
  EXPECT_EQ(n[0].message, "Version 2.3.4 is available");
  EXPECT_TRUE(analytics.named("cau").empty());
}

TEST_F(update_and_wallet_test, a_ready_client_update_is_reported_and_remembered) {
  auto const before = std::time(nullptr);
  // With true the row takes the other path: one "cau" event and two remembered settings, while the
  // user is shown nothing.
  on_network_thread([&] { h.core().on_update_row("client", "2.3.5", true); });
  auto const events = analytics.named("cau");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].body, nlohmann::json({{"action", analytics_version_tag() + ".cau.ready"}}));
  EXPECT_EQ(events[0].flags, 4103);
  EXPECT_EQ(h.core().settings().get_str("last_cau_version", ""), "2.3.5");
  // Compared with a time taken before the call, as the exact second of the call is not known.
  EXPECT_GE(h.core().settings().get_int("last_cau_time", 0), before);
  EXPECT_TRUE(h.platform.notifications().empty());
  EXPECT_EQ(h.core().webui().new_version(), "");
}

TEST_F(update_and_wallet_test, a_newer_helper_replaces_the_installed_one) {
  temp_dir dir;
  update_platform.helper_path = dir.sub("helper");
  // A real file, since the row for the helper makes the core delete whatever lies at this path.
  write_text(update_platform.helper_path, "old helper");
  on_network_thread([&] { h.core().on_update_row("helper", "9.9", true); });
  EXPECT_FALSE(fs::exists(update_platform.helper_path));
  // A missing file, or one that cannot go: no exception reaches the caller.
  on_network_thread([&] { h.core().on_update_row("helper", "9.9", false); });
  // A folder with something in it now takes the helper's place, so a plain remove fails and the
  // path must still be there afterwards.
  fs::create_directories(fs::path(update_platform.helper_path) / "inside");
  on_network_thread([&] { h.core().on_update_row("helper", "9.9", false); });
  EXPECT_TRUE(fs::exists(update_platform.helper_path));
  // Other names: nothing.
  on_network_thread([&] { h.core().on_update_row("webui", "1.0", true); });
  EXPECT_TRUE(h.platform.notifications().empty());
  EXPECT_TRUE(analytics.named("cau").empty());
}

TEST_F(update_and_wallet_test, feed_configuration_is_stored_by_key_and_type) {
  auto& store = h.core().store();
  on_network_thread([&] {
    h.core().on_feed_config(nlohmann::json::parse(R"({
      "/ga/sample_percent_fine": 2500,
      "/wallet/swarm_percent": 40,
      "/wallet/sample_percent": 7,
      "/wallet/update_url": "https://updates.example/helper.json",
      "/other": 5
    })"));
  });
  EXPECT_EQ(store.get_int("/ga/sample_percent_fine", -1), 2500);
  EXPECT_EQ(store.get_int("/wallet/swarm_percent", -1), 40);
  EXPECT_EQ(store.get_int("/wallet/sample_percent", -1), 7);
  // An unknown key is not stored, so the default -1 comes back.
  EXPECT_EQ(store.get_int("/other", -1), -1);
  EXPECT_EQ(wallet_helper_update_url(), "https://updates.example/helper.json");
  // The analytics decision followed the new percentage.
  EXPECT_EQ(store.get_string("/store/ga/sample_percent", ""), "25");

  // Values of another type, or out of range, are ignored; an empty address
  // keeps the last one.
  on_network_thread([&] {
    // Each value fails for its own reason: a string, a fraction, and a number above 2147483647,
    // the largest 32-bit int. The first values must all still stand afterwards.
    h.core().on_feed_config(nlohmann::json::parse(R"({
      "/ga/sample_percent_fine": "9000",
      "/wallet/swarm_percent": 1.5,
      "/wallet/sample_percent": 99999999999,
      "/wallet/update_url": ""
    })"));
  });
  EXPECT_EQ(store.get_int("/ga/sample_percent_fine", -1), 2500);
  EXPECT_EQ(store.get_int("/wallet/swarm_percent", -1), 40);
  EXPECT_EQ(store.get_int("/wallet/sample_percent", -1), 7);
  EXPECT_EQ(wallet_helper_update_url(), "https://updates.example/helper.json");
  // Not an object: nothing.
  on_network_thread([&] { h.core().on_feed_config(nlohmann::json::array({1, 2})); });
  // The address is reached through free functions and not through this core, so it is cleared here
  // to keep it from reaching later tests in the same process.
  set_wallet_helper_update_url("");
}

TEST_F(update_and_wallet_test, wallet_events_set_the_port_and_flag_and_are_reported) {
  auto& webui = h.core().webui();
  kvtwallet::alert_wallet_running running;
  running.webui_port = 41234;
  on_other_thread([&] { h.core().on_wallet_alert(running); });
  EXPECT_EQ(webui.wallet_webui_port.load(), 41234);

  kvtwallet::alert_wallet_status_changed failed;
  failed.failed = true;
  on_other_thread([&] { h.core().on_wallet_alert(failed); });
  EXPECT_TRUE(webui.wallet_failed.load());

  on_other_thread([&] { h.core().on_wallet_alert(kvtwallet::alert_wallet_connection_lost{}); });
  // The port set by the running event is dropped again, so the web UI does not keep pointing at a
  // wallet that is out of reach.
  EXPECT_EQ(webui.wallet_webui_port.load(), 0);
  auto lost = analytics.named("wallet_connection_lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].body["action"],
            analytics_version_tag() + ".web_session.wallet_connection_lost");
  EXPECT_EQ(lost[0].flags, 4103);

  struct row {
    std::uint32_t exit_code;
    bool staged;
    char const* event;
  };
  // The last two rows differ only in staged and expect the same event, so this exit code is
  // decided before the staged update is looked at.
  row const rows[] = {
      {0, false, "wallet_terminated"},
      {1, true, "wallet_terminated_for_update"},
      {0xDEAD03BC, true, "wallet_terminated_by_light"},
      {0xDEAD03BC, false, "wallet_terminated_by_light"},
  };
  for (auto const& r : rows) {
    // Set anew for each row, so that the 0 checked at the end is the work of this event and not of
    // the one before.
    webui.wallet_webui_port = 5;
    update_platform.staged = r.staged;
    kvtwallet::alert_wallet_terminated ended;
    // The event carries a signed code, so 0xDEAD03BC arrives as -559086660; a comparison with the
    // unsigned constant has to convert it back.
    ended.exit_code = static_cast<std::int32_t>(r.exit_code);
    auto const terminated = [&] {
      std::vector<recording_analytics::event> out;
      for (auto const& e : analytics.events())
        if (e.name.rfind("wallet_terminated", 0) == 0) out.push_back(e);
      return out;
    };
    auto const before = terminated().size();
    on_other_thread([&] { h.core().on_wallet_alert(ended); });
    auto const events = terminated();
    // Stops the test before back() is called on what could be an empty list, and also catches an
    // event reported twice.
    ASSERT_EQ(events.size(), before + 1) << r.event;
    EXPECT_EQ(events.back().name, r.event);
    EXPECT_EQ(events.back().body["action"],
              analytics_version_tag() + ".web_session." + std::string(r.event));
    EXPECT_EQ(events.back().flags, 4103);
    EXPECT_EQ(webui.wallet_webui_port.load(), 0) << r.event;
  }
  // Another kind of wallet event: nothing.
  struct other : kvtwallet::alert {};
  webui.wallet_webui_port = 9;
  // Counts events of every name, so a report under an unexpected one would be noticed too.
  auto const before = analytics.events().size();
  on_other_thread([&] { h.core().on_wallet_alert(other{}); });
  EXPECT_EQ(analytics.events().size(), before);
  EXPECT_EQ(webui.wallet_webui_port.load(), 9);
}

}  // namespace
}  // namespace velmora::test
