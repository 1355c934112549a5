// The web UI's static files: the redirect, the loose resources, the archive
// and its lookup order, bad paths, MIME types, and an archive that changes
// on disk while the server runs.
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/paths/paths.hpp"
#include "libtorrent-webui/src/webui/webui_mime.hpp"
#include "tests/webui/webui_fixture.hpp"

namespace velmora::test {
namespace {

using static_files_test = webui_test;

// Tests compare this with the whole raw reply, so the order of the headers counts as much as their
// values.
std::string const redirect =
    "HTTP/1.1 301 Moved Permanently\r\nVary: Origin\r\nContent-Length: 0\r\n"
    "Location: /gui/index.html\r\nConnection: close\r\n\r\n";
std::string const bad_path =
    "HTTP/1.1 400 Invalid Request (Bad Path)\r\nVary: Origin\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";

// A reply can have three sources here: the redirect for the bare prefix, the refusal of a bad
// path, and the fixture's last handler, whose body is "unclaimed". Comparing whole replies shows
// which one answered.
TEST_F(static_files_test, requests_outside_files_get_the_redirect_the_bad_path_or_go_on) {
  start_server();
  struct row {
    std::string target;
    std::string expected;  // whole reply
  };
  // Percent escapes are decoded before the path is judged, so "%2e%2e" is refused like "..". Two
  // dots are refused even inside a name, as in "a..b.js". The sample archive does list empty.txt,
  // but with no bytes, and such an entry is passed on like a missing one. "/guix" shows that the
  // prefix must end at a slash or at the end of the path.
  row const rows[] = {
      {"/gui", redirect},
      {"/gui/", redirect},
      {"/gui/../users.conf", bad_path},
      {"/gui/a/../b", bad_path},
      {"/gui/%2e%2e/users.conf", bad_path},
      {"/gui/js/..%2f..%2fusers.conf", bad_path},
      {"/gui/a..b.js", bad_path},
      // Neither the folder nor the archive holds these: the next handler answers.
      {"/gui/missing.js",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nunclaimed"},
      {"/gui/js",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nunclaimed"},
      {"/gui/empty.txt",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nunclaimed"},
      {"/guix/index.html",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nunclaimed"},
      {"/other",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nunclaimed"},
  };
  for (auto const& r : rows) EXPECT_EQ(get(r.target).raw, r.expected) << r.target;
}

// None of these requests carries an Authorization header or a token, yet each listed file has to
// come back with status 200.
TEST_F(static_files_test, archive_files_are_served_with_their_type_and_without_credentials) {
  start_server();
  auto const reply = get("/gui/index.html");
  EXPECT_EQ(
      reply.raw,
      "HTTP/1.1 200 OK\r\nContent-Length: 48\r\nContent-Type: text/html\r\n"
      "Vary: Origin\r\nConnection: close\r\n\r\n<html><body>index from the archive</body></html>");

  struct row {
    std::string target;
    std::optional<std::string> type;
    std::string body;
  };
  // The rows below pick entries by position, so the order in sample_webui() matters: 2 is
  // js/app.js, 6 is data.bin.
  auto const files = sample_webui();
  row const rows[] = {
      {"/gui/js/app.js", "text/javascript", files[2].content},
      {"/gui/css/site.CSS", "text/css", files[3].content},
      {"/gui/img/logo.png", "image/png", files[4].content},
      {"/gui/fonts/a.woff2", "application/font-woff2", files[5].content},
      {"/gui/data.bin", std::nullopt, files[6].content},
      // The prefix is matched in any case; the entry name is not.
      {"/GUI/index.html", "text/html", files[0].content},
      {"/Gui/noauth.html", "text/html", files[1].content},
  };
  for (auto const& r : rows) {
    auto const rep = get(r.target);
    EXPECT_EQ(rep.status(), 200) << r.target;
    // An empty optional stands for a missing header: data.bin has an extension without a known
    // type and must be sent with no Content-Type at all.
    EXPECT_EQ(rep.header("Content-Type"), r.type) << r.target;
    EXPECT_EQ(rep.body(), r.body) << r.target;
    EXPECT_EQ(rep.header("Content-Length"), std::to_string(r.body.size())) << r.target;
  }
  // Only the "/gui" part ignores case. The archive holds "index.html", so this name finds nothing.
  EXPECT_EQ(get("/gui/INDEX.html").status(), 404);
}

TEST_F(static_files_test, an_allowed_origin_gets_the_grant_on_files_and_preflights) {
  start_server();
  auto const file = get("/gui/js/app.js", "Origin: http://127.0.0.1:38565\r\n");
  EXPECT_EQ(file.header("Access-Control-Allow-Origin"), "http://127.0.0.1:38565");
  EXPECT_EQ(file.header("Access-Control-Allow-Credentials"), "true");

  // The path names no file: a preflight is answered from its headers alone, before any lookup. The
  // private-network grant is in the reply because the request asks for it.
  auto const pre = request("OPTIONS", "/gui/anything/at/all",
                           "Origin: http://127.0.0.1:38565\r\n"
                           "Access-Control-Request-Private-Network: true\r\n");
  EXPECT_EQ(pre.raw,
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nVary: Origin\r\n"
            "Access-Control-Allow-Origin: http://127.0.0.1:38565\r\n"
            "Access-Control-Allow-Credentials: true\r\n"
            "Access-Control-Allow-Private-Network: true\r\n"
            "Access-Control-Allow-Methods: DELETE, GET, OPTIONS, POST, PUT\r\n"
            "Access-Control-Allow-Headers: Content-Type, X-Vlweb-Token\r\n"
            "Access-Control-Max-Age: 86400\r\nConnection: close\r\n\r\n");
  // A foreign origin still gets status 200, but without the Access-Control headers, and that
  // absence is what makes a browser block the call.
  EXPECT_EQ(request("OPTIONS", "/gui/x", "Origin: http://evil.example\r\n").raw,
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nVary: Origin\r\nConnection: close\r\n\r\n");
}

// Three places can hold a file, and they are tried in the order loose file, data folder archive,
// resources archive. The files change while the server runs, so the choice has to be made anew for
// each request.
TEST_F(static_files_test, loose_resources_come_first_then_the_data_folder_archive) {
  write_loose("index.html", "loose index");
  write_zip(data_archive(),
            {{"index.html", "index of the data folder"}, {"only-data.js", "data js"}});
  start_server();
  EXPECT_EQ(get("/gui/index.html").body(), "loose index");
  // The data folder's archive replaces the resources' one entirely.
  EXPECT_EQ(get("/gui/only-data.js").body(), "data js");
  // js/app.js is in the resources archive, but a miss in the data folder's archive does not fall
  // back to it. Mixing the two could pair pages and scripts of different versions.
  EXPECT_EQ(get("/gui/js/app.js").status(), 404);

  // Without it, the resources' archive serves again.
  std::filesystem::remove(data_archive());
  EXPECT_EQ(get("/gui/js/app.js").body(), "console.log('app');");
  // A folder where a loose file might be is skipped.
  std::filesystem::create_directories(sandbox().sub("resources/webui/js/app.js"));
  EXPECT_EQ(get("/gui/js/app.js").body(), "console.log('app');");
}

// The fixture has already written a good archive at this path, and the text replaces it before the
// start. A broken archive must neither keep the server from starting nor cause an error reply: the
// request goes on to the next handler.
TEST_F(static_files_test, an_archive_that_cannot_be_opened_serves_nothing) {
  write_text(resources_archive(), "this is not a zip archive at all");
  start_server();
  EXPECT_EQ(get("/gui/index.html").body(), "unclaimed");
  // The 403 page then has an empty body.
  auto const refused = get("/gui/token.html");
  // Unlike a missing file, a refused page is answered here and not passed on, even when there is
  // no text to show.
  EXPECT_EQ(refused.raw,
            "HTTP/1.1 403 Forbidden\r\nVary: Origin\r\nContent-Length: 0\r\n"
            "Content-Type: text/html\r\nConnection: close\r\n\r\n");
}

TEST_F(static_files_test, a_replaced_or_rewritten_archive_is_noticed) {
  start_server();
  // This first read matters: it makes the server use the old archive, so that the later requests
  // test whether it notices the change and not just a first opening.
  EXPECT_EQ(get("/gui/index.html").body(), sample_webui()[0].content);

  // Replaced by rename, as an update does.
  std::string const next = sandbox().sub("next.zip");
  write_zip(next, {{"index.html", "second version"}, {"new.js", "new"}});
  // Both paths are in the sandbox, so the rename swaps the file in one step and no request can
  // meet a half-written archive.
  std::filesystem::rename(next, resources_archive());
  EXPECT_EQ(get("/gui/index.html").body(), "second version");
  EXPECT_EQ(get("/gui/new.js").body(), "new");
  EXPECT_EQ(get("/gui/js/app.js").status(), 404);

  // Rewritten in place with the same size and the old time stamp: the
  // change time still tells.
  struct stat before {};
  // The times must be taken before the rewrite, which sets a new modification time.
  ASSERT_EQ(::stat(resources_archive().c_str(), &before), 0);
  // "second version" and "third version!" are both 14 bytes long, and the other entry is
  // unchanged, so the size gives no hint.
  write_zip(resources_archive(), {{"index.html", "third version!"}, {"new.js", "new"}});
  // utimensat takes the access time first, then the modification time. It cannot set the change
  // time, which the system moves forward on this very call.
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, resources_archive().c_str(), times, 0), 0);
  EXPECT_EQ(get("/gui/index.html").body(), "third version!");

  // Removed: nothing is served from it any more.
  std::filesystem::remove(resources_archive());
  EXPECT_EQ(get("/gui/index.html").body(), "unclaimed");
}

TEST_F(static_files_test, an_entry_whose_bytes_do_not_match_its_checksum_is_not_served) {
  std::string const marker = "MARKER-content-of-the-page";
  write_zip(resources_archive(), {{"page.html", marker, true}, {"ok.html", "fine", true}});
  {
    // The inner block closes the file, and so flushes the changed byte, before the server starts.
    std::fstream f(resources_archive(), std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // This works only if the page is stored uncompressed, with its text readable in the archive.
    // The assertion stops the test if it is not.
    auto const at = bytes.find(marker);
    ASSERT_NE(at, std::string::npos);
    // A file stream needs a seek between reading and writing. Turning "M" into "m" keeps every
    // length and offset valid, so only the checksum can reveal the damage.
    f.seekp(static_cast<std::streamoff>(at));
    f.put('m');
  }
  start_server();
  EXPECT_EQ(get("/gui/page.html").body(), "unclaimed");
  EXPECT_EQ(get("/gui/ok.html").body(), "fine");
}

TEST_F(static_files_test, many_workers_read_the_archive_at_once) {
  std::vector<zip_entry> files;
  // Each file has its own letter and length, from 1000 bytes of "a" to 2843 bytes of "t", so bytes
  // mixed up between two requests would show.
  for (int i = 0; i < 20; ++i)
    files.push_back({"f" + std::to_string(i) + ".js",
                     std::string(1000 + i * 97, static_cast<char>('a' + i % 26))});
  write_zip(resources_archive(), files);
  // Sixteen workers for twelve clients, so that no client has to wait for a free one.
  start_server(16);
  std::atomic<int> bad{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 12; ++t) {
    // The counter and the files are shared by reference, but t is copied because the loop goes on
    // changing it.
    clients.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Client t starts at file t and wraps around, so client 11 ends with files 8, 9 and 10.
        // Different entries are thus read at the same time.
        auto const& f = files[static_cast<std::size_t>((i + t) % 20)];
        if (raw_http_exchange(port(), "GET /gui/" + f.name + " HTTP/1.1\r\n\r\n").body() !=
            f.content)
          ++bad;
      }
    });
  }
  // The joins must come before the count is read and before the objects the threads refer to go
  // away.
  for (auto& c : clients) c.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(webui_mime_type, extension_table) {
  struct row {
    std::string_view name;
    std::optional<std::string_view> type;
  };
  // The last extension decides, in any case: "a.js.map" is judged by "map", not "js". A name that
  // is only an extension, such as ".css", has no type, nor has one that ends in a dot.
  row const rows[] = {
      {"/gui/a.css", "text/css"},
      {"/gui/a.HTML", "text/html"},
      {"/gui/a.js", "text/javascript"},
      {"/gui/favicon.ico", "image/x-icon"},
      {"/gui/f.ttf", "application/font-sfnt"},
      {"/gui/f.eot", "application/vnd.ms-fontobject"},
      {"/gui/f.woff", "application/font-woff"},
      {"/gui/f.woff2", "application/font-woff2"},
      {"/gui/p.Png", "image/png"},
      {"/gui/i.svg", "image/svg+xml"},
      {"/gui/a.json", std::nullopt},
      {"/gui/a.js.map", std::nullopt},
      {"/gui/noext", std::nullopt},
      {".css", std::nullopt},
      {"a.", std::nullopt},
  };
  for (auto const& r : rows) EXPECT_EQ(webui_mime_type(r.name), r.type) << r.name;
}

}  // namespace
}  // namespace velmora::test
