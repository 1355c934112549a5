// Finding the torrent in a multipart form: binary content, part order, the
// exact content types, and malformed forms.
#include <gtest/gtest.h>

#include <libtorrent/torrent_info.hpp>

#include "core/engine/torrent_key.hpp"
#include "libtorrent-webui/src/webui/torrent_upload.hpp"
#include "tests/support/core_api_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/torrent_factory.hpp"

namespace velmora::test {
namespace {

// Feeds hand-built form bodies to find_torrent_part and checks what comes back: the bool, the
// error code and the torrent left in p.ti. One torrent is made for the whole suite and shared
// through torrent_; file() copies its bytes into the forms, and parse turns a call into an
// outcome. Two kinds of failure are kept apart: a form with no recognised part leaves the error at
// 0, while a recognised part that does not parse sets a non-zero one.
std::string const boundary = "----formBoundaryX3p";
std::string const form_type = "multipart/form-data; boundary=" + boundary;

// The tests share the torrent behind torrent_, so they must only read it; a change made in one
// would reach the others.
class multipart_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static, so the folder object outlives this function and the tests that use the torrent made
    // in it.
    static temp_dir dir;
    // A torrent whose file holds zero bytes and the text "\r\n--" (so a
    // parser that stops at zero bytes or trusts "--" alone fails).
    for (std::uint32_t seed = 1; seed < 400; ++seed) {
      torrent_spec spec;
      spec.seed = seed;
      spec.name = "multi";
      auto t = make_torrent(dir.path(), spec);
      std::string const text(t.torrent_file.begin(), t.torrent_file.end());
      // The first seed whose torrent bytes contain a zero byte is kept. It moves to the heap
      // because it has to outlast the loop.
      if (text.find('\0') != std::string::npos) {
        torrent_ = new made_torrent(std::move(t));
        break;
      }
    }
    // If none of the 399 seeds fits, torrent_ stays null and file() would dereference it, so the
    // failure is reported here first.
    ASSERT_NE(torrent_, nullptr);
  }
  static void TearDownTestSuite() {
    delete torrent_;
    // Back to null, so that a repeated run in the same process searches again and the check in the
    // setup keeps its meaning.
    torrent_ = nullptr;
  }

  // Building the string from two iterators takes its length from the vector, so zero bytes inside
  // the torrent are kept.
  static std::string file() {
    return std::string(torrent_->torrent_file.begin(), torrent_->torrent_file.end());
  }

  static made_torrent* torrent_;
};

made_torrent* multipart_test::torrent_ = nullptr;

struct outcome {
  bool ok;
  int error;  // ec.value() afterwards
};

outcome parse(std::string const& body, std::string const& type, lt::add_torrent_params& p) {
  // Starts clear, so a 0 in the outcome means that find_torrent_part set no error.
  lt::error_code ec;
  bool const ok = find_torrent_part(body, type, p, ec);
  return {ok, ec.value()};
}

TEST_F(multipart_test, finds_the_torrent_wherever_it_stands_in_the_form) {
  // Without the explicit length the string would end at its first zero byte. The 11 covers the ten
  // characters written here and the literal's closing zero.
  std::string binary_field("\0\0\r\n--x\0--", 11);
  // Adds "----f", the first five characters of the boundary, after a line break and two dashes. A
  // match therefore has to compare the whole boundary.
  binary_field += "\r\n--" + boundary.substr(0, 5);  // a near-miss of the boundary
  struct row {
    char const* what;
    std::vector<form_part> parts;
  };
  // The same file stands at different places and under both accepted types. In the "not last" row
  // a later part has a torrent's type but unusable content, and the good part before it must still
  // be taken.
  std::vector<row> const rows = {
      {"alone", {{"torrent_file", "a.torrent", "application/x-bittorrent", file()}}},
      {"octet-stream", {{"torrent_file", "a.torrent", "application/octet-stream", file()}}},
      {"text field first",
       {{"name", "", "", "hello"},
        {"torrent_file", "a.torrent", "application/x-bittorrent", file()}}},
      {"binary field first",
       {{"blob", "b.bin", "image/png", binary_field},
        {"torrent_file", "a.torrent", "application/x-bittorrent", file()}}},
      {"not last",
       {{"torrent_file", "a.torrent", "application/x-bittorrent", file()},
        {"name", "", "", "after"},
        {"other", "c.torrent", "application/x-bittorrent", "not a torrent"}}},
      {"part without headers first",
       {{"", "", "", ""}, {"torrent_file", "a.torrent", "application/x-bittorrent", file()}}},
  };
  for (auto const& r : rows) {
    lt::add_torrent_params p;
    auto parts = r.parts;
    std::string body = multipart_body(boundary, parts);
    if (std::string(r.what) == "part without headers first") {
      // A part whose header block is empty: the blank line follows the
      // boundary line at once.
      auto const first = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"\"\r\n";
      // The cut goes by length alone, so the text in first must equal, byte for byte, what
      // multipart_body writes for a part with empty fields. If that output changes, this line has
      // to follow.
      body.replace(0, first.size(), "--" + boundary + "\r\n");
    }
    auto const o = parse(body, form_type, p);
    ASSERT_TRUE(o.ok) << r.what;
    ASSERT_NE(p.ti, nullptr) << r.what;
    EXPECT_EQ(torrent_key(p.ti->info_hashes()), torrent_->key()) << r.what;
    // The content ends before the line break of the next boundary: the
    // engine got exactly the file.
    EXPECT_EQ(p.ti->total_size(), torrent_->ti->total_size()) << r.what;
  }
}

TEST_F(multipart_test, refuses_forms_without_a_recognised_torrent_part) {
  std::string const good =
      multipart_body(boundary, {{"torrent_file", "a.torrent", "application/x-bittorrent", file()}});
  struct row {
    char const* what;
    std::string body;
    std::string type;
  };
  // The first four rows send the valid body under a wrong or incomplete form type; the others send
  // the right form type with a body that has no usable part. A part's type must match exactly, so
  // "application/octet-stream; name=a" is not recognised.
  std::vector<row> const rows = {
      {"not multipart", good, "text/plain; boundary=" + boundary},
      {"no boundary parameter", good, "multipart/form-data"},
      {"empty boundary", good, "multipart/form-data; boundary="},
      {"boundary not in the body", good, "multipart/form-data; boundary=elsewhere"},
      {"nothing after the boundary", "--" + boundary, form_type},
      {"type with a parameter",
       multipart_body(boundary, {{"f", "a.torrent", "application/octet-stream; name=a", file()}}),
       form_type},
      {"other type", multipart_body(boundary, {{"f", "a.torrent", "text/plain", file()}}),
       form_type},
      {"only fields", multipart_body(boundary, {{"a", "", "", "1"}, {"b", "", "", "2"}}),
       form_type},
      {"header block never ends",
       "--" + boundary + "\r\nContent-Type: application/x-bittorrent\r\n" + file(), form_type},
  };
  for (auto const& r : rows) {
    lt::add_torrent_params p;
    auto const o = parse(r.body, r.type, p);
    EXPECT_FALSE(o.ok) << r.what;
    // The HTTP tests in upload_test expect the same 0 in the reply when the boundary is not in the
    // body.
    EXPECT_EQ(o.error, 0) << r.what;
    EXPECT_EQ(p.ti, nullptr) << r.what;
  }
}

TEST_F(multipart_test, a_torrent_the_engine_cannot_parse_gives_its_error) {
  std::string truncated = file();
  truncated.resize(truncated.size() / 2);
  // Plain text, a file cut in half and no content at all. The empty part shows that a recognised
  // type is enough to count as a torrent part: it ends in an error, not in "nothing found".
  for (std::string const& content : {std::string("not bencoded"), truncated, std::string()}) {
    lt::add_torrent_params p;
    auto const o =
        parse(multipart_body(boundary, {{"f", "a.torrent", "application/x-bittorrent", content}}),
              form_type, p);
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.error, 0);
  }
}

TEST_F(multipart_test, a_binary_field_typed_like_a_torrent_does_not_hide_the_torrent) {
  // The explicit length keeps the leading zero byte. The field has an accepted type but is not
  // bencoded, so the search has to go on to the next part after a failed parse.
  std::string const blob("\0\x01binary\r\n--", 12);
  lt::add_torrent_params p;
  auto const o = parse(
      multipart_body(boundary, {{"pad", "pad.bin", "application/octet-stream", blob},
                                {"torrent_file", "a.torrent", "application/octet-stream", file()}}),
      form_type, p);
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(torrent_key(p.ti->info_hashes()), torrent_->key());
  // When no such part parses, the first one's error is reported.
  lt::add_torrent_params q;
  // "de" is a well-formed but empty bencoded dictionary, so it fails for want of an info entry,
  // while blob is no bencoding at all. A fresh q keeps the torrent found above out of this case.
  auto const bad =
      parse(multipart_body(boundary, {{"pad", "pad.bin", "application/octet-stream", "de"},
                                      {"other", "b.bin", "application/octet-stream", blob}}),
            form_type, q);
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error, 0);
}

TEST_F(multipart_test, the_first_torrent_part_wins) {
  torrent_spec other_spec;
  other_spec.name = "second";
  // Another name and seed give another info-hash. Both parts are valid torrents, so only the key
  // at the end can tell which one was taken.
  other_spec.seed = 77;
  temp_dir dir;
  auto const other = make_torrent(dir.path(), other_spec);
  lt::add_torrent_params p;
  auto const o =
      parse(multipart_body(boundary,
                           {{"one", "a.torrent", "application/x-bittorrent", file()},
                            {"two", "b.torrent", "application/x-bittorrent",
                             std::string(other.torrent_file.begin(), other.torrent_file.end())}}),
            form_type, p);
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(torrent_key(p.ti->info_hashes()), torrent_->key());
}

}  // namespace
}  // namespace velmora::test
