// What each start records: the "autostart" setting kept in line with the
// autostart entry, the running version with its "update" event, the first
// run. In the test's own HOME and XDG folders, with a recording reporter and
// settings that apply "autostart" as the core does.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "app/shell/auto_launcher.hpp"
#include "app/shell/defaults_store.hpp"
#include "app/shell/start_records.hpp"
#include "core/settings/save_settings_interface.hpp"
#include "tests/shell/shell_env.hpp"
#include "tests/support/recording_analytics.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {
namespace {

// Stores values, then applies "autostart" to the entry, in that order and
// outside its lock, like the core's settings and their change handling.
class core_like_settings final : public save_settings_interface {
 public:
  void save(std::error_code& ec) override { ec.clear(); }
  void set_int(char const* name, std::int64_t value) override {
    {
      std::lock_guard lock(mutex_);
      ints_[name] = value;
      ++sets_;
    }
    if (std::string_view(name) == "autostart") auto_launcher::ensure_auto_start(value != 0);
  }
  void set_str(char const*, std::string const&) override {}
  std::int64_t get_int(char const* name, std::int64_t def) override {
    std::lock_guard lock(mutex_);
    auto it = ints_.find(name);
    return it == ints_.end() ? def : it->second;
  }
  std::string get_str(char const*, char const* def) override { return def; }

  std::optional<std::int64_t> stored(std::string const& name) {
    std::lock_guard lock(mutex_);
    auto it = ints_.find(name);
    return it == ints_.end() ? std::nullopt : std::optional(it->second);
  }
  // Stores without applying, as a value read from the settings file.
  void load(std::string const& name, std::int64_t value) {
    std::lock_guard lock(mutex_);
    ints_[name] = value;
  }
  int sets() {
    std::lock_guard lock(mutex_);
    return sets_;
  }

 private:
  std::mutex mutex_;  // guards ints_ and sets_
  std::map<std::string, std::int64_t> ints_;
  int sets_ = 0;
};

using StartRecordsTest = shell_env_test;

TEST_F(StartRecordsTest, TheAutostartSettingFollowsTheEntry) {
  enum class entry { none, on, hidden, disabled };
  struct row {
    char const* name;
    std::optional<std::int64_t> setting;
    entry before;
    bool changed;
    std::int64_t setting_after;
    bool file_after;
  };
  std::string const working =
      "[Desktop Entry]\nType=Application\nExec=velmora\nX-GNOME-Autostart-enabled=true\n";
  for (auto const& r : std::vector<row>{
           {"unset, no entry", std::nullopt, entry::none, false, 0, false},
           {"on, entry removed outside", 1, entry::none, true, 0, false},
           {"off, entry added outside", 0, entry::on, true, 1, true},
           {"unset, entry added outside", std::nullopt, entry::on, true, 1, true},
           {"on, entry there", 1, entry::on, false, 1, true},
           {"on, entry hidden", 1, entry::hidden, true, 0, false},
           {"on, entry switched off", 1, entry::disabled, true, 0, false},
           {"off, entry hidden", 0, entry::hidden, false, 0, true},
       }) {
    SCOPED_TRACE(r.name);
    std::error_code ec;
    std::filesystem::remove(auto_launcher::entry_path(), ec);
    if (r.before == entry::on) write_text(auto_launcher::entry_path(), working);
    if (r.before == entry::hidden)
      write_text(auto_launcher::entry_path(), working + "Hidden=true\n");
    if (r.before == entry::disabled)
      write_text(
          auto_launcher::entry_path(),
          "[Desktop Entry]\nType=Application\nExec=velmora\nX-GNOME-Autostart-enabled=false\n");
    core_like_settings settings;
    if (r.setting) settings.load("autostart", *r.setting);

    EXPECT_EQ(auto_launcher::verify_auto_start(settings), r.changed);
    EXPECT_EQ(settings.get_int("autostart", -1), r.changed || r.setting ? r.setting_after : -1);
    EXPECT_EQ(std::filesystem::exists(auto_launcher::entry_path()), r.file_after);
    // Applied once, then settled: a second check changes nothing.
    EXPECT_EQ(settings.sets(), r.changed ? 1 : 0);
    EXPECT_FALSE(auto_launcher::verify_auto_start(settings));
    EXPECT_EQ(auto_launcher::is_auto_start_enabled(), r.setting_after == 1);
  }
}

// The web UI changes the setting on a server thread while the shell checks
// it on the main loop: in every round the user's choice must survive the
// checks that run meanwhile.
TEST_F(StartRecordsTest, AChoiceMadeDuringTheChecksIsKept) {
  core_like_settings settings;
  for (int round = 0; round < 60; ++round) {
    bool const choice = round % 2 == 0;
    std::atomic<bool> stop{false};
    std::atomic<int> checks{0};
    std::thread shell([&] {
      // Bounded: the round ends after the choice.
      while (!stop.load() && checks.load() < 1'000'000) {
        auto_launcher::verify_auto_start(settings);
        ++checks;
      }
    });
    // The choice lands while checks run.
    ASSERT_TRUE(wait_until([&] { return checks.load() > 0; }, 60s));
    settings.set_int("autostart", choice ? 1 : 0);
    stop = true;
    shell.join();
    auto_launcher::verify_auto_start(settings);
    ASSERT_EQ(auto_launcher::is_auto_start_enabled(), choice) << "round " << round;
    ASSERT_EQ(settings.get_int("autostart", -1), choice ? 1 : 0) << "round " << round;
  }
}

TEST_F(StartRecordsTest, AChangedVersionIsReportedOnceAndRecorded) {
  struct row {
    char const* name;
    std::optional<std::string> stored;
    std::string running;
    bool reported;
  };
  for (auto const& r : std::vector<row>{
           {"first start", std::nullopt, "1.5.0.6261", true},
           {"empty record", "", "1.5.0.6261", true},
           {"update", "1.4.2.6100", "1.5.0.6261", true},
           {"downgrade", "1.6.0.7000", "1.5.0.6261", true},
           {"same", "1.5.0.6261", "1.5.0.6261", false},
           {"letter case only", "1.5.0.6261-RC", "1.5.0.6261-rc", false},
       }) {
    SCOPED_TRACE(r.name);
    recording_analytics reporter;
    auto store = defaults_store::shared();
    std::error_code ec;
    std::filesystem::remove(store.file(), ec);
    if (r.stored) {
      ASSERT_TRUE(store.set("CurrentVersion", *r.stored));
    }

    EXPECT_EQ(record_running_version(store, r.running), r.reported);
    auto const events = reporter.named("update");
    if (r.reported) {
      ASSERT_EQ(events.size(), 1u);
      std::string const mode(app_update_mode);
      EXPECT_EQ(events[0].body, nlohmann::json({{"from_version", r.stored.value_or("")},
                                                {"to_version", r.running},
                                                {"upgrade_mode", mode},
                                                {"action", mode + ".ok"}}));
      EXPECT_EQ(events[0].flags, 4103);
      EXPECT_EQ(defaults_store::shared().current_version(), r.running);
    } else {
      EXPECT_TRUE(events.empty());
      EXPECT_EQ(defaults_store::shared().current_version(), *r.stored);  // not rewritten
    }
    // The next start of the same version reports nothing.
    EXPECT_FALSE(record_running_version(store, r.running));
    EXPECT_EQ(reporter.named("update").size(), events.size());
    EXPECT_EQ(reporter.events().size(), events.size());
  }
}

TEST_F(StartRecordsTest, WithoutAReporterTheVersionIsStillRecorded) {
  auto store = defaults_store::shared();
  ASSERT_TRUE(store.set("CurrentVersion", "1.4.0.1"));
  EXPECT_TRUE(record_running_version(store, "1.5.0.2"));
  EXPECT_EQ(defaults_store::shared().current_version(), "1.5.0.2");
}

TEST_F(StartRecordsTest, TheFirstRunIsReportedAndTurnsTheLoginItemOn) {
  recording_analytics reporter;
  core_like_settings settings;
  record_first_run(settings);
  auto const events = reporter.named("first_run");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].body,
            nlohmann::json({{"action", analytics_version_tag() + ".vlweb.first_run"}}));
  EXPECT_EQ(events[0].flags, 4103);
  EXPECT_EQ(settings.stored("autostart"), 1);
  EXPECT_TRUE(auto_launcher::is_auto_start_enabled());
  EXPECT_FALSE(auto_launcher::verify_auto_start(settings));
}

}  // namespace
}  // namespace velmora::test
