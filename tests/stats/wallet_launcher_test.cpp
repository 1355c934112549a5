// The wallet launch decision (region, sampling bucket, sampled percentage,
// "wallet.enable", prevented) against a recording wallet seam and a real
// general store; the helper's command line; one launch thread at a time.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/version.hpp"
#include "app/stats/wallet_launcher.hpp"
#include "core/store/general_store.hpp"
#include "tests/stats/stats_fixtures.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_session.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {
namespace {

// Calls are recorded under a mutex because the launcher makes them from its own launch thread
// while the test thread looks on. The tests read the vectors directly, mostly after waiting for
// that thread to end.
class recording_wallet final : public wallet_seam {
 public:
  struct creation {
    std::string helper_path;
    std::vector<std::string> args;
    std::string working_folder;
  };

  plugin_ptr create(boost::asio::io_context&, std::string const& helper_path,
                    std::vector<std::string> const& args,
                    std::string const& working_folder) override {
    {
      std::lock_guard lock(mutex_);
      creations.push_back({helper_path, args, working_folder});
    }
    // The hook runs after the lock is released and after the creation is recorded, so a hook that
    // blocks holds up only the creating thread and not other recording calls.
    if (on_create) on_create();
    // An opaque handle: this seam never looks inside a plugin.
    auto token = std::make_shared<int>(0);
    // The handle shares ownership of the token but carries its address under the plugin type. It
    // is non-null and differs between live plugins, so tests can compare handles, but it must
    // never be dereferenced.
    return plugin_ptr(token, reinterpret_cast<wallet_plugin*>(token.get()));
  }
  void start(plugin_ptr const& p) override {
    std::lock_guard lock(mutex_);
    starts.push_back(p);
  }
  void stop(plugin_ptr const& p) override {
    std::lock_guard lock(mutex_);
    stops.push_back(p);
  }
  void set_alert_receiver(plugin_ptr const& p, alert_receiver r) override {
    std::lock_guard lock(mutex_);
    receivers.emplace_back(p, std::move(r));
  }
  void set_swarm_percent(plugin_ptr const&, int percent) override {
    std::lock_guard lock(mutex_);
    swarm_percents.push_back(percent);
  }
  void add_to_engine(lt::session&, plugin_ptr const& p) override {
    std::lock_guard lock(mutex_);
    added.push_back(p);
  }

  // Left empty, creation goes straight through. Set it before the launch, since the launch thread
  // reads it without the lock.
  std::function<void()> on_create;
  std::mutex mutex_;
  std::vector<creation> creations;
  std::vector<plugin_ptr> starts, stops, added;
  std::vector<std::pair<plugin_ptr, alert_receiver>> receivers;
  std::vector<int> swarm_percents;
};

// The install counter shows how far a launch got: a skipped launch leaves it at 0, while one that
// reaches its thread raises it to 1 whether the wallet is then launched or stopped.
class fake_update_platform final : public update_platform_api {
 public:
  std::string file_version(std::string const&) override { return ""; }
  bool verify_download(std::string const&, spdlog::logger&) override { return false; }
  bool helper_update_staged() override { return false; }
  bool install_staged_helper() override {
    ++installs;
    return false;
  }
  std::string helper_executable_path() override { return "/opt/velmora/helper/velmora-wallet"; }
  // Atomic because the launch thread may raise it while the test thread reads or resets it.
  std::atomic<int> installs{0};
};

// The real store, with the puts counted by key.
class counting_store final : public general_store_interface {
 public:
  // The inner store is built with the logger of log_, so log_ has to be declared before inner_:
  // members are initialized in declaration order.
  explicit counting_store(std::string const& path)
      : log_("general-store"), inner_(nullptr, log_.logger(), path) {}
  void put_int(std::string_view k, std::int32_t v) override {
    count(k);
    inner_.put_int(k, v);
  }
  void put_string(std::string_view k, std::string_view v) override {
    count(k);
    inner_.put_string(k, v);
  }
  std::int32_t get_int(std::string_view k, std::int32_t d) override { return inner_.get_int(k, d); }
  std::string get_string(std::string_view k, std::string_view d) override {
    return inner_.get_string(k, d);
  }
  std::string get_blob(std::string_view k, std::string_view d) override {
    return inner_.get_blob(k, d);
  }
  // Blob writes pass through uncounted; puts() reports integer and string writes only.
  void put_blob(std::string_view k, std::string_view v) override { inner_.put_blob(k, v); }
  // A key never written gives 0. Writes made by the test itself count too, so a seeded key starts
  // at 1 and expected totals must include the seeding.
  int puts(std::string const& k) {
    std::lock_guard lock(mutex_);
    return puts_[k];
  }

 private:
  // The lock covers the counter alone and is released before the write is forwarded to the inner
  // store.
  void count(std::string_view k) {
    std::lock_guard lock(mutex_);
    ++puts_[std::string(k)];
  }
  log_capture log_;
  general_store inner_;
  std::mutex mutex_;
  std::map<std::string, int> puts_;
};

class wallet_launcher_test : public sandbox_test {
 protected:
  wallet_launcher_test() { std::filesystem::create_directories(cfg().data_folder); }

  // The number is raised before use, giving "store1", "store2" and so on, so no two stores in a
  // test share a path or inherit values.
  std::unique_ptr<counting_store> new_store() {
    return std::make_unique<counting_store>(sandbox().sub("store" + std::to_string(++stores_)));
  }

  // A null platform or seam selects the fixture's fake. The value of wallet_ is picked up here, so
  // a test that wants a fresh recorder must replace wallet_ before calling this. Tests declare the
  // store ahead of the launcher, so the launcher is destroyed first.
  std::unique_ptr<wallet_launcher> make(general_store_interface& store, int level = 4,
                                        update_platform_api* up = nullptr,
                                        std::shared_ptr<wallet_seam> seam = nullptr) {
    return std::make_unique<wallet_launcher>(
        wallet_launch_context{.engine = *ses_,
                              .settings = settings_,
                              .store = store,
                              .update_platform = up ? up : &update_,
                              .log_level = level,
                              .on_alert = [this](kvtwallet::alert const&) { ++alerts_; },
                              .log = log_.logger(),
                              .wallet = seam ? seam : wallet_});
  }

  // Launches and waits until the launch thread (if one starts) has ended.
  void launch_and_wait(wallet_launcher& l) {
    // Two states end the wait: idle when the launch was skipped and no thread began, thread_ended
    // when one ran to its end. On a relaunch thread_ended may also be left from the earlier run,
    // so those tests wait for a recorded call as well.
    l.launch();
    ASSERT_TRUE(wait_until([&] {
      auto s = l.state();
      return s == wallet_launcher::idle || s == wallet_launcher::thread_ended;
    }));
  }

  std::unique_ptr<lt::session> ses_ = make_loopback_session();
  memory_settings settings_;
  fake_update_platform update_;
  std::shared_ptr<recording_wallet> wallet_ = std::make_shared<recording_wallet>();
  log_capture log_{"wallet_launcher"};
  recording_reporter reporter_;
  // Declared after reporter_, whose address it holds, so it is destroyed first and never outlives
  // the reporter.
  scoped_reporter installed_{&reporter_};
  std::atomic<int> alerts_{0};
  int stores_ = 0;
};

// Skipped means no thread at all; stopped means the thread ran but decided against the wallet;
// launched means a plugin was created and added to the engine. Each row checks the recorder, the
// reported events, the install counter and the final state against one of these.
TEST_F(wallet_launcher_test, decision_table) {
  enum outcome { launched, stopped, skipped };
  struct row {
    char const* name;
    char const* geo;  // nullptr: not stored
    std::optional<std::int32_t> bucket;
    std::optional<std::int32_t> percent;
    // Without a value the row runs with 1, because settings_ is shared by the rows and must be set
    // afresh each time.
    std::optional<std::int64_t> enable;
    bool prevented;
    outcome expected;
    // The percentage the launcher must have written back; without a value the stored percentage is
    // not checked.
    std::optional<std::int32_t> stored_percent = std::nullopt;
  };
  // The wallet launches when bucket < percent: 49 < 50 launches, 50 < 50 does not. A percentage
  // that is missing or outside 0 to 100 becomes 0, which no bucket is below. Regions are compared
  // case-sensitively after quotes are dropped, even a lone leading one.
  row const rows[] = {
      {"in the sample", nullptr, 99, 100, std::nullopt, false, launched},
      {"bucket equal to percent", nullptr, 50, 50, 1, false, stopped},
      {"bucket just below percent", nullptr, 49, 50, 1, false, launched},
      {"no percent stored: 0", nullptr, 0, std::nullopt, 1, false, stopped, 0},
      {"percent 101: 0", nullptr, 0, 101, 1, false, stopped, 0},
      {"negative percent: 0", nullptr, 0, -5, 1, false, stopped, 0},
      {"wallet disabled", nullptr, 0, 100, 0, false, stopped},
      {"rejected region", "kp", 0, 100, 1, false, skipped},
      {"rejected region in quotes", "\"kp\"", 0, 100, 1, false, skipped},
      {"leading quote only", "\"ir", 0, 100, 1, false, skipped},
      {"other rejected regions sy", "sy", 0, 100, 1, false, skipped},
      {"other rejected regions cu", "cu", 0, 100, 1, false, skipped},
      {"upper case is another region", "KP", 0, 100, 1, false, launched},
      {"another region in quotes", "\"us\"", 0, 100, 1, false, launched},
      {"prevented", nullptr, 0, 100, 1, true, skipped},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    auto store = new_store();
    if (r.geo) store->put_string("/store/bench/geo", r.geo);
    if (r.bucket) store->put_int("wallet_bucket", *r.bucket);
    if (r.percent) store->put_int("/wallet/sample_percent", *r.percent);
    settings_.set_int("wallet.enable", r.enable.value_or(1));
    wallet_ = std::make_shared<recording_wallet>();
    reporter_.clear();
    update_.installs = 0;

    auto l = make(*store);
    if (r.prevented) l->prevent();
    launch_and_wait(*l);

    EXPECT_EQ(wallet_->creations.size(), r.expected == launched ? 1u : 0u);
    EXPECT_EQ(reporter_.count("wallet_launched"), r.expected == launched ? 1 : 0);
    EXPECT_EQ(reporter_.count("wallet_stopped"), r.expected == stopped ? 1 : 0);
    EXPECT_EQ(wallet_->stops.size(), r.expected == stopped ? 1u : 0u);
    if (r.expected == stopped) {
      // No plugin was ever created in this row, so the stop is passed on with a null handle.
      EXPECT_EQ(wallet_->stops[0], nullptr);
    }
    EXPECT_EQ(update_.installs, r.expected == skipped ? 0 : 1);
    EXPECT_EQ(l->state(),
              r.expected == skipped ? wallet_launcher::idle : wallet_launcher::thread_ended);
    if (r.stored_percent) {
      // The default of -9 tells a key that was never written from a stored 0.
      EXPECT_EQ(store->get_int("/wallet/sample_percent", -9), *r.stored_percent);
    }
    if (r.bucket) {
      // The single write is the row's own seeding; a newly drawn bucket would make it 2.
      EXPECT_EQ(store->puts("wallet_bucket"), 1);
    }  // kept, not drawn
    if (r.expected == launched) {
      EXPECT_EQ(l->plugin(), wallet_->added.at(0));
      auto const events = reporter_.events();
      EXPECT_EQ(
          events.at(0).body,
          (nlohmann::json{{"action", analytics_version_tag() + ".web_session.wallet_launched"}}));
      EXPECT_EQ(events.at(0).flags, 4103);
    }
  }
  // The log gathers over all rows: kp, quoted kp, ir with its leading quote, sy and cu make five
  // rejections.
  EXPECT_EQ(log_.count_containing("debug Rejected geo"), 5);
  // Only the prevented row logs this: the first number is 1 once prevented, the second is the
  // thread state, 0 for idle.
  EXPECT_EQ(log_.count_containing("debug Skipping wallet launch:  launch 1 thread 0"), 1);
}

TEST_F(wallet_launcher_test, the_bucket_is_drawn_once_and_kept) {
  auto store = new_store();
  store->put_int("/wallet/sample_percent", 100);
  auto l = make(*store);
  launch_and_wait(*l);
  std::int32_t const bucket = store->get_int("wallet_bucket", -1);
  EXPECT_GE(bucket, 0);
  EXPECT_LE(bucket, 99);
  // Nothing was seeded here, so the one write is the launcher storing its draw.
  EXPECT_EQ(store->puts("wallet_bucket"), 1);
  EXPECT_EQ(wallet_->creations.size(), 1u);  // every bucket is below 100

  // The next launch joins the ended thread and keeps the bucket.
  launch_and_wait(*l);
  // The plugin already exists, so the second launch starts it instead of creating another. The
  // recorded start proves that the second run took place, which thread_ended alone would not.
  ASSERT_TRUE(wait_until([&] { return wallet_->starts.size() == 1; }));
  ASSERT_TRUE(wait_until([&] { return l->state() == wallet_launcher::thread_ended; }));
  EXPECT_EQ(store->get_int("wallet_bucket", -1), bucket);
  EXPECT_EQ(store->puts("wallet_bucket"), 1);
  // One line per launch, both with the same bucket.
  EXPECT_EQ(log_.count_containing("debug Bucket " + std::to_string(bucket) + " percent 100"), 2);
  EXPECT_EQ(log_.count_containing("debug Checking thread when found exiting"), 1);

  // A stored bucket of 100 is out of range: drawn again.
  store->put_int("wallet_bucket", 100);
  launch_and_wait(*l);
  ASSERT_TRUE(wait_until([&] { return wallet_->starts.size() == 2; }));
  EXPECT_LE(store->get_int("wallet_bucket", -1), 99);
  // Three writes: the first draw, the 100 put in by the test, and the redraw.
  EXPECT_EQ(store->puts("wallet_bucket"), 3);
}

// Level 2 adds the connection logging switch ahead of the "--" separator and level 3 leaves it
// out. The last argument ends in the uuid read from the store.
TEST_F(wallet_launcher_test, the_helper_command_line_and_the_plugin_hookup) {
  struct row {
    int level;
    std::vector<std::string> args;
  };
  row const rows[] = {
      {2, {"--log-bt-connection", "--", "vl_web/" VELMORA_FULL_VERSION, "hval/0a1b-uuid"}},
      {3, {"--", "vl_web/" VELMORA_FULL_VERSION, "hval/0a1b-uuid"}},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.level);
    auto store = new_store();
    store->put_int("wallet_bucket", 0);
    // Bucket 0 with percentage 1 is the smallest sample that still launches, as 0 < 1.
    store->put_int("/wallet/sample_percent", 1);
    store->put_string("/store/uuid", "0a1b-uuid");
    store->put_int("/wallet/swarm_percent", 40);
    settings_.set_int("wallet.enable", 1);
    wallet_ = std::make_shared<recording_wallet>();
    auto l = make(*store, r.level);
    launch_and_wait(*l);

    ASSERT_EQ(wallet_->creations.size(), 1u);
    EXPECT_EQ(wallet_->creations[0].helper_path, "/opt/velmora/helper/velmora-wallet");
    EXPECT_EQ(wallet_->creations[0].args, r.args);
    EXPECT_EQ(wallet_->creations[0].working_folder, ".");
    EXPECT_EQ(wallet_->swarm_percents, std::vector<int>{40});
    ASSERT_EQ(wallet_->added.size(), 1u);
    auto const plugin = l->plugin();
    EXPECT_EQ(wallet_->added[0], plugin);
    ASSERT_EQ(wallet_->receivers.size(), 1u);
    EXPECT_EQ(wallet_->receivers[0].first, plugin);
    // The alert count carries over between rows, so the check is relative. Calling the recorded
    // receiver directly shows that it leads to the launcher's on_alert callback.
    int const before = alerts_;
    wallet_->receivers[0].second(kvtwallet::alert_wallet_connection_lost{});
    EXPECT_EQ(alerts_, before + 1);

    // Launched again: the same plugin is started, not created anew.
    launch_and_wait(*l);
    ASSERT_TRUE(wait_until([&] { return wallet_->starts.size() == 1; }));
    EXPECT_EQ(wallet_->starts[0], plugin);
    EXPECT_EQ(wallet_->creations.size(), 1u);

    // Turned off: the running plugin is stopped and the stop is reported.
    ASSERT_TRUE(wait_until([&] { return l->state() == wallet_launcher::thread_ended; }));
    // Changed only after the previous launch thread has ended, so that run still decided with the
    // wallet enabled.
    settings_.set_int("wallet.enable", 0);
    launch_and_wait(*l);
    ASSERT_TRUE(wait_until([&] { return wallet_->stops.size() == 1; }));
    EXPECT_EQ(wallet_->stops[0], plugin);
    EXPECT_EQ(l->plugin(), plugin);  // kept for later starts
    l->stop_wallet();
    // The direct stop is recorded by the time the call returns, so unlike the stop made by a
    // launch it needs no wait.
    EXPECT_EQ(wallet_->stops.size(), 2u);
  }
  // The reporter is not cleared between the two rows, and each row turns the wallet off once.
  EXPECT_GE(reporter_.count("wallet_stopped"), 2);
}

// The creation hook holds the launch thread inside create(), which gives the test a fixed moment
// to try a second launch and then prevent(). Releasing the hook lets the thread end and prevent()
// return.
TEST_F(wallet_launcher_test, one_launch_thread_at_a_time_and_prevent_ends_launching) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, released = false;
  wallet_->on_create = [&] {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    // Waiting gives up m, so the test thread can take it to see entered and set released. The time
    // limit keeps a failing test from hanging.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
  };
  auto store = new_store();
  store->put_int("wallet_bucket", 0);
  store->put_int("/wallet/sample_percent", 100);
  auto l = make(*store);
  l->launch();
  {
    std::unique_lock lock(m);
    // The predicate also covers a hook that ran before this wait began, when the notification
    // would otherwise be missed.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  l->launch();  // the thread is busy creating the plugin
  EXPECT_EQ(log_.count_containing("debug Skipping wallet launch:  launch 0 thread 3"), 1);

  // prevent() blocks until the launch thread is joined, so it runs on another thread; called here
  // it would hold up the release below.
  auto preventing = std::async(std::launch::async, [&] { l->prevent(); });
  // Timing out is the expected result: the hook is still holding the launch thread.
  EXPECT_EQ(preventing.wait_for(50ms), std::future_status::timeout);
  {
    std::lock_guard lock(m);
    // Set under m so the hook cannot test the flag and then miss the notification between its
    // check and its sleep.
    released = true;
  }
  cv.notify_all();
  ASSERT_EQ(preventing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(l->state(), wallet_launcher::thread_ended);
  EXPECT_TRUE(l->prevented());
  EXPECT_EQ(log_.count_containing("debug Joined wallet launch thread"), 1);

  l->launch();
  // The ended state, 4, remains after the join, and the prevented flag now reads 1.
  EXPECT_EQ(log_.count_containing("debug Skipping wallet launch:  launch 1 thread 4"), 1);
  EXPECT_EQ(wallet_->creations.size(), 1u);

  // Prevented belongs to that launcher only: another one still launches.
  wallet_->on_create = nullptr;
  // Both launchers share wallet_ and the store, so the second creation adds to the first one's
  // count.
  auto other = make(*store);
  launch_and_wait(*other);
  EXPECT_EQ(wallet_->creations.size(), 2u);
}

// The recorder is not used here, so the evidence is the launcher's own plugin handle and its log
// line.
TEST_F(wallet_launcher_test, the_default_seam_adds_the_plugin_to_the_engine) {
  auto store = new_store();
  store->put_int("wallet_bucket", 0);
  store->put_int("/wallet/sample_percent", 100);
  auto l = make(*store, 4, nullptr, default_wallet_seam());
  launch_and_wait(*l);
  EXPECT_NE(l->plugin(), nullptr);
  l->stop_wallet();
  EXPECT_EQ(log_.count_containing("debug Creating wallet plugin"), 1);
}

// Bucket 0 is below 100 and no region is stored, so the decision itself favours launching; the
// missing plugin is then due to the helper path lookup, as the logged error confirms.
TEST_F(wallet_launcher_test, no_helper_path_creates_nothing) {
  struct no_helper final : update_platform_api {
    std::string file_version(std::string const&) override { return ""; }
    bool verify_download(std::string const&, spdlog::logger&) override { return false; }
    bool helper_update_staged() override { return false; }
    bool install_staged_helper() override { return false; }
    std::string helper_executable_path() override { return ""; }
  } up;
  auto store = new_store();
  store->put_int("wallet_bucket", 0);
  store->put_int("/wallet/sample_percent", 100);
  auto l = make(*store, 4, &up);
  launch_and_wait(*l);
  EXPECT_TRUE(wallet_->creations.empty());
  EXPECT_EQ(l->plugin(), nullptr);
  EXPECT_EQ(log_.count_containing("error No wallet helper executable"), 1);
}

}  // namespace
}  // namespace velmora::test
