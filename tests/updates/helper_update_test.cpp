// The wallet-helper updater against a loopback HTTPS feed and package
// store, with the platform's install: a newer signed helper is staged only
// whole and checked, announced once, and installed over the running one;
// every refused feed or package leaves nothing staged and the installed
// helper untouched.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/shell/helper_updater.hpp"
#include "core/paths/paths.hpp"
#include "telemetry/update/appcast.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/update_packages.hpp"
#include "tests/support/wait.hpp"

// POSIX leaves this declaration to the program; posix_spawn() below hands the environment on to
// the child.
extern char** environ;

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// The address and version are inserted unescaped, so they must hold no XML special characters. The
// length is given as 1 whatever the package weighs, and packages are staged all the same, so the
// updater does not hold a download to it.
std::string feed_xml(std::string const& url, std::string const& version) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" xmlns:update=\"" +
         std::string(appcast_namespace) +
         "\"><channel><item><title>Helper</title><enclosure url=\"" + url +
         "\" update:shortVersionString=\"" + version + "\" length=\"1\"/></item></channel></rss>\n";
}

TEST(plist_value, a_text_search_as_written) {
  struct row {
    char const* plist;
    char const* value;  // nullptr: none
  };
  // The value is the first complete string element after the key. In the "late" row the search
  // passes over the integer and takes the string behind it; a string before the key does not
  // count, and one that is never closed gives none.
  row const rows[] = {
      {"<key>CFBundleShortVersionString</key>\n\t<string>2.1.0</string>", "2.1.0"},
      {"<key>CFBundleShortVersionString</key><string></string>", ""},
      {"<key>Other</key><string>9</string><key>CFBundleShortVersionString</key><integer>3</integer>"
       "<string>late</string>",
       "late"},
      {"<key>CFBundleShortVersionString</key><string>open", nullptr},
      {"<key>CFBundleShortVersionString</key>", nullptr},
      {"<string>1</string><key>CFBundleShortVersionString</key>", nullptr},
      {"", nullptr},
  };
  for (auto const& r : rows) {
    auto const v = plist_value("CFBundleShortVersionString", r.plist);
    if (r.value == nullptr) {
      EXPECT_FALSE(v) << r.plist;
    } else {
      // An empty string is a found value, distinct from none. The fallback text makes a missing
      // value fail as a readable mismatch instead of dereferencing nothing.
      EXPECT_EQ(v.value_or("<none>"), r.value) << r.plist;
    }
  }
}

// A test serves a feed and a package, runs a check until a given log line appears, then looks at
// the staging folder, the announcements and the pings. Nothing is installed unless the test asks
// an update_platform for it, so staging and installing can be judged apart.
class helper_update_test : public sandbox_test {
 protected:
  helper_update_test() { places = current_helper_places(); }

  url_session_options options() {
    url_session_options o;
    o.loopback_only = true;
    // 4 << 20 is 4,194,304 bytes. Packages meant to succeed must stay below this, and the
    // oversized transfer is exactly one byte above it.
    o.max_download = 4 << 20;
    // The loopback server's certificate comes from the test's own authority, which TLS would
    // otherwise reject.
    o.tls.extra_ca_pem = ca.cert_pem();
    return o;
  }

  // Both keys are trusted, so a package signed with key_b passes the key check and can fail just
  // on the comparison with the installed helper. The updater uses the caller's session, which must
  // therefore outlive it.
  std::unique_ptr<helper_updater> updater(url_session& s) {
    return std::make_unique<helper_updater>(
        s, manifest_verifier({key_a.public_key(), key_b.public_key()}), log.logger(),
        helper_update_hooks{.announce =
                                [this](std::string const& v) {
                                  // The hooks can run on the session's thread while the test reads
                                  // the lists, hence the lock here and in the readers.
                                  std::lock_guard lock(mutex);
                                  announced.push_back(v);
                                },
                            .ping =
                                [this](std::string const& n, std::string const& a) {
                                  std::lock_guard lock(mutex);
                                  pings.push_back(n + ":" + a);
                                }},
        places, "en");
  }

  // A zipped helper bundle ("helper.app" at the top, and a stray file).
  std::string package(std::string const& version, signing_key const* key,
                      std::function<void(fs::path const&)> const& change = nullptr) {
    std::string const folder = sandbox().sub("pkg", true);
    // The folder is shared by all calls, so files from an earlier package would otherwise end up
    // in the next archive.
    fs::remove_all(folder);
    // The bundle is signed before change runs, so an edit made there no longer fits the manifest.
    // A change that should be accepted has to sign the folder again, as the looping test does.
    make_helper_bundle(folder + "/helper.app", version, key);
    if (change) change(fs::path(folder) / "helper.app");
    write_text(fs::path(folder) / "README", "not kept");
    // The name depends on the version alone, so a second package of that version replaces the
    // first. Callers read the bytes straight away, before building another.
    std::string const zip = sandbox().sub("helper-" + version + ".zip");
    zip_folder(folder, zip, "");
    return zip;
  }

  // Called again inside a test to swap in the next feed and package under the same two paths.
  void serve(std::string const& feed, std::string const& package_bytes) {
    server.on("/feed.xml", http_reply::text(200, feed, "application/rss+xml"));
    server.on("/helper.zip", http_reply::text(200, package_bytes, "application/zip"));
  }

  // One check, waited for until `last_line` is logged once more; the
  // session's thread has finished its work when this returns.
  void check_url(std::string const& url, std::string const& last_line) {
    // A new session and updater for each check, so no state carries over between rows. The session
    // is declared first and so is destroyed after the updater that uses it.
    url_session s(options());
    auto u = updater(s);
    // Counted before the check starts, because the log keeps growing through a test and the same
    // line may be there from an earlier check.
    int const before = log.count_containing(last_line);
    u->check_helper_version_available(url);
    EXPECT_TRUE(wait_until([&] { return log.count_containing(last_line) > before; }, 60s))
        << "waited for " << last_line << "; the log:\n"
        << log_text();
  }
  std::string log_text() const {
    std::string out;
    for (auto const& l : log.lines()) out += l + "\n";
    return out;
  }
  void check(std::string const& last_line) { check_url(server.url("/feed.xml"), last_line); }

  bool nothing_staged() const {
    std::string const staging = fs::path(places.staged).parent_path().string();
    // A missing folder counts as nothing staged. It is tested first because is_empty() throws on a
    // path that does not exist.
    return !fs::exists(staging) || fs::is_empty(staging);
  }

  // Returns a copy taken under the lock, so the caller can compare it while hooks may still run.
  std::vector<std::string> announcements() {
    std::lock_guard lock(mutex);
    return announced;
  }

  helper_places places;
  // Declared before the server, whose initializer asks it for a certificate.
  test_ca ca;
  loopback_http_server server{ca.issue_localhost()};
  signing_key key_a, key_b;
  log_capture log{"updates"};
  std::mutex mutex;  // guards announced and pings
  std::vector<std::string> announced;
  std::vector<std::string> pings;
};

TEST_F(helper_update_test, a_newer_signed_helper_is_staged_announced_and_replaces_the_running_one) {
  // The bundle's program is the system's sleep, so the installed helper can really run for a while
  // and be found by name.
  make_helper_bundle(places.installed, "2.0.0", &key_a, "/bin/sleep");
  serve(feed_xml(server.url("/helper.zip"), "2.1.0"), read_text(package("2.1.0", &key_a)));

  // The installed helper runs as our child, named "helper".
  std::string const exe = places.installed + "/Contents/MacOS/helper";
  char const* argv[] = {exe.c_str(), "300", nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, exe.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ),
            0);
  // Right after the spawn the child may not yet show its new name, so this polls until the lookup
  // returns its pid. The install below finds the running helper by that name.
  ASSERT_TRUE(wait_until([&] { return find_process_by_name(::getpid()) == child; }));

  check("Checking package completed");
  EXPECT_EQ(announcements(), std::vector<std::string>{"2.1.0"});
  {
    std::lock_guard lock(mutex);
    // Compared as a whole list, so an extra, missing or reordered ping fails the test.
    EXPECT_EQ(pings, (std::vector<std::string>{"new_wallet_available:success",
                                               "download_wallet:success"}));
  }
  // The address line is matched by its beginning, since the server's port is not known in advance.
  for (char const* line : {"💳 Comparing update version: 2.1.0  to current version: 2.0.0",
                           "💳 newer version found, URL: ", "💳 download of update package complete",
                           "💳 Extraction completed", "Testing old and update codesigning",
                           "Update passed codesign verification"})
    EXPECT_EQ(log.count_containing(line), 1) << line;
  // Only the bundle is staged: no archive, no stray file, no unpacking folder.
  std::vector<std::string> staged;
  for (auto const& e : fs::directory_iterator(fs::path(places.staged).parent_path()))
    staged.push_back(e.path().filename().string());
  EXPECT_EQ(staged, std::vector<std::string>{"helper.app"});

  // This object has no link to the updater; it finds the staged helper on disk, as a later launch
  // would.
  update_platform platform(log.logger());
  ASSERT_TRUE(platform.helper_update_staged());
  // Installing also stops the running helper. The wait below returns at once rather than after 300
  // seconds, and the status must show an end by SIGTERM.
  EXPECT_TRUE(platform.install_staged_helper());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_NE(read_text(places.installed + "/Contents/Info.plist").find("2.1.0"), std::string::npos);
  // Checked against key_a alone, so the installed tree must carry that key's signature and not
  // just one from the trusted pair.
  EXPECT_TRUE(manifest_verifier({key_a.public_key()}).check(places.installed, "2.1.0").valid);
  EXPECT_TRUE(nothing_staged());

  // The same offer again is not newer.
  check("💳 Comparing update version: 2.1.0  to current version: 2.1.0");
  // The earlier announcement is still the single one. The installed version now reads 2.1.0, and
  // an equal version is not newer.
  EXPECT_EQ(announcements().size(), 1u);
}

TEST_F(helper_update_test, feeds_that_offer_nothing_newer_stage_nothing) {
  std::string const url = server.url("/helper.zip");
  // A good, newer package stands ready in every row, so if nothing is staged the feed was the
  // reason and not the package.
  std::string const good = read_text(package("2.1.0", &key_a));
  // Exactly 100 bytes are ignored without a line; 101 are read.
  std::string const tiny =
      "<rss><channel><item><enclosure url=\"http://127.0.0.1/\"/></item></channel></rss>";
  // The feed text has 79 characters, so 21 spaces bring it to 100. The text must not grow beyond
  // 100, or the unsigned subtraction would wrap round to a huge count.
  std::string const exactly100 = tiny + std::string(100 - tiny.size(), ' ');
  server.on("/100", http_reply::text(200, exactly100));
  server.on("/101", http_reply::text(200, exactly100 + " "));
  check_url(server.url("/100"), "Helper feed ignored: 100 bytes");
  // The short feed is dropped before the installed version is looked up, so that line has not
  // appeared yet.
  EXPECT_EQ(log.count_containing("No current version found"), 0);
  // The 101-byte feed is read; it offers no version: silent after that.
  check_url(server.url("/101"), "No current version found, assuming older or no helper installed");
  EXPECT_EQ(log.count_containing("Comparing"), 0);
  EXPECT_EQ(log.count_containing("No current version found"), 1);

  struct row {
    char const* name;
    std::string feed;
    char const* line;
  };
  // Lifts the short feeds over the 100-byte limit, so that they reach the parser and are refused
  // there rather than for their size.
  std::string const pad(120, ' ');
  // With no helper installed the current version is taken as 1.0.0. An offer of "0.9" is older and
  // "1.0" is equal, so both end at the comparison line.
  std::vector<row> const rows = {
      {"not xml", "not a feed, " + pad, "No appcast found."},
      {"no items", "<rss><channel><title>x</title></channel></rss>" + pad, "No appcast found."},
      {"ftp enclosure", feed_xml("ftp://127.0.0.1/helper.zip", "9.0.0"), "No appcast found."},
      {"external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
       "<rss><channel><item><enclosure url=\"" +
           url + "\"/></item></channel></rss>",
       "No appcast found."},
      {"older version", feed_xml(url, "0.9"),
       "💳 Comparing update version: 0.9  to current version: 1.0.0"},
      {"same version", feed_xml(url, "1.0"),
       "💳 Comparing update version: 1.0  to current version: 1.0.0"},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    serve(r.feed, good);
    check(r.line);
    EXPECT_TRUE(nothing_staged());
  }
  EXPECT_TRUE(announcements().empty());
  // The refusal must come before any download, so the server must not have been asked for the
  // package at all.
  for (auto const& req : server.requests()) EXPECT_NE(req.path(), "/helper.zip");
}

TEST_F(helper_update_test, refused_packages_leave_nothing_staged_and_the_installed_helper_alone) {
  make_helper_bundle(places.installed, "2.0.0", &key_a);
  // Kept to compare the whole text after each row, which also catches a partly written plist.
  std::string const installed_plist = read_text(places.installed + "/Contents/Info.plist");
  std::string const url = server.url("/helper.zip");
  struct row {
    char const* name;
    std::string package;
    char const* line;  // the line the check ends with
    bool passed_line = false;
  };
  // Writes entries with the given names and modes directly, for archives that zipping an ordinary
  // folder would not produce. The one file is reused, so its bytes are read before the next call.
  auto const bad_zip = [&](std::vector<raw_zip_entry> entries) {
    std::string const zip = sandbox().sub("bad.zip");
    write_raw_zip(zip, entries);
    return read_text(zip);
  };
  // The packages differ in how far they get. Broken archives stop at extraction, bad manifests at
  // the signature check, and the one signed with key_b passes its own check but stops at the
  // comparison with the installed helper's key. In the escaping archive a harmless entry comes
  // first, so files already unpacked must be cleared too. Mode 0120777 is octal for a symbolic
  // link with permissions 0777.
  std::vector<row> const rows = {
      {"unsigned", read_text(package("2.1.0", nullptr)), "Update failed codesign verification"},
      {"unknown key",
       [&] {
         signing_key stranger;
         return read_text(package("2.1.0", &stranger));
       }(),
       "Update failed codesign verification"},
      {"changed byte",
       read_text(package("2.1.0", &key_a,
                         [](fs::path const& b) {
                           write_text(b / "Contents/MacOS/helper", "#!/bin/sh\nexit 1\n");
                         })),
       "Update failed codesign verification"},
      {"extra file",
       read_text(package("2.1.0", &key_a,
                         [](fs::path const& b) { write_text(b / "Contents/MacOS/extra", "x"); })),
       "Update failed codesign verification"},
      {"missing file",
       read_text(package("2.1.0", &key_a,
                         [](fs::path const& b) { fs::remove(b / "Contents/Info.plist"); })),
       "Update failed codesign verification"},
      {"signed for another version", read_text(package("2.2.0", &key_a)),
       "Update failed codesign verification"},
      {"another trusted key than the installed one", read_text(package("2.1.0", &key_b)),
       "Testing old and update codesigning"},
      {"no helper.app inside", bad_zip({{"other.app/x", "x"}}),
       "No suitable bundle is found in the update. The update will be rejected."},
      {"escaping entry", bad_zip({{"helper.app/Contents/Info.plist", "x"}, {"../x", "x"}}),
       "💳 Update failed, extraction error."},
      {"symlink entry", bad_zip({{"helper.app/Contents/MacOS/helper", "/bin/sh", 0120777}}),
       "💳 Update failed, extraction error."},
      {"not a zip", std::string(5000, 'z'), "💳 Update failed, extraction error."},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    // "signed for another version" offers 2.1.0 but carries a 2.2.0 manifest.
    serve(feed_xml(url, "2.1.0"), r.package);
    // The count is compared before and after, so a pass in an earlier row could not be mistaken
    // for one in this row.
    int const passed_before = log.count_containing("Update passed codesign verification");
    check(r.line);
    EXPECT_EQ(log.count_containing("Update passed codesign verification"), passed_before);
    EXPECT_TRUE(nothing_staged());
    EXPECT_EQ(read_text(places.installed + "/Contents/Info.plist"), installed_plist);
  }
  EXPECT_TRUE(announcements().empty());
  EXPECT_EQ(log.count_containing("Checking package completed"), 0);

  // Transfer failures: a ping, nothing staged.
  struct transfer {
    char const* name;
    http_reply reply;
  };
  // The truncated reply promises 9000 bytes and sends a handful. The oversized one has 4,194,305
  // bytes, one more than max_download allows.
  std::vector<transfer> const transfers = {
      {"404", http_reply::text(404, "gone")},
      {"truncated",
       http_reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\nPK\x03\x04 short")},
      {"oversized", http_reply::huge((4 << 20) + 1)},
  };
  for (auto const& t : transfers) {
    SCOPED_TRACE(t.name);
    server.on("/feed.xml", http_reply::text(200, feed_xml(url, "2.1.0")));
    server.on("/helper.zip", t.reply);
    std::size_t failures = 0;
    {
      std::lock_guard lock(mutex);
      // Failures add up across the rows, so the wait below looks for one more than before.
      failures = std::count(pings.begin(), pings.end(), "download_wallet:failure");
    }
    // The session is driven directly because the end of a failed transfer is seen in a ping, while
    // check_url() waits for a log line.
    url_session s(options());
    auto u = updater(s);
    u->check_helper_version_available(server.url("/feed.xml"));
    EXPECT_TRUE(wait_until(
        [&] {
          std::lock_guard lock(mutex);
          return static_cast<std::size_t>(
                     std::count(pings.begin(), pings.end(), "download_wallet:failure")) > failures;
        },
        60s));
    EXPECT_TRUE(nothing_staged());
  }
}

TEST_F(helper_update_test,
       with_none_installed_an_unsigned_helper_is_still_refused_and_a_signed_one_staged) {
  // An absent helper gives nothing to compare keys with, but the package's own signature is still
  // required.
  serve(feed_xml(server.url("/helper.zip"), "1.0.1"), read_text(package("1.0.1", nullptr)));
  check("Update failed codesign verification");
  EXPECT_TRUE(nothing_staged());
  // Here key_b is accepted although it was refused over a helper signed with key_a: with none
  // installed, a signature from either trusted key is enough.
  serve(feed_xml(server.url("/helper.zip"), "1.0.1"), read_text(package("1.0.1", &key_b)));
  check("Checking package completed");
  EXPECT_EQ(log.count_containing("Testing old and update codesigning"), 0);
  update_platform platform(log.logger());
  EXPECT_TRUE(platform.install_staged_helper());
  // A first install logs a move to the new place, not the replacement line used when an old helper
  // was there.
  EXPECT_EQ(log.count_containing("New app at " + places.staged + " moved successfully to " +
                                 places.installed),
            1);
}

TEST_F(helper_update_test, installs_looping_during_the_update_never_see_a_partial_tree) {
  make_helper_bundle(places.installed, "2.0.0", &key_a);
  // A big package, so that unpacking and checking take a while.
  serve(feed_xml(server.url("/helper.zip"), "2.1.0"),
        read_text(package("2.1.0", nullptr, [this](fs::path const& b) {
          // 200 files of 8192 bytes make 1,638,400 bytes, which stays below the 4 MiB download
          // limit even without compression.
          for (int i = 0; i < 200; ++i)
            write_text(b / ("Contents/Resources/r" + std::to_string(i)), std::string(8192, 'r'));
          // Signed after the files are written, so that the manifest covers them. The package was
          // built with a null key, which makes this its one signature.
          sign_folder(b.string(), "2.1.0", key_a);
        })));
  update_platform platform(log.logger());
  manifest_verifier const verifier({key_a.public_key()});
  // Shared between the test thread and the installer thread, as are the counters below.
  std::atomic<bool> done{false};
  std::atomic<int> installs{0}, partial{0}, rounds{0};
  std::thread installer([&] {
    // Bounded: ends once the update was announced, or after 5,000,000 rounds.
    while (!done && rounds < 5000000) {
      ++rounds;
      // Usually returns false, as nothing is staged yet. The loop keeps trying so that an install
      // can fall at any moment of unpacking and checking; a half-finished tree picked up then
      // would fail the check below and count as partial.
      if (platform.install_staged_helper()) {
        ++installs;
        if (!verifier.check(places.installed, "").valid) ++partial;
      }
    }
  });
  check("Checking package completed");
  // Stops the loop. The counters are read after the join, when the installer can no longer change
  // them.
  done = true;
  installer.join();
  // The announced update is either installed by the loop or still staged.
  if (installs == 0) {
    // The loop may stop between the staging and its next attempt. The update must then still be
    // there to install, so the final check holds either way.
    EXPECT_TRUE(platform.install_staged_helper());
  }
  EXPECT_EQ(partial.load(), 0);
  // Also pins the version, so the old 2.0.0 tree, valid under the same key, would not pass.
  EXPECT_TRUE(verifier.check(places.installed, "2.1.0").valid);
}

}  // namespace
}  // namespace velmora::test
