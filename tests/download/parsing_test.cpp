// The request's own parts: the Range header and the query, as tables.
#include <gtest/gtest.h>

#include "libtorrent-webui/src/download/byte_range.hpp"
#include "libtorrent-webui/src/download/download_query.hpp"

namespace velmora::test::download {
namespace {

using kind = velmora::byte_range::kind;

// Both ends are inclusive, so a length is last - first + 1: 0-0 is one byte, and 0 to -1 is the
// empty file's zero bytes.
struct range_case {
  char const* header;  // null: no header
  std::int64_t size;
  kind type;
  std::int64_t first, last;
};

TEST(byte_range, table) {
  constexpr std::int64_t all = 1000;
  // A header lacking "bytes=" or "-" is ignored and gives the whole file, but one that has both
  // and makes no usable range is unsatisfiable, as "bytes=x-5" is. An end past the file is
  // lowered, so 500-2000 of 1000 bytes becomes 500-999, while a start at or past the size cannot
  // be met.
  range_case const cases[] = {
      {nullptr, all, kind::whole, 0, 999},
      {"bytes=100-", all, kind::partial, 100, 999},
      {"bytes=0-0", all, kind::partial, 0, 0},
      {"bytes=500-2000", all, kind::partial, 500, 999},
      {"bytes=999-999", all, kind::partial, 999, 999},
      {"bytes=0-99,200-299", all, kind::partial, 0, 99},                // only the first range
      {"bytes=100-,200-300", all, kind::partial, 100, 999},             // open-ended first range
      {"bytes=0-99999999999999999999999", all, kind::partial, 0, 999},  // saturates
      {"bytes=1000-", all, kind::unsatisfiable, 0, -1},
      {"bytes=-500", all, kind::unsatisfiable, 0, -1},  // suffix ranges are refused
      {"bytes=300-200", all, kind::unsatisfiable, 0, -1},
      {"bytes=x-5", all, kind::unsatisfiable, 0, -1},
      {"bytes=99999999999999999999999-", all, kind::unsatisfiable, 0, -1},
      {"items=0-5", all, kind::whole, 0, 999},  // no "bytes="
      {"bytes=5", all, kind::whole, 0, 999},    // no "-"
      {"", all, kind::whole, 0, 999},
      {nullptr, 0, kind::whole, 0, -1},  // empty file: length 0
      {"bytes=0-", 0, kind::unsatisfiable, 0, -1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(none)");
    // A null header must become nullopt, since a string_view cannot be built from a null pointer;
    // the "" row therefore tests a header that is present but empty.
    auto const r = velmora::parse_byte_range(
        c.header ? std::optional<std::string_view>(c.header) : std::nullopt, c.size);
    EXPECT_EQ(r.type, c.type);
    // The 0 and -1 in unsatisfiable rows only fill the fields and are not compared.
    if (r.type != kind::unsatisfiable) {
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.last, c.last);
    }
  }
}

TEST(download_query, table) {
  std::string const h40(40, 'a');
  struct query_case {
    std::optional<std::string> query;
    bool ok;
    std::int64_t file;
  };
  // The hash is judged by its length here: 39 and 41 characters fail, 40 pass. The file index is
  // not checked against a torrent, so -1 parses, and the HTTP tests expect the 400 for it later.
  query_case const cases[] = {
      {std::nullopt, false, 0},
      {"ih=" + h40, false, 0},             // no file
      {"ih=" + h40 + "&file=", false, 0},  // empty file
      {"ih=" + std::string(39, 'a') + "&file=1", false, 0},
      {"ih=" + std::string(41, 'a') + "&file=1", false, 0},
      {"ih=&sid=" + h40 + "&file=2", true, 2},  // sid stands in for an empty ih
      {"sid=" + h40 + "&file=3", true, 3},
      {"file=7&ih=" + h40, true, 7},
      {"ih=" + h40 + "&file=abc", true, 0},  // not a number reads as 0
      {"ih=" + h40 + "&file=-1", true, -1},
      {"ih=" + h40 + "&file=12x", true, 12},
      {"ih=" + h40 + "&file=99999999999999999999", true, INT64_MAX},
      {"xih=" + h40 + "&file=1", false, 0},  // names are matched whole
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.query.value_or("(none)"));
    auto const q = velmora::parse_download_query(c.query ? std::optional<std::string_view>(*c.query)
                                                         : std::nullopt);
    // A mismatch ends the whole test, so later rows do not run, unlike the range table, which
    // carries on.
    ASSERT_EQ(q.has_value(), c.ok);
    if (q) {
      // For the row with an empty ih, this shows that the hash was taken from sid.
      EXPECT_EQ(q->info_hash.size(), 40u);
      EXPECT_EQ(q->file, c.file);
    }
  }
}

}  // namespace
}  // namespace velmora::test::download
