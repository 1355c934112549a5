// "/download" and "/proxy" over real HTTP against a real engine: whole files,
// ranges, refusals, methods and credentials.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_status.hpp>

#include "tests/download/download_fixture.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test::download {
namespace {

using namespace std::chrono_literals;

constexpr char const* refused_416 =
    "HTTP/1.1 416 Requested Range Not Satisfiable\r\nVary: Origin\r\nContent-Length: "
    "0\r\nConnection: close\r\n\r\n";

class download_http_test : public download_test {};

TEST_F(download_http_test, whole_files_are_served_byte_exact) {
  // Odd sizes across 16 KiB pieces, a file in the middle of the torrent, an
  // empty file and a one-byte file.
  made_torrent const t = make_torrent(dir("data"));
  add_complete(t);
  int const files = t.ti->files().num_files();
  ASSERT_EQ(files, 5);
  for (int i = 0; i < files; ++i) {
    SCOPED_TRACE(i);
    std::string const expected = file_bytes(t, i);
    auto const r = fetch(target(t, i));
    EXPECT_EQ(r.status_line(), "HTTP/1.1 200 OK");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    EXPECT_FALSE(r.header("Content-Range"));
    EXPECT_EQ(r.body(), expected);
  }
  EXPECT_EQ(stats().completed, 4u);  // the empty file needs no transfer
  EXPECT_EQ(stats().ended_short, 0u);
  EXPECT_EQ(stats().active, 0);
}

TEST_F(download_http_test, every_spelling_of_the_paths_and_keys_serves_the_same) {
  made_torrent const t = make_torrent(dir("data"));
  add_complete(t);
  std::string const expected = file_bytes(t, 1);
  std::string const hash = t.key_hex();
  std::string const upper = [&] {
    std::string s = hash;
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  for (std::string const& path : {
           "/download?ih=" + hash + "&file=1",
           "/proxy?ih=" + hash + "&file=1",
           "/DOWNLOAD?ih=" + hash + "&file=1",
           "/Proxy/anything?ih=" + hash + "&file=1",
           "/downloads.bin?ih=" + hash + "&file=1",  // a prefix is enough
           "/download?sid=" + hash + "&file=1",
           "/download?ih=&sid=" + hash + "&file=1",
           "/download?file=1&ih=" + upper,
       }) {
    SCOPED_TRACE(path);
    auto const r = fetch(path);
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.body(), expected);
  }
}

TEST_F(download_http_test, hybrid_and_v2_torrents_are_found_by_their_key) {
  for (auto kind : {torrent_kind::hybrid, torrent_kind::v2}) {
    SCOPED_TRACE(kind == torrent_kind::v2 ? "v2" : "hybrid");
    torrent_spec spec;
    spec.name = kind == torrent_kind::v2 ? "v2" : "hybrid";
    spec.kind = kind;
    made_torrent const t = make_torrent(dir(spec.name), spec);
    add_complete(t);
    // Pad files in the file list move the later files' indices.
    auto const& files = t.ti->files();
    int c = -1;
    for (int i = 0; i < files.num_files(); ++i)
      if (files.file_name(lt::file_index_t{i}) == "c.bin") c = i;
    ASSERT_GE(c, 0);
    auto const r = fetch(target(t, c), "Range: bytes=100-20000\r\n");
    EXPECT_EQ(r.status(), 206);
    EXPECT_EQ(r.body(), file_bytes(t, c).substr(100, 19901));
  }
}

TEST_F(download_http_test, ranges) {
  made_torrent const t = make_torrent(dir("data"));
  add_complete(t);
  std::string const a = file_bytes(t, 0);  // 40000 bytes over pieces 0-2
  std::string const c = file_bytes(t, 3);  // 70001 bytes from inside piece 3
  struct range_case {
    int file;
    char const* header;
    std::int64_t first, last;  // served bytes; first < 0: the whole file, 200
  };
  range_case const cases[] = {
      {0, "bytes=0-0", 0, 0},
      {0, "bytes=0-99", 0, 99},
      {0, "bytes=100-", 100, 39999},
      {0, "bytes=16380-16390", 16380, 16390},  // across a piece boundary
      {0, "bytes=16384-32767", 16384, 32767},  // exactly one piece
      {0, "bytes=39999-39999", 39999, 39999},  // the last byte
      {0, "bytes=500-2000000", 500, 39999},    // lowered to the end
      {0, "bytes=10-19, 30-39", 10, 19},       // only the first range
      {3, "bytes=1000-50000", 1000, 50000},    // a file in the middle
      {3, "bytes=70000-", 70000, 70000},
      {0, "items=0-5", -1, -1},  // not a byte range
      {0, "bytes=5", -1, -1},    // no "-"
  };
  for (auto const& rc : cases) {
    SCOPED_TRACE(rc.header);
    std::string const& whole = rc.file == 0 ? a : c;
    auto const r = fetch(target(t, rc.file), fmt::format("Range: {}\r\n", rc.header));
    if (rc.first < 0) {
      EXPECT_EQ(r.status_line(), "HTTP/1.1 200 OK");
      EXPECT_FALSE(r.header("Content-Range"));
      EXPECT_EQ(r.body(), whole);
      continue;
    }
    std::int64_t const length = rc.last - rc.first + 1;
    EXPECT_EQ(r.status_line(), "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(length));
    EXPECT_EQ(r.header("Content-Range"),
              fmt::format("bytes {}-{}/{}", rc.first, rc.last, whole.size()));
    EXPECT_EQ(r.body(),
              whole.substr(static_cast<std::size_t>(rc.first), static_cast<std::size_t>(length)));
  }

  // Not satisfiable: answered before any head line of a 206.
  for (auto const& [file, header] : std::vector<std::pair<int, char const*>>{
           {0, "bytes=40000-"},
           {0, "bytes=-500"},  // suffix ranges are refused
           {0, "bytes=300-200"},
           {2, "bytes=0-"},  // the empty file has no byte 0
       }) {
    SCOPED_TRACE(header);
    auto const r = fetch(target(t, file), fmt::format("Range: {}\r\n", header));
    EXPECT_EQ(r.raw, refused_416);
  }
}

TEST_F(download_http_test, bad_queries_and_unknown_torrents) {
  made_torrent const t = make_torrent(dir("data"));
  add_complete(t);
  // A torrent added by magnet link whose metadata never comes.
  torrent_spec other_spec;
  other_spec.name = "other";
  other_spec.seed = 7;
  made_torrent const other = make_torrent(dir("other"), other_spec);
  lt::add_torrent_params magnet = lt::parse_magnet_uri(other.magnet());
  magnet.save_path = dir("magnet");
  session_->add_torrent(std::move(magnet));

  std::string const hash = t.key_hex();
  std::string const bad_request =
      "HTTP/1.1 400 Bad Request\r\nVary: Origin\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::string const not_found =
      "HTTP/1.1 404 Not Found\r\nVary: Origin\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  struct query_case {
    std::string target;
    std::string const& expected;
  };
  query_case const cases[] = {
      {"/download", bad_request},
      {"/download?ih=" + hash, bad_request},
      {"/download?ih=" + hash + "&file=", bad_request},
      {"/download?ih=" + hash.substr(1) + "&file=0", bad_request},
      {"/download?ih=" + hash + "0&file=0", bad_request},
      {"/download?ih=" + hash + "&file=-1", bad_request},
      {"/download?ih=" + hash + "&file=5", bad_request},  // the number of files
      {"/download?ih=" + hash + "&file=4294967296", bad_request},
      {"/download?ih=" + std::string(40, 'z') + "&file=0", not_found},
      {"/download?ih=" + std::string(40, '1') + "&file=0", not_found},
      {"/download?ih=" + other.key_hex() + "&file=0", not_found},  // no metadata yet
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(fetch(c.target).raw, c.expected);
  }
  // Text that is no number reads as file 0.
  EXPECT_EQ(fetch("/download?ih=" + hash + "&file=abc").body(), file_bytes(t, 0));
}

TEST_F(download_http_test, methods) {
  made_torrent const t = make_torrent(dir("data"));
  add_complete(t);
  std::string const expected = file_bytes(t, 0);

  // HEAD: the head alone, or the next reply would be misread.
  auto const head = fetch(target(t, 0), "Range: bytes=10-19\r\n", "HEAD");
  EXPECT_EQ(head.status_line(), "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(head.header("Content-Length"), "10");
  EXPECT_EQ(head.header("Content-Range"), "bytes 10-19/40000");
  EXPECT_EQ(head.body(), "");
  EXPECT_TRUE(head.closed);

  // Every other method like GET, body included.
  for (char const* method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    auto const r = fetch(target(t, 0), "Content-Length: 0\r\n", method);
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.body(), expected);
  }

  // The preflight needs no credentials and grants GET.
  auto const preflight =
      raw_http_exchange(port(), "OPTIONS " + target(t, 0) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(preflight.status(), 200);
  EXPECT_EQ(preflight.header("Content-Length"), "0");
  EXPECT_EQ(preflight.body(), "");
}

TEST_F(download_http_test, credentials) {
  made_torrent const t = make_torrent(dir("data"));
  add_complete(t);
  std::string const forbidden =
      "HTTP/1.1 403 Forbidden\r\nVary: Origin\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  auto send = [&](std::string const& auth) {
    return raw_http_exchange(
        port(), "GET " + target(t, 0) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n");
  };
  EXPECT_EQ(send("").raw, forbidden);          // none given
  EXPECT_EQ(send(wrong_auth).raw, forbidden);  // wrong password
  EXPECT_EQ(send(guest_auth).raw, forbidden);  // no right to file data
  EXPECT_EQ(send("Authorization: Bearer x\r\n").raw, forbidden);
  EXPECT_EQ(send(admin_auth).body(), file_bytes(t, 0));
  // The web-UI token is not asked for, and no transfer began for a refusal.
  EXPECT_EQ(stats().transfers, 1u);
}

TEST_F(download_http_test, without_an_account_store_every_credential_passes) {
  made_torrent const t = make_torrent(dir("data"));
  add_complete(t);
  velmora::file_downloader open(*session_, *requests_, nullptr);
  server_.remove_handler(downloader_.get());
  server_.add_handler(&open);
  auto const none =
      raw_http_exchange(port(), "GET " + target(t, 0) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(none.status(), 403);  // credentials are still needed
  EXPECT_EQ(fetch(target(t, 0), "", "GET").body(), file_bytes(t, 0));
  server_.stop();
}

TEST_F(download_http_test,
       a_paused_torrent_serves_what_it_has_and_refuses_the_rest_before_the_head) {
  made_torrent const t = make_torrent(dir("data"));
  seeder_->add(t);
  // Only the first file downloads (pieces 0-2); then the torrent is paused.
  auto p = t.params_in(dir("partial"));
  p.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  p.file_priorities = {lt::default_priority, lt::dont_download, lt::dont_download,
                       lt::dont_download, lt::dont_download};
  auto h = session_->add_torrent(std::move(p));
  seeder_->connect(h);
  ASSERT_TRUE(wait_for_status(h, [](lt::torrent_status const& s) {
    return s.state == lt::torrent_status::finished || s.state == lt::torrent_status::seeding;
  }));
  h.pause();
  ASSERT_TRUE(wait_for_status(
      h, [](lt::torrent_status const& s) { return bool(s.flags & lt::torrent_flags::paused); }));

  EXPECT_EQ(fetch(target(t, 0)).body(), file_bytes(t, 0));
  // The second file lies in pieces 2 (there) and 3 (not there).
  EXPECT_EQ(fetch(target(t, 1), "Range: bytes=0-100\r\n").body(), file_bytes(t, 1).substr(0, 101));
  EXPECT_EQ(fetch(target(t, 1), "Range: bytes=9000-9300\r\n").raw, refused_416);
  EXPECT_EQ(fetch(target(t, 3)).raw, refused_416);
  EXPECT_EQ(fetch(target(t, 4)).raw, refused_416);

  // A paused torrent with no data at all.
  torrent_spec other_spec;
  other_spec.name = "other";
  other_spec.seed = 9;
  made_torrent const other = make_torrent(dir("other"), other_spec);
  add_without_data(other, true);
  EXPECT_EQ(fetch(target(other, 0)).raw, refused_416);
  EXPECT_EQ(stats().active, 0);
}

TEST_F(download_http_test, hostile_file_names_reach_no_header) {
  // Names with quotes, backslashes, non-ASCII and line breaks. The engine
  // turns control characters into "_" when it reads the torrent; the reply
  // head carries nothing of the name but its type.
  torrent_spec spec;
  spec.name = "hostile";
  spec.files = {
      {"a\r\nX-Injected: 1\r\n\".mp4", 0},
      {"\xc3\xa9t\xc3\xa9 \"q\" \\ '.mp3", 0},
      {"payload.bin", 20000},
  };
  made_torrent const t = make_torrent(dir("data"), spec);
  add_without_data(t, true);
  struct name_case {
    int file;
    char const* type;
  };
  for (auto const& nc : {name_case{0, "video/mp4"}, name_case{1, "audio/mpeg"}}) {
    SCOPED_TRACE(nc.file);
    auto const r = fetch(target(t, nc.file));
    EXPECT_EQ(r.status_line(), "HTTP/1.1 200 OK");
    std::vector<std::string> const expected = {
        "Content-Length: 0", std::string("Content-Type: ") + nc.type, "Accept-Ranges: bytes",
        "Vary: Origin", "Connection: close"};
    EXPECT_EQ(r.header_lines(), expected);
    EXPECT_EQ(r.body(), "");
  }
}

}  // namespace
}  // namespace velmora::test::download
