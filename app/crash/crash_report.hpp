#pragma once
// Reading crash reports: the few facts the uploader needs out of a report's
// text, the key that recognises a crash already sent, and the names of
// reports. Pure functions; any thread.
//
// A report is UTF-8 text in lines. "Date/Time:", "Identifier:" and
// "Version:" lines give the time, the program's identifier and its version;
// the lines after "Application Specific Information:" up to the next
// "Application Specific Backtrace" or "Thread" line are the program's own
// words about the crash; under the crashed thread's line ("Thread 0
// Crashed:") each frame reads "<n>   <module>   0x<address> <symbol>", and
// the first frame in the program's own module says where it crashed.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::crash {

// The text after a line's first colon, white space trimmed at both ends;
// nothing when there is no colon or nothing after it.
std::string part_after_colon(std::string_view line);

// An identifier as the uploader compares it: one beginning with "com" is
// kept; one beginning with the first letter of the short name ("v") stands
// for this program, any other for the sibling web client.
std::string normalise_identifier(std::string_view id);

struct frame {
  std::string module;
  std::string address;
  std::string symbol;
};
// A backtrace line read in four parts: the frame number (and the character
// after it) skipped, the module (single blanks kept, two end it), the
// address (ends at the first blank after a hex digit or "x"), the rest as
// the symbol.
frame parse_frame_line(std::string_view line);

// A "Date/Time:" value, "yyyy-MM-dd HH:mm:ss.SSS ±hh:mm" (or "Z"); nothing
// when it does not read.
std::optional<std::chrono::system_clock::time_point> parse_time_stamp(std::string_view text);

struct crash_info {
  std::optional<std::string> identifier;  // normalised
  std::optional<std::string> version;     // e.g. "1.5.0 (6261)"
  std::vector<std::string> app_specific_info;
  std::optional<std::chrono::system_clock::time_point> time_stamp;
  std::optional<std::string> where;  // the symbol of the first own frame of the crashed thread
};

// The facts of a report's text (already known to be UTF-8).
crash_info read_crash_info(std::string_view text);

// Reports larger than this are not read (nor sent).
inline constexpr std::uintmax_t max_report_size = 4 * 1024 * 1024;

enum class read_result { ok, unreadable, too_large };
// Reads the report at `path`: too_large past max_report_size, unreadable
// when it cannot be read or is not UTF-8 (info then stays empty).
read_result crash_info_of(std::filesystem::path const& path, crash_info& info);

// What stands for a value the report does not give, in keys and builds.
inline constexpr std::string_view placeholder = "unknown";

// The defaults key of a crash: MD5 (lowercase hex) of "<day> <version>
// <app info joined by ','> <where>", the day in local time.
std::string crash_key(crash_info const& info);

// The build number in a version text: between the first "(" and the next
// ")" (start or end of text when missing); the placeholder when empty.
std::string build_of(std::optional<std::string> const& version);

// Where the program's crash reports are kept: "Logs/DiagnosticReports" in
// the data folder.
std::filesystem::path reports_folder();

// "X.crash" -> "X.uploaded.crash".
std::filesystem::path uploaded_name(std::filesystem::path const& report);

}  // namespace velmora::crash
