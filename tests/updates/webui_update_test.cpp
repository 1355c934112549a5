// The web-UI package updater against a loopback HTTPS configuration
// service and package store: a newer signed package is downloaded at one
// launch and becomes the web UI at the next; nothing unsigned, truncated or
// mislabelled is ever kept, and an earlier download survives a failed one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/shell/webui_update_manager.hpp"
#include "core/paths/paths.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/update_packages.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// Two tables fix how a version number is read from a package's text and from a configuration URL;
// the fixture then plays whole launches of the updater. launch builds a new session and manager,
// runs the check and waits for a log line, so what one launch hands to the next lies on disk:
// webui.zip is the package in use and new_webui.zip the one waiting. The configuration's URL
// supplies nothing but the number, and the package is fetched from a path built from that number.
// Signed and spoiled packages are made on the spot.
TEST(webui_version_text, table) {
  struct row {
    char const* text;
    int version;
  };
  // The number follows the last "=", or starts the text when there is none: "a=b=7" gives 7.
  // Blanks before it are skipped and reading stops at the first non-digit, so "= \t 12abc" gives
  // 12. A minus sign or a value too large for int gives 0, while 2147483647 still fits.
  row const rows[] = {
      {"version=42", 42},
      {"42", 42},
      {"a=b=7", 7},
      {"", 0},
      {"= \t 12abc", 12},
      {"version=", 0},
      {"=x1", 0},
      {"1.2.3.abcdef=57", 57},
      {"=-5", 0},
      {"=99999999999", 0},
      {"=2147483647", 2147483647},
  };
  for (auto const& r : rows) EXPECT_EQ(parse_webui_version(r.text), r.version) << r.text;
}

TEST(config_reply_url, table) {
  struct row {
    char const* url;
    int version;
  };
  // The version is the fifth part between slashes: "https:", "", "builds.example", "web-vui",
  // "57". "a/b/c/d" has four parts and gives 0. Unlike the version text, the part must be a number
  // from end to end, so "57x" gives 0, but a sign is accepted, so "-3" gives -3. One above the
  // largest int gives 0.
  row const rows[] = {
      {"https://builds.example/web-vui/57/webui.zip", 57},
      {"https://builds.example/web-vui/57", 57},
      {"a/b/c/d", 0},
      {"a/b/c/d/", 0},
      {"https://builds.example/web-vui/x57/webui.zip", 0},
      {"https://builds.example/web-vui/57x/webui.zip", 0},
      {"https://builds.example/web-vui/-3/webui.zip", -3},
      {"https://builds.example/web-vui/+5/webui.zip", 5},
      {"https://builds.example/web-vui/2147483648/webui.zip", 0},
      {"", 0},
  };
  for (auto const& r : rows) EXPECT_EQ(version_from_config_url(r.url), r.version) << r.url;
  EXPECT_EQ(app_flavor(), "vlweb");
}

class webui_update_test : public sandbox_test {
 protected:
  webui_update_test() {
    fs::create_directories(cfg().resources_folder);
    // The four folder variables point at one private folder, so the default browser comes from the
    // test's mimeapps.list and not from the desktop the test runs on. The desktop's name is unset
    // because it can bring in further lists.
    xdg_ = sandbox().sub("xdg", true);
    ::setenv("XDG_CONFIG_HOME", xdg_.c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", xdg_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", xdg_.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", xdg_.c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    // The updater works with this browser as the default; with another one the check does nothing.
    set_browser("Safari.app");
    ::setenv("VELMORA_CLIENT_CONFIG_URL", server.origin().c_str(), 1);
    ::setenv("VELMORA_RELEASE_BUILDS_URL", server.origin().c_str(), 1);
    data = app_support_folder_path();
  }
  ~webui_update_test() override {
    ::unsetenv("VELMORA_CLIENT_CONFIG_URL");
    ::unsetenv("VELMORA_RELEASE_BUILDS_URL");
  }

  // Makes id the default handler for https links, which is where the updater finds the browser.
  void set_browser(std::string const& id) {
    write_text(fs::path(xdg_) / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=" + id + "\n");
  }

  // A web-UI archive whose webui_version.txt reads "<text>", signed for
  // `signed_version` with `key` (unsigned when null).
  std::string package(std::string const& name, std::string const& text,
                      std::string const& signed_version, signing_key const* signer) {
    std::string const folder = sandbox().sub("pkg-" + name);
    fs::remove_all(folder);
    write_text(fs::path(folder) / "index.html", "<title>" + name + "</title>");
    // text and signed_version are separate so that a test can make them contradict each other.
    write_text(fs::path(folder) / "webui_version.txt", text);
    // Comes after both files are written, because a file added later would make the signed tree
    // invalid.
    if (signer != nullptr) sign_folder(folder, signed_version, *signer);
    std::string const zip = sandbox().sub(name + ".zip");
    zip_folder(folder, zip, "");
    return zip;
  }

  void serve_config(std::string const& body) {
    server.on("/v1/config/vlweb/1.5.0", http_reply::text(200, body, "application/json"));
  }
  void serve_package(int version, std::string const& zip) {
    server.on("/vlweb/web-vui/" + std::to_string(version) + "/webui.zip",
              http_reply::text(200, read_text(zip), "application/zip"));
  }
  std::size_t package_requests() const {
    std::size_t n = 0;
    // Adds 1 for a path that contains the folder name; requests for the configuration do not have
    // it and are left out.
    for (auto const& r : server.requests()) n += r.path().find("/web-vui/") != std::string::npos;
    return n;
  }

  url_session_options options() {
    url_session_options o;
    o.loopback_only = true;
    // 1048576 bytes; the oversized reply further down is one byte longer.
    o.max_download = 1 << 20;
    o.tls.extra_ca_pem = ca.cert_pem();
    return o;
  }

  // One launch's check, waited for until its last line.
  void launch(char const* last_line) {
    // Declared before the manager that uses it, so it is destroyed after it.
    url_session session(options());
    webui_update_manager m(session, manifest_verifier({key.public_key()}), log.logger());
    // The log keeps the lines of earlier launches, so the wait is for one more than there were,
    // not for the first.
    int const before = log.count_containing(last_line);
    m.check_webui_for_updates();
    EXPECT_TRUE(wait_until([&] { return log.count_containing(last_line) > before; }, 60s))
        << "waited for " << last_line;
  }

  // Asks for the version without running a check, so nothing is fetched.
  int installed() {
    url_session session(options());
    webui_update_manager m(session, manifest_verifier({key.public_key()}), log.logger());
    return m.installed_webui_version();
  }

  std::string xdg_;
  std::string data;
  test_ca ca;
  loopback_http_server server{ca.issue_localhost()};
  // The managers trust key alone; other_key signs the packages that must be refused.
  signing_key key, other_key;
  log_capture log{"updates"};
};

TEST_F(webui_update_test, the_bundled_package_names_its_package_number) {
  // The build packs its number after "="; the version and digest before it
  // must not read as one.
  fs::copy_file(VELMORA_BINARY_DIR "/app/resources/webui.zip",
                fs::path(cfg().resources_folder) / "webui.zip",
                fs::copy_options::overwrite_existing);
  // The data folder has no package here, so the copy in the resources folder is the one read.
  EXPECT_EQ(installed(), 1);
}

TEST_F(webui_update_test, a_newer_package_is_fetched_at_one_launch_and_served_from_the_next) {
  fs::copy_file(package("v42", "version=42", "42", &key), fs::path(data) / "webui.zip");
  // Just the 57 in this URL is used. The package is served under /vlweb, a path this URL does not
  // name.
  serve_config(R"({"url":")" + server.origin() + R"(/web-vui/57/webui.zip"})");
  std::string const v57 = package("v57", "1.5.0.abcdef=57", "57", &key);
  serve_package(57, v57);

  launch("🍤 installServerVersion success!!! installed 57");
  EXPECT_EQ(log.count_containing("🍤 installed webui.zip version: 42"), 1);
  EXPECT_EQ(log.count_containing("🍤 server webui.zip version: 57"), 1);
  EXPECT_EQ(log.count_containing("🍤 server version higher, installing new webui.zip"), 1);
  // The download is stored byte for byte under the waiting name.
  EXPECT_EQ(read_text(fs::path(data) / "new_webui.zip"), read_text(v57));
  EXPECT_NE(read_text(fs::path(data) / "webui.zip"), read_text(v57))
      << "webui.zip changes only at launch";
  // Also catches a temporary download or an unpacked folder that was not cleared away.
  for (auto const& e : fs::directory_iterator(data))
    EXPECT_TRUE(e.path().filename() == "webui.zip" || e.path().filename() == "new_webui.zip")
        << "left behind: " << e.path();

  // At the start of this launch the waiting file replaces webui.zip before the version is read. So
  // 57 is compared with 57, and the package count below stays at 1.
  launch("🍤 webui.zip is up to date");
  EXPECT_EQ(read_text(fs::path(data) / "webui.zip"), read_text(v57));
  EXPECT_FALSE(fs::exists(fs::path(data) / "new_webui.zip"));
  EXPECT_EQ(log.count_containing("🍤 installed webui.zip version: 57"), 1);
  EXPECT_EQ(package_requests(), 1u);
}

TEST_F(webui_update_test, an_equal_version_or_another_browser_fetches_nothing) {
  fs::copy_file(package("v57", "=57", "57", &key), fs::path(data) / "webui.zip");
  serve_config(R"({"url":"https://x/web-vui/57/webui.zip"})");
  launch("🍤 webui.zip is up to date");
  EXPECT_EQ(package_requests(), 0u);

  set_browser("firefox.desktop");
  std::size_t const before = server.request_count();
  url_session session(options());
  webui_update_manager m(session, manifest_verifier({key.public_key()}), log.logger());
  m.check_webui_for_updates();
  // Neither the configuration nor a package was asked for.
  EXPECT_EQ(server.request_count(), before);
  // The one line is from the launch above, so with the other browser the check ended before it
  // looked at the installed version.
  EXPECT_EQ(log.count_containing("🍤 installed webui.zip version"), 1);

  // A build without keys is off as well.
  set_browser("Safari.app");
  // The browser is back to the accepted one, so the missing keys are the one reason left for doing
  // nothing.
  webui_update_manager keyless(session, manifest_verifier(std::vector<ed25519_public_key>{}),
                               log.logger());
  keyless.check_webui_for_updates();
  EXPECT_EQ(server.request_count(), before);
}

TEST_F(webui_update_test, a_waiting_package_moves_into_an_empty_data_folder_and_resources_stay) {
  // Unsigned on purpose: the shipped copy's number is still read, as the 1 further down shows.
  std::string const shipped = package("v1", "=1", "1", nullptr);
  fs::copy_file(shipped, fs::path(cfg().resources_folder) / "webui.zip");
  std::string const v57 = package("v57", "=57", "57", &key);
  // Waiting with no webui.zip beside it, so the move has nothing to replace.
  fs::copy_file(v57, fs::path(data) / "new_webui.zip");
  serve_config(R"({"url":"https://x/web-vui/57/webui.zip"})");
  launch("🍤 webui.zip is up to date");
  EXPECT_EQ(read_text(fs::path(data) / "webui.zip"), read_text(v57));
  EXPECT_FALSE(fs::exists(fs::path(data) / "new_webui.zip"));
  // The shipped copy is neither overwritten nor moved when a newer package takes over.
  EXPECT_EQ(read_text(fs::path(cfg().resources_folder) / "webui.zip"), read_text(shipped));

  // Without a package in the data folder the shipped one counts; a version
  // entry above 4096 bytes counts as unreadable.
  fs::remove(fs::path(data) / "webui.zip");
  EXPECT_EQ(installed(), 1);
  fs::copy_file(package("big", std::string(5000, ' ') + "=9", "9", &key),
                fs::path(data) / "webui.zip");
  // The entry has 5002 bytes, 5000 blanks and "=9". Its text would parse as 9, but the size rules
  // it out, and the result is 0 and not the shipped package's 1.
  EXPECT_EQ(installed(), 0);
}

TEST_F(webui_update_test, refused_packages_store_nothing_and_keep_an_earlier_download) {
  // config is what the service answers, reply what the package path for 57 answers, and line the
  // log text that ends the attempt.
  struct row {
    char const* name;
    std::string config;
    http_reply reply;
    char const* line;
  };
  std::string const good_url = R"({"url":"https://x/web-vui/57/webui.zip"})";
  // Reads the archive into the reply at once, so the row does not depend on the file afterwards.
  auto const zip = [&](char const* name, char const* text, char const* version,
                       signing_key const* k) {
    return http_reply::text(200, read_text(package(name, text, version, k)), "application/zip");
  };
  // Rows with good_url reach the package and fail in the download or in the install; the others
  // end at the configuration, and their 500 is not fetched. Text and signature must both say the
  // requested 57: "=56" signed as 56 is refused, and so is "=57" signed as 58. A URL without a
  // usable number counts as 0, which is not higher than the 0 of an empty data folder, hence "up
  // to date".
  std::vector<row> const rows = {
      {"404", good_url, http_reply::text(404, "gone"),
       "🍤 installServerVersion download error = HTTP status 404"},
      {"truncated", good_url,
       http_reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\nPK\x03\x04short"),
       "🍤 installServerVersion download error"},
      {"oversized", good_url, http_reply::huge((1 << 20) + 1),
       "🍤 installServerVersion download error"},
      {"not a zip", good_url, http_reply::text(200, std::string(300, 'z')),
       "🍤 installServerVersion install error"},
      {"unsigned", good_url, zip("u", "=57", "57", nullptr),
       "🍤 installServerVersion install error"},
      {"unknown key", good_url, zip("k", "=57", "57", &other_key),
       "🍤 installServerVersion install error"},
      {"other version inside", good_url, zip("o", "=56", "56", &key),
       "🍤 installServerVersion install error"},
      {"signed for another version", good_url, zip("s", "=57", "58", &key),
       "🍤 installServerVersion install error"},
      {"config not JSON", "{nope", http_reply::text(500, ""), "🍤 getServerVersion error = "},
      {"url of four parts", R"({"url":"a/b/c/d"})", http_reply::text(500, ""),
       "🍤 webui.zip is up to date"},
      {"url not a number", R"({"url":"https://x/web-vui/new/webui.zip"})",
       http_reply::text(500, ""), "🍤 webui.zip is up to date"},
      {"no url", R"([1,2])", http_reply::text(500, ""), "🍤 webui.zip is up to date"},
  };
  std::string const earlier = package("earlier", "=50", "50", &key);
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    // Takes away the earlier download that the previous row left waiting.
    fs::remove(fs::path(data) / "new_webui.zip");
    serve_config(r.config);
    server.on("/vlweb/web-vui/57/webui.zip", r.reply);
    std::size_t const packages_before = package_requests();
    int const lines_before = log.count_containing(r.line);
    {
      url_session session(options());
      webui_update_manager m(session, manifest_verifier({key.public_key()}), log.logger());
      m.check_webui_for_updates();
      EXPECT_TRUE(wait_until([&] { return log.count_containing(r.line) > lines_before; }, 60s))
          << "waited for " << r.line;
      if (r.config == good_url) {
        // The same failure with an earlier download waiting: it stays.
        fs::copy_file(earlier, fs::path(data) / "new_webui.zip");
        // Counted anew because the first attempt has already written the same line.
        int const again = log.count_containing(r.line);
        // Called directly, since a full check would first move the waiting package into place and
        // there would be nothing left to preserve.
        m.install_server_version(57);
        EXPECT_TRUE(wait_until([&] { return log.count_containing(r.line) > again; }, 60s));
        EXPECT_EQ(read_text(fs::path(data) / "new_webui.zip"), read_text(earlier));
      } else {
        // The configuration gave no newer version, so the package path was not touched.
        EXPECT_EQ(package_requests(), packages_before) << "nothing fetched";
      }
    }
    // Neither attempt may change the package in use.
    EXPECT_FALSE(fs::exists(fs::path(data) / "webui.zip"));
    // What may remain is the earlier download put there above; partial files and unpacked folders
    // must be gone.
    for (auto const& e : fs::directory_iterator(data))
      EXPECT_EQ(e.path().filename(), "new_webui.zip") << "left behind: " << e.path();
  }

  // A waiting package that fails its check at launch is deleted, not installed.
  fs::remove(fs::path(data) / "new_webui.zip");
  fs::copy_file(package("bad", "=57", "57", &other_key), fs::path(data) / "new_webui.zip");
  // Has no fifth part and so offers no version, which keeps the launch from fetching anything and
  // leaves the handling of the waiting file as the one thing tested.
  serve_config(R"({"url":"a/b"})");
  launch("🍤 webui.zip is up to date");
  EXPECT_FALSE(fs::exists(fs::path(data) / "new_webui.zip"));
  EXPECT_FALSE(fs::exists(fs::path(data) / "webui.zip"));
}

}  // namespace
}  // namespace velmora::test
