// Reading crash reports: the facts, the key and the names the uploader uses.
#include <gtest/gtest.h>

#include <ctime>

#include "app/crash/crash_report.hpp"
#include "app/shell/text_helpers.hpp"

namespace velmora::crash {
namespace {

// Checks how crash reports are read, from single lines up to a whole text. Header lines, frame
// lines and time stamps are tried alone first. Then read_crash_info gathers such parts into a
// crash_info, and crash_key hashes that into the key of the crash. Two tests share report_text, so
// a change to its lines moves both the expected where and the expected key. Nothing here touches
// the disk: uploaded_name is tried on the path text alone.
TEST(crash_report, part_after_colon_trims_and_needs_text_after_the_colon) {
  struct row {
    char const* line;
    char const* expected;
  } const rows[] = {
      {"Version:   1.5.0 (6261)  \r", "1.5.0 (6261)"},
      {"Identifier:com.velmora.vlweb", "com.velmora.vlweb"},
      {"Date/Time: 2026-12-17 10:00:00.000 +01:00", "2026-12-17 10:00:00.000 +01:00"},
      {"no colon here", ""},
      {"Version:", ""},
      {"Version:   ", ""},
  };
  for (auto const& r : rows) EXPECT_EQ(part_after_colon(r.line), r.expected) << r.line;
}

// The test is on the letters "com" and not on a dot after them, so "community" passes unchanged.
// The two short names get a prefix, and an empty name ends up the same as "kvweb".
TEST(crash_report, identifiers_are_normalised_by_their_first_letters) {
  EXPECT_EQ(normalise_identifier("com.velmora.vlweb"), "com.velmora.vlweb");
  EXPECT_EQ(normalise_identifier("community"), "community");
  EXPECT_EQ(normalise_identifier("vlweb"), "com.kelvasse.vlweb");
  EXPECT_EQ(normalise_identifier("kvweb"), "com.kelvasse.kvweb");
  EXPECT_EQ(normalise_identifier(""), "com.kelvasse.kvweb");
}

// The leading frame index is dropped, and the symbol is the rest of the line after the address,
// blanks included. An empty line gives three empty parts and is no error.
TEST(crash_report, frame_lines_split_into_module_address_and_symbol) {
  struct row {
    char const* line;
    frame expected;
  } const rows[] = {
      {"3   com.kelvasse.vlweb        0x000000010a1b2c3d main + 61",
       {"com.kelvasse.vlweb", "0x000000010a1b2c3d", "main + 61"}},
      // A single blank belongs to the module name; two end it.
      {"12  Some Framework  0x7fff1234 -[Foo bar:] + 12",
       {"Some Framework", "0x7fff1234", "-[Foo bar:] + 12"}},
      {"0   libc.so.6           0x00007f3a5c029d90 libc.so.6 + 171408",
       {"libc.so.6", "0x00007f3a5c029d90", "libc.so.6 + 171408"}},
      {"", {"", "", ""}},
  };
  for (auto const& r : rows) {
    auto const f = parse_frame_line(r.line);
    EXPECT_EQ(f.module, r.expected.module) << r.line;
    EXPECT_EQ(f.address, r.expected.address) << r.line;
    EXPECT_EQ(f.symbol, r.expected.symbol) << r.line;
  }
}

TEST(crash_report, time_stamps_read_with_their_zone) {
  using namespace std::chrono;
  auto const t = parse_time_stamp("2026-12-17 10:20:30.456 +01:30");
  ASSERT_TRUE(t);
  // The offset is taken off to get UTC: 10:20:30.456 at +01:30 is 08:50:30.456.
  EXPECT_EQ(*t, sys_days{2026y / December / 17} + 8h + 50min + 30s + 456ms);
  auto const z = parse_time_stamp("2026-12-17 10:20:30.000 Z");
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, sys_days{2026y / December / 17} + 10h + 20min + 30s);
  // A well-shaped stamp must also be a real date, so month 13 and 30 February fail. The offset
  // needs its sign, and a "T" between date and time is refused.
  for (char const* bad :
       {"", "2026-12-17", "2026-13-17 10:20:30.000 +00:00", "2026-02-30 10:20:30.000 +00:00",
        "2026-12-17 10:20:30.000 0100", "2026-12-17T10:20:30.000 +00:00"})
    EXPECT_FALSE(parse_time_stamp(bad)) << bad;
}

// Holds three frames that must not be picked: an own frame in Thread 1, which did not crash, the
// libc frame on top of Thread 3, and a second own frame further down.
constexpr char const* report_text =
    "Process:         velmora [42]\n"
    "Identifier:      com.kelvasse.vlweb\n"
    "Version:         1.5.0 (6261)\n"
    "Date/Time:       2026-12-17 10:20:30.456 +00:00\n"
    "\n"
    "Application Specific Information:\n"
    "signal 11 (SIGSEGV)\n"
    "Thread 1:\n"
    "0   com.kelvasse.vlweb   0x0000000000001000 not + 1\n"
    "Thread 3 Crashed:\n"
    "0   libc.so.6            0x00007f3a5c029d90 libc.so.6 + 171408\n"
    "3   com.kelvasse.vlweb        0x000000010a1b2c3d main + 61\n"
    "4   com.kelvasse.vlweb        0x000000010a1b2c3d later + 1\n";

TEST(crash_report, the_first_own_frame_of_the_crashed_thread_says_where) {
  auto const info = read_crash_info(report_text);
  EXPECT_EQ(info.identifier, "com.kelvasse.vlweb");
  EXPECT_EQ(info.version, "1.5.0 (6261)");
  EXPECT_EQ(info.app_specific_info, std::vector<std::string>{"signal 11 (SIGSEGV)"});
  ASSERT_TRUE(info.time_stamp);
  EXPECT_EQ(info.where, "main + 61");
}

TEST(crash_report, a_report_without_the_facts_leaves_them_out) {
  // The crashed thread has a well-formed frame, yet where stays unset, because no Identifier line
  // says that "x" is the program's own module.
  auto const info = read_crash_info("Thread 0 Crashed:\n0   x   0x1 y\n");
  EXPECT_FALSE(info.identifier);
  EXPECT_FALSE(info.version);
  EXPECT_FALSE(info.time_stamp);
  EXPECT_FALSE(info.where);
  EXPECT_TRUE(info.app_specific_info.empty());
}

TEST(crash_report, the_key_is_the_md5_of_day_version_info_and_where) {
  auto const info = read_crash_info(report_text);
  // The day is the local one of the time stamp.
  std::time_t const secs = std::chrono::system_clock::to_time_t(*info.time_stamp);
  std::tm tm{};
  ASSERT_TRUE(localtime_r(&secs, &tm));
  char day[16];
  // The day depends on the zone of the machine, so it is worked out here and not written down:
  // 10:20 UTC on the 17th is already the 18th at +14:00.
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  EXPECT_EQ(crash_key(info),
            text::md5_hex(std::string(day) + " 1.5.0 (6261) signal 11 (SIGSEGV) main + 61"));
  crash_info empty;
  // A missing fact keeps its place as "unknown", so the key is still made from four parts.
  EXPECT_EQ(crash_key(empty), text::md5_hex("unknown unknown unknown unknown"));
  crash_info two;
  two.app_specific_info = {"a", "b"};
  // Several info lines are joined by a comma without a blank.
  EXPECT_EQ(crash_key(two), text::md5_hex("unknown unknown a,b unknown"));
}

// Without parentheses the whole version serves as the build. A missing closing one does no harm,
// but empty parentheses count as no build.
TEST(crash_report, the_build_is_what_the_version_holds_in_parentheses) {
  EXPECT_EQ(build_of(std::string("1.5.0 (6261)")), "6261");
  EXPECT_EQ(build_of(std::string("1.5.0")), "1.5.0");
  EXPECT_EQ(build_of(std::string("1.5.0 (6261")), "6261");
  EXPECT_EQ(build_of(std::string("()")), "unknown");
  EXPECT_EQ(build_of(std::nullopt), "unknown");
}

TEST(crash_report, an_uploaded_report_keeps_its_name_with_a_new_extension) {
  EXPECT_EQ(uploaded_name("/r/Velmora_2026-12-17-102030_42.crash"),
            "/r/Velmora_2026-12-17-102030_42.uploaded.crash");
}

}  // namespace
}  // namespace velmora::crash
