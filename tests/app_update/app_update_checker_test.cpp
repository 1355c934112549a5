// The program's update checker: the development overrides, versions shown,
// and an install only once an update is ready.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shell/bundle_info.hpp"
#include "app/update/app_update_checker.hpp"
#include "core/base/version.hpp"
#include "core/paths/paths.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_env.hpp"

namespace velmora {
namespace {

// The tests build a checker through make(), which gives it two callbacks that only record: one
// keeps the delayed work, the other the log lines. Overrides are written to info.json before
// make(), because the tests expect the feed, the interval and the logged version to reflect the
// file as soon as the checker exists. Delayed work runs only when a test calls it by hand, so the
// install delay can be checked without waiting.
class app_update_checker_test : public test::sandbox_test {
 protected:
  // Overrides are reached through static functions of bundle_info and so outlive a checker.
  // Without this reset, a version such as 9.9.9 could leak into the next test of the same process.
  ~app_update_checker_test() override { bundle_info::clear_overrides(); }

  void write_overrides(std::string const& text) {
    test::write_text(app_support_folder_path() + "/info.json", text);
  }
  // Both callbacks capture this, so a checker must not be used after its fixture is gone. The
  // interval is in seconds; the default is one day.
  app_update_checker make(double interval = 86400) {
    return app_update_checker(
        "https://feed.example/appcast.xml", interval,
        [this](std::chrono::milliseconds d, std::function<void()> fn) {
          scheduled_.emplace_back(d, std::move(fn));
        },
        [this](std::string const& line) { log_.push_back(line); });
  }

  // Members are initialised in declaration order, and real_version reads build, so build has to
  // stay above it.
  std::string const build = std::to_string(version::build_number);
  std::string const real_version = std::string(version::text) + " (" + build + ")";
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> scheduled_;
  std::vector<std::string> log_;
};

TEST_F(app_update_checker_test, without_overrides_the_build_speaks_for_itself) {
  auto c = make();
  EXPECT_EQ(c.current_version(), real_version);
  EXPECT_EQ(c.current_build(), build);
  EXPECT_EQ(c.feed_url(), "https://feed.example/appcast.xml");
  // Calling back() on an empty vector is undefined, so the test stops here if nothing was logged.
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.back(), "official app version = " + std::string(version::text));
  EXPECT_EQ(bundle_info::bundle_version(), build);
}

TEST_F(app_update_checker_test, an_info_version_for_this_build_is_what_everyone_reads) {
  write_overrides(R"({"infoBuild": ")" + build +
                  R"(", "infoVersion": "9.9.9", "UpdateFeedURL": "http://127.0.0.1:9/f.xml",
                      "UpdateCheckInterval": 7200})");
  auto c = make();
  EXPECT_EQ(log_.back(), "official app version = 9.9.9");
  EXPECT_EQ(bundle_info::release_version(), "9.9.9");
  // With the override in force the bundle version reads "0000", while current_version() below
  // still names the real version and build.
  EXPECT_EQ(bundle_info::bundle_version(), "0000");
  EXPECT_EQ(c.current_version(), real_version);
  EXPECT_EQ(c.feed_url(), "http://127.0.0.1:9/f.xml");
  // 7200 seconds lies above the one-hour floor, so it comes through unchanged.
  EXPECT_EQ(c.effective_interval(), std::chrono::seconds(7200));
  EXPECT_NE(std::find(log_.begin(), log_.end(),
                      "🍕 overriding: UpdateFeedURL with http://127.0.0.1:9/f.xml"),
            log_.end());
}

TEST_F(app_update_checker_test, overrides_that_do_not_apply_change_nothing) {
  // Forty nested arrays are well-formed JSON, so this row can fail on its depth alone.
  std::string const deep = std::string(40, '[') + std::string(40, ']');
  struct row {
    std::string name;
    std::string file;
  } const rows[] = {
      {"another build", R"({"infoBuild": "1", "infoVersion": "9.9.9"})"},
      {"a build as a number", R"({"infoBuild": )" + build + R"(, "infoVersion": "9.9.9"})"},
      {"a version as a number", R"({"infoBuild": ")" + build + R"(", "infoVersion": 9})"},
      {"not JSON", "{infoBuild"},
      {"not an object", R"(["infoBuild"])"},
      {"too deep",
       R"({"infoBuild": ")" + build + R"(", "infoVersion": "9.9.9", "x": )" + deep + "}"},
      {"too large", R"({"infoBuild": ")" + build + R"(", "infoVersion": "9.9.9", "pad": ")" +
                        std::string(70 * 1024, 'x') + "\"}"},
      {"a feed and interval of other types",
       R"({"UpdateFeedURL": 5, "UpdateCheckInterval": "60"})"},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts from no overrides; otherwise values left by one row could hide or cause a
    // failure in the next.
    bundle_info::clear_overrides();
    write_overrides(r.file);
    auto c = make();
    EXPECT_EQ(bundle_info::release_version(), std::string(version::text));
    EXPECT_EQ(bundle_info::bundle_version(), build);
    EXPECT_EQ(c.feed_url(), "https://feed.example/appcast.xml");
    EXPECT_EQ(c.update_check_interval(), 86400);
  }
}

TEST_F(app_update_checker_test, the_interval_has_a_floor_and_a_default) {
  struct row {
    double given;
    std::chrono::seconds expected;
  } const rows[] = {
      {0, std::chrono::hours(24)},     {-1, std::chrono::hours(24)},
      {1, std::chrono::hours(1)},      {3600, std::chrono::hours(1)},
      {86400, std::chrono::hours(24)}, {std::nan(""), std::chrono::hours(24)},
  };
  // An interval of 1 second is raised to 3600, and 3600 itself stays. Zero, negative and NaN
  // intervals become a day; NaN needs its own row because every ordered comparison with it is
  // false.
  for (auto const& r : rows) EXPECT_EQ(make(r.given).effective_interval(), r.expected) << r.given;
}

struct recording_engine : app_update_engine {
  void start(std::string const& feed, std::chrono::seconds interval) override {
    started.emplace_back(feed, interval);
  }
  void install() override { ++installs; }
  std::vector<std::pair<std::string, std::chrono::seconds>> started;
  int installs = 0;
};

TEST_F(app_update_checker_test, an_update_is_installed_only_once_it_is_ready) {
  auto c = make();
  recording_engine engine;
  c.check_for_updates(&engine);
  ASSERT_EQ(engine.started.size(), 1u);
  EXPECT_EQ(engine.started[0].second, std::chrono::hours(24));

  // Nothing has been found yet, so the request is refused and leaves no delayed work behind.
  EXPECT_FALSE(c.install_update_if_available());
  EXPECT_TRUE(scheduled_.empty());

  std::vector<std::pair<std::string, std::string>> announced;
  c.set_version_handler(
      [&](std::string const& title, std::string const& v) { announced.emplace_back(title, v); });
  // Finding an update is not enough: the request after it still fails, and only on_extracted()
  // makes the update installable and announces it.
  c.on_update_found({"Velmora 1.6", "1.6", "6300"});
  EXPECT_FALSE(c.install_update_if_available());
  c.on_extracted({"Velmora 1.6", "1.6", "6300"});
  EXPECT_EQ(c.update_version(), "1.6 (6300)");
  ASSERT_EQ(announced.size(), 1u);
  // The same pair is joined in two ways: update_version() gives "1.6 (6300)", the handler receives
  // "1.6.6300".
  EXPECT_EQ(announced[0], std::make_pair(std::string("Velmora 1.6"), std::string("1.6.6300")));

  EXPECT_TRUE(c.install_update_if_available());
  ASSERT_EQ(scheduled_.size(), 1u);
  EXPECT_EQ(scheduled_[0].first, std::chrono::milliseconds(10));
  EXPECT_EQ(engine.installs, 0);  // not before the delay
  // The recorded function is what reaches the engine; calling it takes the place of the 10 ms
  // timer.
  scheduled_[0].second();
  EXPECT_EQ(engine.installs, 1);
}

TEST_F(app_update_checker_test, no_feed_means_no_check) {
  write_overrides(R"({"UpdateFeedURL": ""})");
  auto c = make();
  recording_engine engine;
  c.check_for_updates(&engine);
  EXPECT_TRUE(engine.started.empty());
}

}  // namespace
}  // namespace velmora
