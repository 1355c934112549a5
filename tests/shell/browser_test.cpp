// Opening the web UI: what reaches the browser's command line, the login
// page, refused schemes, no display, the "WEB_UI" rewrite.
#include <gtest/gtest.h>

#include <mutex>
#include <sys/stat.h>
#include <thread>

#include "app/shell/browser_controller.hpp"
#include "app/shell/glib_main_loop.hpp"
#include "tests/shell/shell_env.hpp"
#include "tests/support/log_capture.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// Every command line the controller would start, and the thread it did so on.
struct recording_opener {
  std::mutex mutex;  // guards calls and threads
  std::vector<std::vector<std::string>> calls;
  std::vector<std::thread::id> threads;

  // The returned function keeps a pointer to this object, so the recorder must outlive every
  // controller that holds it. It returns true as if the browser had started, and nothing is really
  // launched.
  browser_controller::opener get() {
    return [this](std::vector<std::string> const& argv) {
      std::lock_guard lock(mutex);
      calls.push_back(argv);
      threads.push_back(std::this_thread::get_id());
      return true;
    };
  }
  // Takes the lock because a call may be recorded on another thread while a test is polling.
  std::size_t count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

// The controller gets the address of the loop and an opener that points into this fixture. The
// tests keep their controllers as locals, so these are gone before the two members are.
class BrowserTest : public shell_env_test {
 protected:
  // Pages go straight into the sandbox folder, where the tests can look for them by name.
  std::unique_ptr<browser_controller> make(bool display = true, bool direct = false) {
    return std::make_unique<browser_controller>(
        &loop, browser_controller::options{.page_folder = sandbox().path(),
                                           .display = display,
                                           .direct = direct,
                                           .open = opener.get()});
  }
  glib_main_loop loop;
  recording_opener opener;
};

// The login decodes to admin:s3cr"t<x. The quote and the "<" are there to test the HTML page, and
// "s3cr" is the part the tests search for.
std::string const login_url =
    "http://127.0.0.1:19575/gui/index.html?v=1.5.0.6261&localauth=admin%3As3cr%22t%3Cx";

TEST_F(BrowserTest, TheLoginGoesIntoAPrivatePageAndOnlyItsPathOntoTheCommandLine) {
  // Both files must exist before the controller is made, since its constructor clears leftover
  // pages. Only the one named like a page may go.
  write_text(sandbox().path() / "webui-0123.html", "left by a killed instance");
  write_text(sandbox().path() / "keep.html", "not ours");
  auto browser = make();
  EXPECT_FALSE(std::filesystem::exists(sandbox().path() / "webui-0123.html"));
  EXPECT_TRUE(std::filesystem::exists(sandbox().path() / "keep.html"));
  // Called from another thread (as the engine's network thread does).
  std::thread([&] { EXPECT_TRUE(browser->open_url(login_url)); }).join();
  // The true from open_url() doesn't mean that the browser has started: the command is issued only
  // while the loop runs.
  ASSERT_TRUE(loop.run_until([&] { return opener.count() == 1; }, 10s));
  auto const argv = opener.calls.at(0);
  // The command must be issued on the thread that runs the loop, not on the one that called
  // open_url().
  EXPECT_EQ(opener.threads.at(0), std::this_thread::get_id());
  ASSERT_EQ(argv.size(), 2u);
  EXPECT_EQ(argv[0], "xdg-open");
  // Other processes can often read a command line, so neither the parameter's name nor the
  // password may be in it.
  for (auto const& a : argv) {
    EXPECT_EQ(a.find("localauth"), std::string::npos) << a;
    EXPECT_EQ(a.find("s3cr"), std::string::npos) << a;
  }
  ASSERT_EQ(browser->pages().size(), 1u);
  auto const page = browser->pages().at(0);
  EXPECT_EQ(argv[1], "file://" + page.string());
  struct stat st {};
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string const html = read_text(page);
  // The address is in the page, escaped for HTML: no quote or "<" ends the
  // attribute it sits in.
  EXPECT_NE(html.find("url=http://127.0.0.1:19575/gui/"
                      "index.html?v=1.5.0.6261&amp;localauth=admin%3As3cr%22t%3Cx\""),
            std::string::npos)
      << html;
  // Destroying the controller deletes its page, and with it the login on disk.
  browser.reset();
  EXPECT_FALSE(std::filesystem::exists(page));
}

TEST_F(BrowserTest, OnlyHttpAndHttpsAddressesAreOpened) {
  auto browser = make();
  struct row {
    char const* url;
    bool opened;
  };
  // The scheme is matched without regard to case and must stand at the very start: a leading blank
  // is not trimmed, and a leading "-", which a program could take for an option, is refused.
  std::vector<row> const rows = {{"http://127.0.0.1:1/x", true},
                                 {"HTTPS://h/x", true},
                                 {"file:///etc/passwd", false},
                                 {"javascript:alert(1)", false},
                                 {"ftp://h/x", false},
                                 {"-http://h/", false},
                                 {"", false},
                                 {" http://h/", false}};
  std::size_t expected = 0;
  for (auto const& r : rows) {
    EXPECT_EQ(browser->open_url(r.url), r.opened) << r.url;
    // Adds 1 for each accepted address, so two launches are expected.
    expected += r.opened;
  }
  ASSERT_TRUE(loop.run_until([&] { return opener.count() == expected; }, 10s));
  // An address without a login is passed on directly instead of through a page.
  EXPECT_EQ(opener.calls.at(0), (std::vector<std::string>{"xdg-open", "http://127.0.0.1:1/x"}));
  EXPECT_TRUE(browser->pages().empty());  // no login, no page
}

TEST_F(BrowserTest, WithoutADisplayTheAddressIsLoggedWithoutItsLoginAndOnlyThePageWritten) {
  log_capture log("Shell");
  browser_controller browser(
      &loop,
      {.page_folder = sandbox().path(), .display = false, .direct = false, .open = opener.get()},
      log.logger());
  // Standard output is captured as well, so that the address can't slip out there instead of into
  // the log.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(browser.open_url(login_url));
  // The page is written while the loop runs, and its log line tells that it is there.
  EXPECT_TRUE(loop.run_until([&] { return log.count_containing("Web UI page: ") == 1; }, 10s));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(log.count_containing("s3cr"), 0);
  EXPECT_EQ(log.count_containing("localauth=(hidden)"), 1);
  ASSERT_EQ(browser.pages().size(), 1u);
  EXPECT_EQ(log.count_containing(browser.pages().front().string()), 1);
  // The page still holds the full login; it is hidden only in the log.
  EXPECT_NE(read_text(browser.pages().front()).find("s3cr"), std::string::npos);
  EXPECT_EQ(opener.count(), 0u);
}

// In direct mode the full address, login included, becomes the argument and no page is written.
TEST_F(BrowserTest, TheDirectSwitchHandsTheAddressItself) {
  auto browser = make(true, true);
  EXPECT_TRUE(browser->open_url(login_url));
  ASSERT_TRUE(loop.run_until([&] { return opener.count() == 1; }, 10s));
  EXPECT_EQ(opener.calls.at(0).at(1), login_url);
  EXPECT_TRUE(browser->pages().empty());
}

// The old "v" parameter is removed and a fixed one is added at the end of the query, while other
// parameters stay and are decoded: "a%3Ab" becomes "a:b". An address without a query gives
// std::nullopt.
TEST(WebUiOverride, ReplacesTheHostAndTheVersionParameter) {
  struct row {
    std::string url;
    std::optional<std::string> result;
  };
  std::vector<row> const rows = {
      {"http://127.0.0.1:19575/gui/index.html?v=1.5.0.6261&localauth=a%3Ab",
       "http://dev.example:8080:19575/gui/index.html?localauth=a:b&v=1.1.0.60000"},
      {"https://web.velmora.net/ui/?v=2", "https://dev.example:8080/ui/?v=1.1.0.60000"},
      {"http://127.0.0.1:19575/gui/index.html", std::nullopt},
  };
  for (auto const& r : rows) {
    std::string value = "dev.example:8080";
    EXPECT_EQ(apply_web_ui_override(r.url, value), r.result) << r.url;
  }
}

}  // namespace
}  // namespace velmora::test
