// The program's update engine against a loopback HTTPS feed: a signed newer
// release is found, verified, announced and installed on request; anything
// unsigned, tampered or for another version never gets that far.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/shell/bundle_info.hpp"
#include "app/update/app_update_checker.hpp"
#include "app/update/app_updater.hpp"
#include "core/base/main_loop.hpp"
#include "core/base/version.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/update_packages.hpp"
#include "tests/support/wait.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback server offers a feed and a zipped release, and check_once() runs a checker and an
// updater against them on one main loop. Log lines tell it when the check has ended, and what
// happened is returned in a run. The program folder lies in the sandbox, so the tests can read on
// disk whether it was replaced. A test therefore calls serve_release(), or sets the server's
// replies itself, before check_once().
std::string feed_with(std::string const& url, std::string const& version,
                      std::string const& display) {
  // The feed holds a second item with version "1" and the same package address, so the updater has
  // to choose by version.
  return R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:u="https://www.velmora.net/xml-namespaces/update">
 <channel><title>Velmora</title>
  <item><title>Velmora )" +
         display + R"(</title>
   <enclosure url=")" +
         url + R"(" u:version=")" + version + R"(" u:shortVersionString=")" + display +
         R"(" length="1" type="application/octet-stream"/>
  </item>
  <item><title>Old</title>
   <enclosure url=")" +
         url + R"(" u:version="1" u:shortVersionString="0.1"/>
  </item>
 </channel>
</rss>)";
}

class app_updater_test : public test::sandbox_test {
 protected:
  // Lays out an installed program with known contents; the tests later read "old program" to see
  // whether the folder was touched.
  app_updater_test() {
    program_ = sandbox().sub("opt-like/velmora-app", true);
    test::write_text(program_ + "/velmora", "old program\n");
    test::write_text(program_ + "/resources/webui.zip", "old");
  }
  ~app_updater_test() override { bundle_info::clear_overrides(); }

  // A release folder signed for `version` (by `key`, or unsigned), zipped
  // and served at /pkg.zip; the feed at /appcast.xml offers it.
  void serve_release(std::string const& version, test::signing_key const* key,
                     std::string const& feed_version = "") {
    // The counter gives each release a folder and zip of its own, so files of an earlier call
    // cannot end up in a later package. The served paths stay the same, so the latest call decides
    // what is offered.
    auto const release = sandbox().sub("release-" + std::to_string(++releases_), true);
    test::write_text(release + "/velmora", "new program " + version + "\n");
    ::chmod((release + "/velmora").c_str(), 0755);
    test::write_text(release + "/resources/webui.zip", "new");
    // Signing follows the last write to the folder and precedes zipping, so the package holds the
    // files as they were signed.
    if (key != nullptr) test::sign_folder(release, version, *key);
    auto const zip = sandbox().str() + "/pkg-" + std::to_string(releases_) + ".zip";
    test::zip_folder(release, zip, "");
    // The handler runs after this function has returned, so it captures the zip's path by value;
    // it reads the file at each request.
    server_.on("/pkg.zip", [zip](test::recorded_request const&) {
      return test::http_reply::text(200, test::read_text(zip), "application/zip");
    });
    // The feed may claim another version than the package was signed for: with version "6299" and
    // feed_version "6300", the offer looks newer than what the package proves.
    server_.on("/appcast.xml", test::http_reply::text(
                                   200,
                                   feed_with(server_.url("/pkg.zip"),
                                             feed_version.empty() ? version : feed_version, "1.6"),
                                   "application/rss+xml"));
  }

  // The server's certificate comes from the test's own authority, which no system store knows, so
  // the session needs it as an extra one for the TLS handshake to succeed.
  url_session_options session_options() {
    url_session_options o;
    o.loopback_only = true;
    o.tls.extra_ca_pem = ca_.cert_pem();
    return o;
  }

  // The functions in scheduled come from the checker that lives inside check_once(), so they are
  // run there and not by the tests after it returns.
  struct run {
    std::vector<std::string> announced;
    std::vector<std::string> restarted;
    std::vector<std::function<void()>> scheduled;
    std::vector<std::string> log;
  };

  // Runs one check with a verifier trusting `trusted`; returns what happened.
  run check_once(test::signing_key const& trusted, bool then_install) {
    // The order of these locals matters: they are destroyed in reverse, so the updater goes before
    // the session, checker, loop and result that it or its callbacks refer to.
    run r;
    main_loop loop;
    app_update_checker checker(
        server_.url("/appcast.xml"), 86400,
        [&](std::chrono::milliseconds, std::function<void()> fn) { r.scheduled.push_back(fn); },
        [&](std::string const& l) { r.log.push_back(l); });
    // The handler is set before the check starts, so an announcement cannot come too early to be
    // recorded.
    checker.set_version_handler(
        [&](std::string const&, std::string const& v) { r.announced.push_back(v); });
    url_session session(session_options());
    app_updater updater(checker, session, manifest_verifier({trusted.public_key()}),
                        {.work_folder = sandbox().sub("data/app-update"),
                         .program_folder = program_,
                         .executable = "velmora"},
                        {.post = [&loop](std::function<void()> fn) { loop.post(std::move(fn)); },
                         .schedule = nullptr,
                         .restart = [&](std::string const& exe) { r.restarted.push_back(exe); }},
                        [&](std::string const& l) { r.log.push_back(l); });
    checker.check_for_updates(&updater);
    // Done when the package was taken or refused.
    test::pump_until(
        loop,
        [&] {
          for (auto const& l : r.log) {
            // rfind() with position 0 matches only at the start of the line, so it is a prefix
            // test. Success, refusal, an ended check and a failed download each end the wait;
            // rewording these log lines would make it run into the 60 s limit.
            if (l.rfind("🍕 did download update", 0) == 0 || l.rfind("update refused", 0) == 0 ||
                l.rfind("update check", 0) == 0 || l.rfind("update download failed", 0) == 0)
              return true;
          }
          return false;
        },
        60s);
    // The deciding line may be logged before the work that follows it has run. These 50 ms let
    // posted functions finish, so that a late announcement is seen, also in the tests that expect
    // none.
    loop.run_for(50ms);
    if (then_install) {
      bool const available = checker.install_update_if_available();
      // Availability and announcement must agree: an update can be installed exactly when one was
      // announced.
      EXPECT_EQ(available, !r.announced.empty());
      // The delay is dropped and the install runs at once, while the checker and updater still
      // exist.
      for (auto& fn : r.scheduled) fn();
    }
    return r;
  }

  test::test_ca ca_;
  // The server takes its certificate from ca_ during initialisation, so ca_ must be declared
  // first.
  test::loopback_http_server server_{ca_.issue_localhost()};
  std::string program_;
  int releases_ = 0;
};

TEST_F(app_updater_test, a_signed_newer_release_is_announced_and_installed_on_request) {
  test::signing_key key;
  serve_release("6300", &key);
  // A folder left in the work folder by an earlier run; the check is expected to remove it.
  test::write_text(sandbox().sub("data/app-update") + "/tmpOld/left-over", "x");
  auto const r = check_once(key, true);
  EXPECT_FALSE(fs::exists(sandbox().sub("data/app-update") + "/tmpOld"));
  ASSERT_EQ(r.announced, std::vector<std::string>{"1.6.6300"});
  ASSERT_EQ(r.restarted, std::vector<std::string>{program_ + "/velmora"});
  EXPECT_EQ(test::read_text(program_ + "/velmora"), "new program 6300\n");
  // The replaced program is kept beside the new one under the suffix ".old".
  EXPECT_EQ(test::read_text(program_ + ".old/velmora"), "old program\n");
  struct stat st {};
  ASSERT_EQ(::stat((program_ + "/velmora").c_str(), &st), 0);
  // 0100 is the owner's execute bit. It was set on the release before zipping and must survive
  // packing and unpacking, or the restarted program could not run.
  EXPECT_NE(st.st_mode & 0100, 0u) << "the new executable runs";
  for (char const* line : {"🍕 update found: 1.6", "🍕 will download update: 1.6",
                           "🍕 did download update: 1.6", "🍕 will install update: 1.6"})
    EXPECT_NE(std::find(r.log.begin(), r.log.end(), line), r.log.end()) << line;
}

TEST_F(app_updater_test, what_is_not_verified_is_never_announced_or_installed) {
  test::signing_key trusted;
  test::signing_key other;
  struct row {
    char const* name;
    std::function<void()> serve;
  } const rows[] = {
      {"unsigned", [&] { serve_release("6300", nullptr); }},
      {"another key", [&] { serve_release("6300", &other); }},
      {"another version", [&] { serve_release("6299", &trusted, "6300"); }},
      {"not a zip",
       [&] {
         serve_release("6300", &trusted);
         // serve_release() has set up a valid feed; only the package is then swapped for bytes
         // that start like a zip, so the failure must come from opening it.
         server_.on("/pkg.zip", test::http_reply::text(200, "PK not really"));
       }},
      {"not a feed", [&] { server_.on("/appcast.xml", test::http_reply::text(200, "<html>")); }},
      {"nothing newer", [&] { serve_release(std::to_string(version::build_number), &trusted); }},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    r.serve();
    // An install is requested even though none should be possible, so the row also shows that
    // asking for it does not get round the verification.
    auto const result = check_once(trusted, true);
    EXPECT_TRUE(result.announced.empty());
    EXPECT_TRUE(result.restarted.empty());
    EXPECT_EQ(test::read_text(program_ + "/velmora"), "old program\n");
  }
}

TEST_F(app_updater_test, folders_of_the_package_manager_are_not_replaced) {
  struct row {
    char const* folder;
    bool replaceable;
  } const rows[] = {
      {"/usr/lib/velmora", false}, {"/usr", false},
      {"/opt/velmora", false},     {"/usr/local/velmora", false},
      {"/usrlocal/velmora", true}, {"", false},
  };
  // "/usrlocal/velmora" begins with the characters of "/usr" but is a different folder, so whole
  // path components must be compared. The empty path is neither replaceable nor package managed,
  // hence the extra condition in the expectation.
  for (auto const& r : rows) {
    fs::path const p = r.folder;
    // Only the place is judged here; write access comes on top.
    EXPECT_EQ(app_updater::package_managed(p), !r.replaceable && !p.empty()) << r.folder;
  }
  EXPECT_TRUE(app_updater::may_replace(program_));
  EXPECT_FALSE(app_updater::may_replace(""));
  EXPECT_FALSE(app_updater::may_replace(sandbox().str() + "/missing/folder"));
}

TEST_F(app_updater_test, the_newest_release_after_the_reported_build_is_taken) {
  // The display version is "s" plus the version, so a result that mixed fields of two items would
  // show.
  auto item = [](std::string v, std::string url = "https://127.0.0.1/p.zip") {
    appcast_item i;
    i.enclosure = appcast_attributes{
        {"url", url}, {"update:version", v}, {"update:shortVersionString", "s" + v}};
    return i;
  };
  std::string url;
  // The newest item stands in the middle, so taking the first or the last one would fail: of 6262,
  // 6300 and 6270, the middle one wins.
  auto const picked = app_updater::newest({item("6262"), item("6300"), item("6270")}, "6261", &url);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->version, "6300");
  EXPECT_EQ(picked->display_version, "s6300");
  // A version equal to the reported build is not newer, so 6261 against 6261 gives nothing. The
  // address output is optional and may be null.
  EXPECT_FALSE(app_updater::newest({item("6261"), item("100")}, "6261", nullptr));
  // Under the development override the build reads "0000": anything is newer.
  EXPECT_TRUE(app_updater::newest({item("1")}, "0000", nullptr));
  EXPECT_FALSE(app_updater::newest({item("6300", "")}, "6261", nullptr));
}

TEST_F(app_updater_test, a_build_without_keys_fetches_nothing) {
  main_loop loop;
  std::vector<std::string> log;
  app_update_checker checker(server_.url("/appcast.xml"), 86400, nullptr,
                             [&](std::string const& l) { log.push_back(l); });
  url_session session(session_options());
  app_updater updater(
      checker, session, manifest_verifier(std::vector<ed25519_public_key>{}),
      {.work_folder = sandbox().sub("w"), .program_folder = program_, .executable = "velmora"},
      {.post = [&loop](std::function<void()> fn) { loop.post(std::move(fn)); },
       .schedule = nullptr,
       .restart = nullptr},
      [&](std::string const& l) { log.push_back(l); });
  checker.check_for_updates(&updater);
  // The loop gets time to run, so that a request wrongly started would have the chance to reach
  // the server before the count is read.
  loop.run_for(100ms);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_NE(std::find(log.begin(), log.end(), "updates off: this build trusts no update key"),
            log.end());
}

}  // namespace
}  // namespace velmora
