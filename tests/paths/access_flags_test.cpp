/*
 * Checks what path_access_flags reports about real entries of a sandbox through its three
 * reference parameters. The query helper passes in starting flags and returns what the call left
 * of them, so a test can start from wrong values to see them replaced, or from arbitrary ones to
 * see them kept when the query fails.
 */
#include "core/paths/access_flags.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/test_env.hpp"

namespace velmora {

namespace {

namespace fs = std::filesystem;
using velmora::test::write_text;

class access_flags_test : public velmora::test::sandbox_test {};

struct flags {
  bool readable, writable, hidden;
  bool operator==(flags const&) const = default;
};

flags query(fs::path const& p, flags start) {
  path_access_flags(p.string(), start.readable, start.writable, start.hidden);
  return start;
}

TEST_F(access_flags_test, flags_of_entries) {
  fs::path const s = sandbox().path();
  write_text(s / "plain.txt", "x");
  write_text(s / ".hidden", "x");
  fs::create_directories(s / ".config");

  EXPECT_EQ(query(s / "plain.txt", {false, false, true}), (flags{true, true, false}));
  EXPECT_EQ(query(s / ".hidden", {false, false, false}), (flags{true, true, true}));
  // The trailing slash must not hide the leading dot of the last name.
  EXPECT_EQ(query(s / ".config/", {false, false, false}), (flags{true, true, true}));
  EXPECT_EQ(query(s, {false, false, true}), (flags{true, true, false}));
  EXPECT_EQ(query("/", {false, false, true}).hidden, false);

  if (::geteuid() != 0) {  // root may read and write anything
    write_text(s / "locked", "x");
    ASSERT_EQ(::chmod((s / "locked").c_str(), 0400), 0);
    EXPECT_EQ(query(s / "locked", {false, true, true}), (flags{true, false, false}));
  }
}

TEST_F(access_flags_test, failed_queries_keep_the_flags) {
  fs::path const missing = sandbox().path() / ".missing";
  // The name starts with a dot, yet hidden stays false: a missing entry changes no flag, not even
  // the one its name could decide.
  EXPECT_EQ(query(missing, {true, true, false}), (flags{true, true, false}));
  EXPECT_EQ(query(missing, {false, false, false}), (flags{false, false, false}));
  EXPECT_EQ(query(missing / "below", {true, false, true}), (flags{true, false, true}));
}

}  // namespace

}  // namespace velmora
