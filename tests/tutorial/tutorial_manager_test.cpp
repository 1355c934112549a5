// The tutorial download against a loopback site serving four GIFs made by
// the test: the version check's cases, joining a running transfer set, a
// body over the cap, the thread the completion runs on, teardown mid-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>
#include <thread>

#include "app/tutorial/tutorial_manager.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "tests/tutorial/tutorial_fixture.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using tutorial::tutorial_manager;

// What lies in the image folder before the manager starts. The extra name in
// complete_with_ds_store is ignored, while the one in five_files counts and spoils the set.
enum class folder_state { none, complete, complete_with_ds_store, three_files, five_files };

// One launch: inputs first, expected results last. The table fills the fields by position, so a
// new field needs its place in every row.
struct version_case {
  char const* name;
  std::optional<std::string> plist_version;
  std::optional<std::string> stored;
  folder_state folder;
  bool url_with_slash = false;
  bool url_missing = false;
  bool error_page_for_3 = false;
  // Expected after the launch's check has settled:
  std::size_t requests;
  bool downloaded;
  std::optional<std::string> stored_after;
  bool old_files_kept;  // the files present before are untouched
};

// Lists the names directly inside a folder, sorted because directory order is unspecified. With
// the error code a missing folder gives an empty list instead of throwing, so absent and empty
// look the same.
std::vector<std::string> names_in(fs::path const& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto const& e : fs::directory_iterator(folder, ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TutorialManager, TheLaunchCheckFollowsTheVersionsAndTheFolder) {
  // Versions compare as numbers. A stored 2 against a build 3 empties a complete folder and
  // fetches four files; a stored 3 against a build 2 leaves the folder alone and keeps the 3. With
  // no stored version a complete folder is kept and nothing is written.
  std::vector<version_case> const cases = {
      {"first launch: nothing stored, no folder", "1", std::nullopt, folder_state::none, false,
       false, false, 4, true, "1", false},
      {"newer build version empties a complete folder", "3", "2", folder_state::complete, false,
       false, false, 4, true, "3", false},
      {"same version: complete folder used", "2", "2", folder_state::complete, false, false, false,
       0, true, "2", true},
      {"older build version: complete folder used", "2", "3", folder_state::complete, false, false,
       false, 0, true, "3", true},
      {"version text abc counts as 0", "abc", "1", folder_state::complete, false, false, false, 0,
       true, "1", true},
      {"stored version missing, folder complete: kept, preference stays missing", "5", std::nullopt,
       folder_state::complete, false, false, false, 0, true, std::nullopt, true},
      {".DS_Store is not counted", "2", "2", folder_state::complete_with_ds_store, false, false,
       false, 0, true, "2", true},
      {"three files: all four fetched again", "2", "2", folder_state::three_files, false, false,
       false, 4, true, "2", false},
      {"an extra file: fetched every time, never complete", "2", "2", folder_state::five_files,
       false, false, false, 4, false, "2", false},
      {"an error page stored as a picture counts", "1", std::nullopt, folder_state::none, false,
       false, true, 4, true, "1", false},
      {"tutorialURL ending in / gets one slash per file", "1", std::nullopt, folder_state::none,
       true, false, false, 4, true, "1", false},
      {"tutorialURL missing: nothing fetched", "1", std::nullopt, folder_state::none, false, true,
       false, 0, false, std::nullopt, false},
      {"tutorialVersion missing: fetched, preference untouched", std::nullopt, "7",
       folder_state::none, false, false, false, 4, true, "7", false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own folder, server and preference, so request counts start at zero and
    // nothing carries over.
    temp_dir dir;
    tutorial_site site;
    // Registering the path again replaces the picture the site set up. The 404 body is stored like
    // any other, which the content check on 3.gif below confirms.
    if (c.error_page_for_3)
      site.server.on("/t/3.gif", http_reply::text(404, "<html>Not Found</html>", "text/html"));
    fs::path const folder = dir.path() / "Tutorial";
    fs::path const images = folder / "vlWebTutorial";
    switch (c.folder) {
      case folder_state::none: break;
      case folder_state::complete:
        fill_images(images, {"1.gif", "2.gif", "3.gif", "4.gif"}, "old");
        break;
      case folder_state::complete_with_ds_store:
        fill_images(images, {"1.gif", "2.gif", "3.gif", "4.gif", ".ds_STORE"}, "old");
        break;
      case folder_state::three_files:
        fill_images(images, {"1.gif", "2.gif", "3.gif"}, "old");
        break;
      case folder_state::five_files:
        fill_images(images, {"1.gif", "2.gif", "3.gif", "4.gif", "notes.txt"}, "old");
        break;
    }
    auto stored = std::make_shared<stored_preference>();
    stored->value = c.stored;
    main_loop loop;
    std::optional<std::string> url;
    // The slash is added here because base() has none; both forms must lead to the same four
    // targets below.
    if (!c.url_missing) url = c.url_with_slash ? site.base() + "/" : site.base();
    tutorial_manager manager(options_for(folder, url, c.plist_version, stored, loop));
    // The check starts in the constructor, so the loop is pumped until any transfer has ended; the
    // row's expectations hold only from then on.
    ASSERT_TRUE(pump_until(
        loop, [&] { return !manager.transferring(); }, 60s));

    EXPECT_EQ(site.server.request_count(), c.requests);
    EXPECT_EQ(manager.is_downloaded(), c.downloaded);
    EXPECT_EQ(stored->value, c.stored_after);
    // Transfers may reach the server in any order, so the targets are compared as a set; together
    // with a count of four this also rules out a repeat.
    std::set<std::string> targets;
    for (auto const& r : site.server.requests()) targets.insert(r.target);
    if (c.requests == 4) {
      EXPECT_EQ(targets, (std::set<std::string>{"/t/1.gif", "/t/2.gif", "/t/3.gif", "/t/4.gif"}));
    }
    // Seeded files hold "old", so the content tells a kept file from a fetched one.
    if (c.old_files_kept) {
      EXPECT_EQ(read_text(images / "1.gif"), "old");
    } else if (c.requests == 4) {
      EXPECT_EQ(read_text(images / "1.gif"), site.gif[0]);
      EXPECT_EQ(read_text(images / "3.gif"),
                c.error_page_for_3 ? "<html>Not Found</html>" : site.gif[2]);
    }
    // No temporary file is left beside the image folder.
    EXPECT_EQ(names_in(folder), c.url_missing ? std::vector<std::string>{}
                                              : std::vector<std::string>{"vlWebTutorial"});

    // A later call on a complete folder answers at once with the four paths
    // in order; otherwise it fetches again and reports nothing.
    std::optional<std::optional<std::vector<std::string>>> answer;
    // The outer optional tells whether the completion has run, the inner one what it reported.
    manager.download_tutorial([&](auto paths) { answer = std::move(paths); });
    if (c.downloaded && c.folder != folder_state::five_files) {
      ASSERT_TRUE(answer.has_value());
      ASSERT_TRUE(answer->has_value());
      std::vector<std::string> expected;
      for (auto n : tutorial::image_names) expected.push_back((images / n).string());
      EXPECT_EQ(**answer, expected);  // ".DS_Store" in any case is left out
    } else if (c.url_missing) {
      ASSERT_TRUE(answer.has_value());
      EXPECT_FALSE(answer->has_value());
    } else {
      // Only the five-file row comes here: the extra file still spoils the set after the fetch, so
      // the answer is empty and the request count goes from 4 to 8.
      EXPECT_FALSE(answer.has_value());  // later, from the main loop
      ASSERT_TRUE(pump_until(
          loop, [&] { return answer.has_value(); }, 60s));
      EXPECT_FALSE(answer->has_value());
      EXPECT_EQ(site.server.request_count(), c.requests + 4);
    }
  }
}

TEST(TutorialManager, ACallDuringATransferJoinsItAndEveryCompletionRunsOnceOnTheMainThread) {
  temp_dir dir;
  tutorial_site site;
  // The first picture waits until the test lets it go.
  reply_gate gate;
  // Holding this reply keeps the set unfinished while the two calls join. The gate is declared
  // after the site and so is destroyed before it, which opens the gate even if an assertion ends
  // the test early.
  gate.hold(site.server, "/t/1.gif", site.gif[0]);
  auto stored = std::make_shared<stored_preference>();
  main_loop loop;
  tutorial_manager manager(options_for(dir.path() / "Tutorial", site.base(), "4", stored, loop));
  ASSERT_TRUE(manager.transferring());
  // All four requests arrive while the first reply is held, so the transfers do not wait for one
  // another.
  ASSERT_TRUE(site.server.wait_for_requests(4, 30s));

  auto const main_thread = std::this_thread::get_id();
  // What one completion saw. returned_first copies the outer flag at that moment: true if the call
  // had already returned, false if the completion ran inside it.
  struct call {
    int runs = 0;
    bool returned_first = false;
    std::thread::id thread;
    std::optional<std::vector<std::string>> paths;
  };
  call a, b;
  bool returned = false;
  auto record = [&](call& c) {
    return [&c, &returned](std::optional<std::vector<std::string>> paths) {
      ++c.runs;
      c.returned_first = returned;
      c.thread = std::this_thread::get_id();
      c.paths = std::move(paths);
    };
  };
  manager.download_tutorial(record(a));
  manager.download_tutorial(record(b));
  returned = true;
  // Nothing may have run yet, since these completions go through the loop and it has not been
  // pumped.
  EXPECT_EQ(a.runs + b.runs, 0);
  gate.release();
  ASSERT_TRUE(pump_until(
      loop, [&] { return a.runs == 1 && b.runs == 1; }, 60s));
  // One more pass gives a repeated completion the chance to show up before the count is checked.
  loop.run_for(0ms);
  for (call const* c : {&a, &b}) {
    EXPECT_EQ(c->runs, 1);
    EXPECT_TRUE(c->returned_first);
    EXPECT_EQ(c->thread, main_thread);
    ASSERT_TRUE(c->paths.has_value());
    EXPECT_EQ(c->paths->size(), 4u);
  }
  EXPECT_EQ(site.server.request_count(), 4u);  // one set for the three calls
  EXPECT_TRUE(manager.is_downloaded());
  EXPECT_EQ(stored->value, "4");
  EXPECT_EQ(stored->writes, 1);

  // With the set on disk the completion runs inside the call.
  call c;
  returned = false;
  manager.download_tutorial(record(c));
  EXPECT_EQ(c.runs, 1);
  EXPECT_FALSE(c.returned_first);
  EXPECT_EQ(c.thread, main_thread);
}

TEST(TutorialManager, ABodyOverTheCapFailsWithoutLeavingAFile) {
  temp_dir dir;
  tutorial_site site;
  site.server.on("/t/2.gif", http_reply::huge(64 * 1024));
  fs::path const folder = dir.path() / "Tutorial";
  fs::path const images = folder / "vlWebTutorial";
  // An older 2.gif goes before its transfer, so a failure leaves none.
  fill_images(images, {"1.gif", "2.gif", "3.gif"}, "old");
  auto stored = std::make_shared<stored_preference>();
  // The versions are equal, so it is the missing fourth file and not the version that starts the
  // fetch.
  stored->value = "1";
  main_loop loop;
  auto options = options_for(folder, site.base(), "1", stored, loop);
  // The cap is 16384 bytes: the site's pictures, 9828 bytes each, pass, while the 65536-byte body
  // for 2.gif does not.
  options.transfer.max_size = 16 * 1024;
  tutorial_manager manager(std::move(options));
  ASSERT_TRUE(pump_until(
      loop, [&] { return !manager.transferring(); }, 60s));
  EXPECT_EQ(names_in(images), (std::vector<std::string>{"1.gif", "3.gif", "4.gif"}));
  EXPECT_EQ(read_text(images / "4.gif"), site.gif[3]);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"vlWebTutorial"});  // no partial file
  EXPECT_FALSE(manager.is_downloaded());
  // Three of the four files are no complete set, so its version must not be recorded.
  EXPECT_EQ(stored->writes, 0);
}

TEST(TutorialManager, DestroyedDuringATransferItCancelsAndAnswersNothingOnce) {
  temp_dir dir;
  tutorial_site site;
  // A stalled reply keeps the set from finishing, so the manager is destroyed in the middle of it.
  site.server.on("/t/4.gif", http_reply::stalled());
  auto stored = std::make_shared<stored_preference>();
  main_loop loop;
  int runs = 0;
  // Starts with a value, so that an empty result proves the completion ran and delivered nothing.
  std::optional<std::vector<std::string>> paths{std::vector<std::string>{"unset"}};
  {
    tutorial_manager manager(options_for(dir.path() / "Tutorial", site.base(), "1", stored, loop));
    ASSERT_TRUE(site.server.wait_for_requests(4, 30s));
    manager.download_tutorial([&](auto p) {
      ++runs;
      paths = std::move(p);
    });
  }
  // The count is one before the loop has run at all: the destructor itself calls the waiting
  // completion.
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(paths.has_value());
  loop.run_for(0ms);  // nothing left to run for the manager that is gone
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(stored->writes, 0);
  EXPECT_FALSE(fs::exists(dir.path() / "Tutorial" / "vlWebTutorial" / "4.gif"));
}

TEST(TutorialManager, TheSharedInstanceIsMadeOnceAndItsFirstAccessStartsTheCheck) {
  // Process-wide, like the instance itself.
  static temp_dir dir;
  static tutorial_site site;
  static main_loop loop;
  // This may be local, since the options share ownership of it; the folder, site and loop are
  // static because the instance lives past this test.
  auto stored = std::make_shared<stored_preference>();
  int made = 0;
  // Captures locals by reference, so it must not be called after this test; made counts how often
  // shared() asks for options.
  auto make = [&] {
    ++made;
    return options_for(dir.path() / "Tutorial", site.base(), "2", stored, loop);
  };
  tutorial_manager& first = tutorial_manager::shared(make);
  EXPECT_TRUE(first.transferring());  // the check ran inside the first access
  tutorial_manager& again = tutorial_manager::shared(make);
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(made, 1);
  ASSERT_TRUE(pump_until(
      loop, [&] { return !first.transferring(); }, 60s));
  EXPECT_TRUE(first.is_downloaded());
  EXPECT_EQ(stored->value, "2");
}

TEST(TutorialManager, TheFolderFollowsTheDataHomeTheDisplayNameAndTheFlavour) {
  temp_dir dir;
  char const* const old = std::getenv("XDG_DATA_HOME");
  // Copied because a later setenv may invalidate the pointer getenv returned.
  std::optional<std::string> const saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_DATA_HOME", dir.str().c_str(), 1);
  main_loop loop;
  auto const location = tutorial::default_options(loop).location();
  // Restored before the assertions, since a failed ASSERT returns and would leave the changed
  // variable to later tests.
  if (saved)
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(location.has_value());
  EXPECT_EQ(*location, dir.path() / "Velmora" / "Tutorial");

  for (bool kv : {false, true}) {
    auto stored = std::make_shared<stored_preference>();
    // No address is given, so building the manager fetches nothing and only the folder's name
    // differs between the two passes.
    auto o = options_for(dir.path() / "T", std::nullopt, std::nullopt, stored, loop);
    o.kv_web = kv;
    tutorial_manager manager(std::move(o));
    EXPECT_EQ(manager.image_folder(), dir.path() / "T" / (kv ? "kvWebTutorial" : "vlWebTutorial"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "T"));  // made on first use
  }
}

TEST(TutorialManager, VersionTextsAndFileAddresses) {
  // The whole text must be one signed decimal number that fits 64 bits, otherwise the value is 0:
  // "1.5", " 4" and the long run of nines all give 0. The smallest value must still parse,
  // although its magnitude has no positive counterpart in the type, so reading the digits first
  // and negating afterwards would not do.
  struct number_case {
    char const* text;
    std::int64_t value;
  } const numbers[] = {{"3", 3},
                       {"+7", 7},
                       {"-2", -2},
                       {"", 0},
                       {"abc", 0},
                       {"1.5", 0},
                       {" 4", 0},
                       {"4 ", 0},
                       {"+", 0},
                       {"0012", 12},
                       {"99999999999999999999", 0},
                       {"-9223372036854775808", INT64_MIN}};
  for (auto const& n : numbers) EXPECT_EQ(tutorial::version_number(n.text), n.value) << n.text;

  // The name goes after the path and before the query, with exactly one slash between: /a/b?x=1
  // becomes /a/b/1.gif?x=1. The ftp address and the text that is no address give no result.
  struct url_case {
    char const* base;
    std::optional<std::string> url;
  } const urls[] = {{"https://cdn.example/tut", "https://cdn.example/tut/1.gif"},
                    {"https://cdn.example/tut/", "https://cdn.example/tut/1.gif"},
                    {"https://cdn.example", "https://cdn.example/1.gif"},
                    {"http://127.0.0.1:8080/a/b?x=1", "http://127.0.0.1:8080/a/b/1.gif?x=1"},
                    {"ftp://cdn.example/tut", std::nullopt},
                    {"not a url", std::nullopt}};
  for (auto const& u : urls) EXPECT_EQ(tutorial::file_url(u.base, "1.gif"), u.url) << u.base;
}

}  // namespace
}  // namespace velmora::test
