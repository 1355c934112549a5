/*
 * Turns the text of a crash report into the few facts that identify a crash, and those facts into
 * a key. crash_info_of checks size and encoding, then read_crash_info goes through the lines once
 * with two flags: inside the program's own section, and under the crashed thread. crash_key hashes
 * the result, with the placeholder for each missing fact. No state is kept between calls, and a
 * time that does not parse ends as an empty optional, not as an error.
 */
#include "app/crash/crash_report.hpp"

#include <ctime>
#include <fstream>
#include <system_error>

#include "app/shell/text_helpers.hpp"
#include "core/paths/paths.hpp"
#include "telemetry/reports/utf8_check.hpp"

namespace velmora::crash {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Reads `n` decimal digits at `pos`; -1 when they are not all digits.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!is_digit(s[i])) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

std::string local_day(std::chrono::system_clock::time_point t) {
  std::time_t const secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (!localtime_r(&secs, &tm)) return std::string(placeholder);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

// Splits at the first colon only, so the colons inside a time stay in the value.
std::string part_after_colon(std::string_view line) {
  auto const colon = line.find(':');
  if (colon == std::string_view::npos || colon + 1 == line.size()) return {};
  return std::string(trim(line.substr(colon + 1)));
}

std::string normalise_identifier(std::string_view id) {
  if (starts_with(id, "com")) return std::string(id);
  if (starts_with(id, "v")) return "com.kelvasse.vlweb";
  return "com.kelvasse.kvweb";
}

// For example, "0   com.example.app   0x00000000004011a6 app + 4518" gives the module
// "com.example.app", the address "0x00000000004011a6" and the symbol "app + 4518".
frame parse_frame_line(std::string_view line) {
  frame f;
  std::size_t i = 0;
  while (i < line.size() && is_digit(line[i])) ++i;
  if (i < line.size()) ++i;  // the character after the frame number
  while (i < line.size() && is_space(line[i])) ++i;
  // The module: a single blank belongs to it, two in a row end it.
  for (; i < line.size(); ++i) {
    if (is_space(line[i]) && i + 1 < line.size() && is_space(line[i + 1])) break;
    f.module += line[i];
  }
  // Only a line that ends in a single blank leaves one here; two blanks stop the loop before the
  // first is added.
  if (!f.module.empty() && is_space(f.module.back())) f.module.pop_back();
  while (i < line.size() && is_space(line[i])) ++i;
  bool seen = false;
  for (; i < line.size(); ++i) {
    if (is_space(line[i]) && seen) break;
    if (line[i] == 'x' || is_hex(line[i])) seen = true;
    f.address += line[i];
  }
  while (i < line.size() && is_space(line[i])) ++i;
  f.symbol = std::string(line.substr(i));
  return f;
}

std::optional<std::chrono::system_clock::time_point> parse_time_stamp(std::string_view text) {
  text = trim(text);
  // yyyy-MM-dd HH:mm:ss.SSS then the zone
  if (text.size() < 24 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':' || text[19] != '.')
    return std::nullopt;
  int const year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  int const hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  int const millis = digits(text, 20, 3);
  // Second 60 is let through for a leap second; the sum below carries it into the next minute.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 60 || millis < 0)
    return std::nullopt;
  // The date and time fill positions 0 to 22. The zone follows, with or without a blank before it.
  std::string_view zone = trim(text.substr(23));
  int offset_minutes = 0;
  if (zone == "Z") {
    offset_minutes = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int const h = digits(zone, 1, 2), m = digits(zone, 4, 2);
    if (h < 0 || m < 0 || h > 23 || m > 59) return std::nullopt;
    offset_minutes = (h * 60 + m) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  using namespace std::chrono;
  auto const ymd = year_month_day{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                                  std::chrono::day{unsigned(day)}};
  // Catches days that pass the range test but do not exist in their month, such as 30 February.
  if (!ymd.ok()) return std::nullopt;
  auto const local =
      sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} + milliseconds{millis};
  // Subtracting the offset turns local time into UTC: 01:30 at +02:00 becomes 23:30 of the day
  // before. "-05:30" gives -330 minutes, so time is added.
  return time_point_cast<system_clock::duration>(local - minutes{offset_minutes});
}

crash_info read_crash_info(std::string_view text) {
  crash_info info;
  bool in_section = false;
  bool in_crashed_thread = false;
  std::size_t start = 0;
  // start may equal the size, so a text ending in a newline yields one last empty line. After a
  // last line without a newline, start is size + 1 and the loop ends.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view const line = text.substr(start, end - start);
    start = end + 1;

    if (starts_with(line, "Application Specific Information:")) {
      in_section = true;
      continue;
    }
    if (starts_with(line, "Application Specific Backtrace")) {
      in_section = false;
      continue;
    }
    if (starts_with(line, "Thread")) {
      in_section = false;
      in_crashed_thread = line.find("Crashed") != std::string_view::npos;
      continue;
    }
    if (starts_with(line, "Date/Time:")) {
      info.time_stamp = parse_time_stamp(part_after_colon(line));
    } else if (starts_with(line, "Identifier:")) {
      info.identifier = normalise_identifier(part_after_colon(line));
    } else if (starts_with(line, "Version:")) {
      info.version = part_after_colon(line);
    }
    if (in_section) info.app_specific_info.emplace_back(line);
    // Frames can match only once the identifier is known, so the "Identifier:" line must stand
    // above the crashed thread.
    if (in_crashed_thread && !info.where) {
      auto f = parse_frame_line(line);
      if (info.identifier && f.module == *info.identifier) {
        info.where = std::move(f.symbol);
        // Ends the whole read: facts further down in the text are not looked at.
        break;
      }
    }
  }
  return info;
}

read_result crash_info_of(std::filesystem::path const& path, crash_info& info) {
  // Cleared first, so facts from an earlier report do not survive a failure.
  info = {};
  std::error_code ec;
  auto const size = std::filesystem::file_size(path, ec);
  if (ec) return read_result::unreadable;
  if (size > max_report_size) return read_result::too_large;
  std::ifstream in(path, std::ios::binary);
  if (!in) return read_result::unreadable;
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file that shrank since its size was taken gives fewer bytes; this cuts off the unused zeros.
  text.resize(static_cast<std::size_t>(in.gcount()));
  // A file that grew since the size was taken is read up to that size.
  if (!is_valid_utf8(text)) return read_result::unreadable;
  info = read_crash_info(text);
  return read_result::ok;
}

// The time counts only by its day, so two crashes on one day with the same version, words and
// symbol share a key. Lines "a", "" and "b" join to "a,,b", while empty lines at the start add no
// comma.
std::string crash_key(crash_info const& info) {
  std::string const ph(placeholder);
  std::string joined;
  for (auto const& l : info.app_specific_info) {
    if (!joined.empty()) joined += ',';
    joined += l;
  }
  std::string const text =
      (info.time_stamp ? local_day(*info.time_stamp) : ph) + " " + info.version.value_or(ph) + " " +
      (info.app_specific_info.empty() ? ph : joined) + " " + info.where.value_or(ph);
  return text::md5_hex(text);
}

std::string build_of(std::optional<std::string> const& version) {
  if (!version) return std::string(placeholder);
  return text::between(*version, "(", ")").value_or(std::string(placeholder));
}

std::filesystem::path reports_folder() {
  return std::filesystem::path(app_support_folder_path()) / "Logs" / "DiagnosticReports";
}

std::filesystem::path uploaded_name(std::filesystem::path const& report) {
  auto p = report;
  // replace_extension adds the missing dot itself. Only the last extension is replaced, so the
  // rest of the name is kept.
  p.replace_extension("uploaded.crash");
  return p;
}

}  // namespace velmora::crash
