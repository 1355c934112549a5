// The updaters' fetches over real loopback HTTP(S): replies into memory,
// packages streamed to a private file that never outlives its completion,
// the caps, and loopback mode's refusal of every other host.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <future>

#include "telemetry/update/url_session.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Registers replies on loopback servers, starts url_session tasks and turns their completions into
// plain return values. The helpers data and download pass the completion's arguments through a
// promise and wait for it. What a test wants to know about a downloaded file is read inside the
// completion, because the file is removed once that returns. Most checks compare error, status and
// content with what was served; the last test destroys the session in the middle of a download
// instead.
struct data_result {
  std::error_code ec;
  net::response r;
};

// A snapshot for use after the completion: file is then just a path, whose file is gone unless the
// completion moved it.
struct download_result {
  std::error_code ec;
  unsigned status = 0;
  std::string file;
  std::string content;  // read inside the completion
  unsigned mode = 0;
};

class url_session_test : public ::testing::Test {
 protected:
  // The caps are small so that replies of 1001 and 100001 bytes go over them by exactly one byte.
  url_session_options options() {
    url_session_options o;
    o.loopback_only = true;
    o.io_timeout = 20s;
    o.max_data = 1000;
    o.max_download = 100000;
    o.user_agent = "velmora-test";
    // Without the test's own authority the https server's certificate would not verify.
    o.tls.extra_ca_pem = ca.cert_pem();
    return o;
  }

  data_result data(url_session& s, std::string const& url) {
    // The completion writes to this local through a reference. If the 60 s run out, the
    // expectation fails but get() still waits, so p does not go away under a late completion.
    std::promise<data_result> p;
    s.data_task(url, [&](std::error_code ec, net::response const& r) { p.set_value({ec, r}); });
    auto f = p.get_future();
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready) << "no completion for " << url;
    return f.get();
  }

  download_result download(url_session& s, std::string const& url, std::string const& keep = "") {
    std::promise<download_result> p;
    s.download_task(
        url, folder.str(),
        [&](std::error_code ec, net::response_head const& head, std::string const& file) {
          download_result d{ec, head.status, file, {}, 0};
          // An empty path means that no file was kept, as in the failing cases below.
          if (!file.empty()) {
            d.content = read_text(file);
            struct stat st {};
            ::stat(file.c_str(), &st);
            d.mode = st.st_mode & 0777;
            // Has to happen before the completion returns, since the session removes whatever
            // still lies at the old path.
            if (!keep.empty()) fs::rename(file, keep);
          }
          p.set_value(d);
        });
    auto f = p.get_future();
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready) << "no completion for " << url;
    return f.get();
  }

  // The file goes right after the completion returns, which is after the
  // test has its result: waited for.
  bool folder_empty() const {
    return wait_until([&] { return fs::is_empty(folder.path()); });
  }

  test_ca ca;
  loopback_http_server http;
  // Needs a certificate from ca, which is therefore declared first.
  loopback_http_server https{ca.issue_localhost()};
  temp_dir folder;
};

TEST_F(url_session_test, data_tasks_answer_every_status_and_keep_to_the_caps) {
  http.on("/feed", http_reply::text(200, "<rss/>"));
  http.on("/moved", http_reply::redirect(302, "/feed"));
  http.on("/big", http_reply::huge(1001));
  https.on("/config", http_reply::text(200, "{\"url\":\"x\"}", "application/json"));
  url_session s(options());

  struct row {
    std::string url;
    std::error_code ec;
    unsigned status;
    std::string body;
  };
  // The redirect is followed, so /moved reports the status and body of /feed. A 404 is an answer,
  // not an error. The ftp address names the loopback host and still fails, on its scheme.
  std::vector<row> const rows = {
      {http.url("/feed"), {}, 200, "<rss/>"},
      {http.url("/moved"), {}, 200, "<rss/>"},
      {http.url("/missing"), {}, 404, ""},
      {https.url("/config"), {}, 200, "{\"url\":\"x\"}"},
      {http.url("/big"), net::errc::too_large, 0, ""},
      {"http://update.example.invalid/feed", net::errc::address_refused, 0, ""},
      {"ftp://127.0.0.1/feed", net::errc::bad_scheme, 0, ""},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.url);
    auto const got = data(s, r.url);
    EXPECT_EQ(got.ec, r.ec) << got.ec.message();
    // With an error expected there is no reply to compare, so the 0 in those rows is not checked;
    // an empty body in a row means the same for the body.
    if (!r.ec) {
      EXPECT_EQ(got.r.head.status, r.status);
      if (!r.body.empty()) {
        EXPECT_EQ(got.r.body, r.body);
      }
    }
  }
  auto const reqs = http.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.front().header("User-Agent"), "velmora-test");
}

TEST_F(url_session_test, downloads_go_to_a_private_file_that_is_gone_after_the_completion) {
  std::string const package(50000, 'p');
  https.on("/webui.zip", http_reply::text(200, package, "application/zip"));
  // Chunked framing announces no length, so the cap can take effect only by counting bytes as they
  // arrive.
  http.on("/huge", http_reply::huge(100001, http_reply::framing::chunked));
  // Promises 5000 bytes and sends 9 before the end.
  http.on("/cut",
          http_reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\nonly this"));
  http.on("/gone", http_reply::text(404, "not here"));
  url_session s(options());

  auto const good = download(s, https.url("/webui.zip"));
  EXPECT_FALSE(good.ec) << good.ec.message();
  EXPECT_EQ(good.status, 200u);
  EXPECT_EQ(good.content, package);
  EXPECT_EQ(good.mode, 0600u);
  EXPECT_EQ(fs::path(good.file).parent_path(), folder.path());
  EXPECT_TRUE(folder_empty()) << "the file goes once the completion returns";

  // A completion that moves the file keeps it.
  std::string const kept = folder.sub("kept.zip");
  EXPECT_FALSE(download(s, https.url("/webui.zip"), kept).ec);
  EXPECT_EQ(read_text(kept), package);
  // Cleared away because the checks below expect an empty folder.
  fs::remove(kept);

  // A status is no error: the caller looks at it.
  auto const missing = download(s, http.url("/gone"));
  EXPECT_FALSE(missing.ec);
  EXPECT_EQ(missing.status, 404u);

  struct row {
    std::string url;
    std::error_code ec;
  };
  std::vector<row> const failing = {
      {http.url("/huge"), net::errc::too_large},
      {"https://downloads.example.invalid/webui.zip", net::errc::address_refused},
  };
  for (auto const& r : failing) {
    auto const got = download(s, r.url);
    EXPECT_EQ(got.ec, r.ec) << r.url << ": " << got.ec.message();
    EXPECT_EQ(got.file, "") << r.url;
    EXPECT_TRUE(folder_empty()) << r.url;
  }
  // Kept out of the table because the test asks for some error here, without fixing which one.
  auto const cut = download(s, http.url("/cut"));
  EXPECT_TRUE(cut.ec) << "a body shorter than its length is an error";
  EXPECT_EQ(cut.file, "");
  EXPECT_TRUE(folder_empty());
}

TEST_F(url_session_test, a_session_that_goes_drops_its_downloads_and_their_files) {
  http.on("/stall", http_reply::stalled());
  // Declared outside the block so that it outlives the session, whose completion holds a reference
  // to it. Atomic because the completion may run on another thread.
  std::atomic<int> completions{0};
  {
    url_session s(options());
    s.download_task(
        http.url("/stall"), folder.str(),
        [&](std::error_code, net::response_head const&, std::string const&) { ++completions; });
    // Once the request has arrived, the download is under way and the stalled reply keeps it from
    // finishing.
    ASSERT_TRUE(http.wait_for_requests(1));
    EXPECT_FALSE(fs::is_empty(folder.path())) << "the file exists while the download runs";
  }
  EXPECT_TRUE(folder_empty());
  // Dropping the session may end the download with one completion or with none, but not with two.
  EXPECT_LE(completions.load(), 1);
}

}  // namespace
}  // namespace velmora::test
