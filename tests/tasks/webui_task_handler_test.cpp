// The task handler over real stores and a recording platform: what each task
// hands the platform, the refusals of the notify checks, the removal
// analytics and the statistics export.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/alerts/alert_dispatcher.hpp"
#include "core/paths/fnv1a.hpp"
#include "core/paths/localisation.hpp"
#include "core/paths/paths.hpp"
#include "core/resume/save_resume.hpp"
#include "core/settings/save_settings.hpp"
#include "core/store/general_store.hpp"
#include "libtorrent-webui/src/tasks/webui_task_handler.hpp"
#include "telemetry/analytics/analytics_reporter.hpp"
#include "telemetry/stats/tevra_stats_calculator.hpp"
#include "tests/support/core_harness.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_session.hpp"
#include "tests/support/test_env.hpp"

namespace velmora::test {
namespace {

// The recording platform, plus what the other tasks hand it and scripted
// answers.
class task_platform : public recording_platform {
 public:
  // What the next notify does: post records the call and passes it on, refuse returns false, and
  // the throw modes raise an exception whose text the handler may put into its error.
  enum class notify_mode { post, refuse, throw_invalid, throw_range, throw_other };

  // A refusing or throwing mode leaves before anything is recorded, so the tests can tell a
  // refused call from a posted one by the unchanged lists.
  bool notify(int level, std::string const& title, std::string const& message, int code,
              std::string const& subject, std::string const& category,
              std::string const& label) override {
    switch (mode) {
      case notify_mode::refuse: return false;
      case notify_mode::throw_invalid: throw std::invalid_argument("bad title");
      case notify_mode::throw_range: throw std::out_of_range("too long");
      case notify_mode::throw_other: throw std::runtime_error("no display");
      case notify_mode::post: break;
    }
    {
      // The lock ends with this block, so the base class's notify does not run while mutex_ is
      // held.
      std::lock_guard lock(mutex_);
      categories_.push_back({category, label});
    }
    return recording_platform::notify(level, title, message, code, subject, category, label);
  }
  bool is_default_handler(std::shared_ptr<spdlog::logger> log) override {
    // The logger's name is kept so that a test can see which log the handler passes on; a null
    // logger is noted instead of being dereferenced.
    loggers.push_back(log ? log->name() : "<null>");
    return registered;
  }
  bool make_default_handler(std::shared_ptr<spdlog::logger> log) override {
    loggers.push_back(log ? log->name() : "<null>");
    // Takes over the outcome, so a failed registration also clears an earlier successful one.
    registered = registration_works;
    return registration_works;
  }
  void restart_for_update() override { ++restarts; }
  std::string pick_path(fs_picker_descriptor d) override {
    picked.push_back(d);
    // Type 2 is answered with a path and other types with an empty string, which lets a test see
    // both results come back through the handler.
    return d.type == 2 ? "/home/u/new.torrent" : "";
  }
  std::vector<browser_record> list_directory(std::string const& path, bool folders,
                                             bool files) override {
    // The flags are added as words: "/srv/media" with folders only is recorded as "/srv/media
    // folders".
    listed.push_back(path + (folders ? " folders" : "") + (files ? " files" : ""));
    // The same two entries come back whatever the flags are; the request itself is checked through
    // listed.
    return {{{"name", "a"}, {"is_dir", "true"}}, {{"name", "b.mkv"}, {"is_dir", "false"}}};
  }
  std::vector<browser_record> list_volumes() override {
    return {{{"path", "/"}, {"writable", "false"}}};
  }

  std::vector<std::pair<std::string, std::string>> categories() const {
    std::lock_guard lock(mutex_);
    return categories_;
  }

  notify_mode mode = notify_mode::post;
  bool registered = false;
  bool registration_works = true;
  int restarts = 0;
  std::vector<std::string> loggers;
  std::vector<fs_picker_descriptor> picked;
  std::vector<std::string> listed;

 private:
  mutable std::mutex mutex_;  // guards categories_
  std::vector<std::pair<std::string, std::string>> categories_;
};

// Records every event instead of sending it.
class recording_reporter : public analytics_reporter {
 public:
  struct event {
    std::string name;
    nlohmann::json body;
    int flags;
  };
  void report_event(std::string const& name, nlohmann::json const& body, int flags) override {
    std::lock_guard lock(mutex_);
    events_.push_back({name, body, flags});
  }
  // Returns a copy made under the lock, so the caller can read it while further events arrive.
  std::vector<event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;  // guards events_
  std::vector<event> events_;
};

// Installs a reporter as the process-wide one for the test's length.
class scoped_reporter {
 public:
  // The previous instance is fetched in the initialiser, before the body replaces it; the
  // destructor puts it back. A null r leaves the process without a reporter for the scope.
  explicit scoped_reporter(analytics_reporter* r) : saved_(analytics_reporter::instance()) {
    analytics_reporter::set_instance(r);
  }
  ~scoped_reporter() { analytics_reporter::set_instance(saved_); }

 private:
  std::shared_ptr<analytics_reporter> saved_;
};

// Builds the handler over a loopback session, with a separate captured log for the stores and for
// each of the handler's three loggers. Members are initialised in the order they are declared, and
// that order carries the dependencies between them.
class task_handler_test : public sandbox_test {
 protected:
  task_handler_test()
      : data_ready_(std::filesystem::create_directories(cfg().data_folder)),
        ses_(make_loopback_session()),
        dispatcher_(*ses_),
        settings_(*ses_, settings_file_path()),
        store_(nullptr, store_log_.logger(), store_file_path()),
        resume_(*ses_, resume_log_.logger(), resume_file_path(), dispatcher_),
        stats_(std::make_shared<tevra_stats_calculator>(settings_, 44046453u)),
        handler_(&platform_, store_, resume_, stats_, notification_log_.logger(),
                 registration_log_.logger(), stats_log_.logger()) {}

  // The language outlives the handler, so it is reset here even when a test stops early at a
  // failed assertion; the next test starts with untranslated texts.
  ~task_handler_test() override { set_language(""); }

  // Declared first because its initialiser creates the data folder before the stores below are
  // given their file paths. The value itself is not used: create_directories also returns false
  // when the folder is already there.
  bool data_ready_;
  log_capture store_log_{"general-store"};
  log_capture resume_log_{"save-resume"};
  log_capture notification_log_{"notification_handler"};
  log_capture registration_log_{"registration"};
  log_capture stats_log_{"stats-gen"};
  task_platform platform_;
  // Must stay above the dispatcher, the settings and the resume store, which are built from this
  // session and are destroyed before it.
  std::unique_ptr<lt::session> ses_;
  alert_dispatcher dispatcher_;
  velmora::save_settings settings_;
  general_store store_;
  velmora::save_resume resume_;
  std::shared_ptr<tevra_stats_calculator> stats_;
  // Last, so that everything it is given exists before it and is still alive while it is
  // destroyed.
  webui_task_handler handler_;
};

TEST_F(task_handler_test, notify_checks_level_and_code) {
  std::string const range = "' for code parameter - valid values are 0 to 14, inclusive";
  struct row {
    char const* level;
    char const* code;
    bool posted;
    std::string error;
    // Compared only for posted rows; refused rows leave both values at -1.
    int platform_level = -1;
    int platform_code = -1;
  };
  // The letters i, w and e become the platform levels 2, 1 and 0. The code is read as std::stoi
  // does it: leading blanks and a plus sign are skipped and reading stops at the first other
  // character, so "7x" gives 7. "99999999999" does not fit an int and fails in stoi, while
  // "-2147483648" just fits and is refused by the range check instead. 0 and 14 are the accepted
  // ends, -1 and 15 their refused neighbours.
  std::vector<row> const rows = {
      {"i", "0", true, "", 2, 0},
      {"w", "3", true, "", 1, 3},
      {"e", "14", true, "", 0, 14},
      {"i", "7x", true, "", 2, 7},
      {"i", "  +5", true, "", 2, 5},
      {"x", "1", false, "Can't use 'x' as value for level parameter"},
      {"I", "1", false, "Can't use 'I' as value for level parameter"},
      {"", "1", false, "Can't use '' as value for level parameter"},
      {"info", "1", false, "Can't use 'info' as value for level parameter"},
      // The level is looked at before the code.
      {"x", "abc", false, "Can't use 'x' as value for level parameter"},
      {"i", "abc", false, "Can't use value 'abc' for code parameter - stoi"},
      {"i", "", false, "Can't use value '' for code parameter - stoi"},
      {"i", "99999999999", false, "Can't use value '99999999999' for code parameter - stoi"},
      {"i", "15", false, "Can't use out-of-range value '15" + range},
      {"i", "-1", false, "Can't use out-of-range value '-1" + range},
      {"i", "-2147483648", false, "Can't use out-of-range value '-2147483648" + range},
  };
  // Counts the posts so far, as the platform keeps its list across the rows; a refused row must
  // leave the size where it was.
  std::size_t expected_posts = 0;
  for (auto const& r : rows) {
    SCOPED_TRACE(std::string(r.level) + " / " + r.code);
    std::string error;
    bool const ok = handler_.post_notification(r.level, "Title", "Message", r.code, "ab12", "cat",
                                               "label", error);
    EXPECT_EQ(ok, r.posted);
    EXPECT_EQ(error, r.error);
    auto const sent = platform_.notifications();
    if (r.posted) {
      ++expected_posts;
      ASSERT_EQ(sent.size(), expected_posts);
      EXPECT_EQ(sent.back().level, r.platform_level);
      EXPECT_EQ(sent.back().code, r.platform_code);
      EXPECT_EQ(sent.back().title, "Title");
      EXPECT_EQ(sent.back().message, "Message");
      EXPECT_EQ(sent.back().subject, "ab12");
      EXPECT_EQ(platform_.categories().back(),
                (std::pair<std::string, std::string>{"cat", "label"}));
    } else {
      EXPECT_EQ(sent.size(), expected_posts);
    }
  }
  // The log line holds the code as it was passed, "7x" and not 7, and so matches just one row.
  EXPECT_EQ(notification_log_.count_containing(
                "debug level i title Title message Message code 7x torrent_hash ab12 category "
                "cat label_name label"),
            1);
}

// Level "w" and code "4" pass the handler's own checks, so the errors here come from the
// platform's answer alone.
TEST_F(task_handler_test, notify_reports_what_the_platform_refuses) {
  using mode = task_platform::notify_mode;
  struct row {
    mode m;
    std::string error;
  };
  // An invalid_argument or out_of_range from the platform ends in the same message as a code that
  // stoi cannot read, with the exception's text after the dash.
  std::vector<row> const rows = {
      {mode::refuse, "Can't post notification"},
      {mode::throw_invalid, "Can't use value '4' for code parameter - bad title"},
      {mode::throw_range, "Can't use value '4' for code parameter - too long"},
  };
  for (auto const& r : rows) {
    platform_.mode = r.m;
    std::string error;
    EXPECT_FALSE(handler_.post_notification("w", "T", "M", "4", "", "", "", error));
    EXPECT_EQ(error, r.error);
  }
  // Other exception types are not turned into an error text but reach the caller.
  platform_.mode = mode::throw_other;
  std::string error;
  EXPECT_THROW(handler_.post_notification("w", "T", "M", "4", "", "", "", error),
               std::runtime_error);
  EXPECT_TRUE(platform_.notifications().empty());
}

TEST_F(task_handler_test, failed_add_notification_in_the_interface_language) {
  // Writes a language file with one line per text: the hash of the English text as its identifier,
  // a space, then the translation. The hashed strings must match the handler's English texts
  // exactly, or the lookup finds nothing.
  auto write_language = [&](std::string const& name, std::string const& title,
                            std::string const& message) {
    std::filesystem::create_directories(join_path(resource_folder_path(), "localization"));
    std::ofstream f(join_path(resource_folder_path(), "localization/" + name + ".lang"));
    f << fnv1a_hex("Torrent Add Failed") << " " << title << "\n"
      << fnv1a_hex("Error {}") << " " << message << "\n";
  };
  write_language("de", "Torrent nicht hinzugefügt", "Fehler {} beim Hinzufügen");
  write_language("zz", "Kaputt", "Fehler {");  // a placeholder that does not format

  struct row {
    char const* language;
    char const* title;
    char const* message;
  };
  // With no language the English texts are used. With "zz" the title is still translated, but the
  // message falls back to the English pattern because its own cannot be formatted; the number 5
  // shows up in all three.
  std::vector<row> const rows = {
      {"", "Torrent Add Failed", "Error 5"},
      {"de", "Torrent nicht hinzugefügt", "Fehler 5 beim Hinzufügen"},
      {"zz", "Kaputt", "Error 5"},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.language);
    set_language(r.language);
    handler_.notify_add_torrent_error(5);
    // The list grows with each row, so the last entry is the one this row caused.
    auto const sent = platform_.notifications();
    ASSERT_FALSE(sent.empty());
    auto const& n = sent.back();
    // The translation keeps whatever separates it from its identifier.
    EXPECT_EQ(n.title.substr(n.title.find_first_not_of(' ')), r.title);
    EXPECT_EQ(n.message.substr(n.message.find_first_not_of(' ')), r.message);
    // Level 0 is what the letter "e" stands for in post_notification. The notification's code is 9
    // whatever the error is; the error number 5 appears only in the message.
    EXPECT_EQ(n.level, 0);
    EXPECT_EQ(n.code, 9);
    EXPECT_EQ(n.subject, "");
    EXPECT_EQ(platform_.categories().back(), (std::pair<std::string, std::string>{"", ""}));
  }
  EXPECT_EQ(notification_log_.count_containing("debug add torrent error code 5"), 3);
}

TEST_F(task_handler_test, platform_tasks_are_forwarded) {
  EXPECT_FALSE(handler_.is_default_handler());
  EXPECT_TRUE(handler_.make_default_handler());
  EXPECT_TRUE(handler_.is_default_handler());
  // From here the platform refuses, and the handler has to return that refusal and not the earlier
  // success.
  platform_.registration_works = false;
  EXPECT_FALSE(handler_.make_default_handler());
  // Two queries and two registrations make four calls, all with the registration log.
  EXPECT_EQ(platform_.loggers, std::vector<std::string>(4, "registration"));

  handler_.restart_for_update();
  EXPECT_EQ(platform_.restarts, 1);

  fs_picker_descriptor save{2, {{"Torrent files", "torrent"}, {"Magnets", "magnet"}}};
  EXPECT_EQ(handler_.pick_path(save), "/home/u/new.torrent");
  EXPECT_EQ(handler_.pick_path(fs_picker_descriptor{1, {}}), "");
  ASSERT_EQ(platform_.picked.size(), 2u);
  EXPECT_EQ(platform_.picked[0].type, 2);
  EXPECT_EQ(platform_.picked[0].file_types, save.file_types);
  EXPECT_EQ(platform_.picked[1].type, 1);

  auto const entries = handler_.list_directory("/srv/media", true, false);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].at("name"), "b.mkv");
  handler_.list_directory("/", false, true);
  // The two calls use opposite flags, so swapped arguments would show up here.
  EXPECT_EQ(platform_.listed, (std::vector<std::string>{"/srv/media folders", "/ files"}));
  auto const volumes = handler_.list_volumes();
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].at("writable"), "false");
}

TEST_F(task_handler_test, removal_reports_its_seeding_period) {
  recording_reporter reporter;
  scoped_reporter installed(&reporter);

  // One torrent with an hour of finished time and one with none: both must be reported, the second
  // with a period of 0 and not left out.
  lt::torrent_status finished;
  finished.finished_duration = std::chrono::seconds(3600);
  finished.is_seeding = true;
  lt::torrent_status fresh;
  fresh.finished_duration = std::chrono::seconds(0);
  handler_.on_torrent_removed(finished);
  handler_.on_torrent_removed(fresh);

  auto const events = reporter.events();
  ASSERT_EQ(events.size(), 2u);
  nlohmann::json const expected = {
      {"action", analytics_version_tag() + ".webui_task_handler.torrent_removal"},
      {"seeding_period", 3600}};
  EXPECT_EQ(events[0].name, "torrent_removal");
  EXPECT_EQ(events[0].body, expected) << events[0].body.dump();
  // Checked apart from the comparison above, because nlohmann::json treats 3600 and 3600.0 as
  // equal.
  EXPECT_TRUE(events[0].body["seeding_period"].is_number_integer());
  EXPECT_EQ(events[0].flags, 4103);
  EXPECT_EQ(events[1].body["seeding_period"], 0);
  // rfind with position 0 looks only at the start, so a result of 0 means that the action begins
  // with "v3.".
  EXPECT_EQ(events[0].body["action"].get<std::string>().rfind("v3.", 0), 0u);
}

// With no reporter installed a removal must go through without an exception.
TEST_F(task_handler_test, removal_without_a_reporter_is_quiet) {
  scoped_reporter none(nullptr);
  lt::torrent_status st;
  st.finished_duration = std::chrono::seconds(10);
  EXPECT_NO_THROW(handler_.on_torrent_removed(st));
}

TEST_F(task_handler_test, statistics_wait_for_the_stored_torrents) {
  int state = -1, pending = -1;
  resume_.loading_status(state, pending);
  // Nothing has called load_all yet, and the first half of the test depends on that state.
  ASSERT_NE(state, velmora::save_resume::loaded);

  // What the list reply hands over: an empty object under "stats".
  nlohmann::json reply = {{"build", 1}, {"stats", nlohmann::json::object()}};
  handler_.export_stats(reply["stats"]);
  // The object must stay an empty object; a null would change the reply's text, which the next
  // line pins down.
  EXPECT_EQ(reply["stats"], nlohmann::json::object());
  EXPECT_EQ(reply.dump(), R"({"build":1,"stats":{}})");
  EXPECT_EQ(stats_log_.count_containing("debug No stats export - torrents not loaded, 0 pending"),
            1);

  // An empty resume store is loaded at once.
  lt::add_torrent_params defaults;
  defaults.save_path = cfg().downloads_folder;
  resume_.load_all(defaults);
  // Asked again without waiting: load_all has finished with the empty store by the time it
  // returns.
  resume_.loading_status(state, pending);
  ASSERT_EQ(state, velmora::save_resume::loaded);
  handler_.export_stats(reply["stats"]);
  nlohmann::json expected;
  // The expected value comes from the same calculator, so this checks that the handler passes its
  // export on unchanged, not the figures themselves.
  stats_->export_stats(expected);
  EXPECT_EQ(reply["stats"], expected);
  EXPECT_FALSE(reply["stats"].empty());
  // Still one, from the first call: the successful export adds no such line.
  EXPECT_EQ(stats_log_.count_containing("No stats export"), 1);
}

}  // namespace
}  // namespace velmora::test
