/*
 * Writes and reads the text of desktop entries. An Exec argument passes through two layers, first
 * the quoting of the argument and then the escaping of the string value; reading undoes them in
 * the opposite order. The key parser hands out values still escaped, so an Exec value from it can
 * go straight to desktop_exec_arguments().
 */
#include "app/shell/desktop_entry.hpp"

#include <array>
#include <utility>
#include <unistd.h>

namespace velmora {
namespace {

constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";

}  // namespace

std::optional<std::string> desktop_exec_argument(std::string_view arg) {
  // The unsigned type matters: as signed chars, UTF-8 bytes would be negative and be refused as
  // control characters.
  for (unsigned char c : arg) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  // Inside the Exec value: "%" is written "%%"; a quoted argument escapes
  // '"', '`', '$' and '\' with a backslash.
  bool const quote = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
  std::string exec;
  if (quote) exec.push_back('"');
  for (char c : arg) {
    if (c == '%') {
      exec += "%%";
      continue;
    }
    // Only these four need a backslash, and only within quotes; the other reserved characters are
    // covered by the quotes alone.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) exec.push_back('\\');
    exec.push_back(c);
  }
  if (quote) exec.push_back('"');
  // The value is a string: each backslash is written twice.
  std::string out;
  // For example, a$b is "a\$b" after quoting and "a\\$b" here, both with their double quotes.
  for (char c : exec) {
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::map<std::string, std::string> desktop_entry_keys(std::string_view text) {
  std::map<std::string, std::string> keys;
  bool in_group = false;
  while (!text.empty()) {
    auto const nl = text.find('\n');
    // Without a newline, nl is npos and substr takes the whole rest, so a last line without an
    // ending still counts.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    // The split is at the first "=", so a value may contain more of them.
    auto const eq = line.find('=');
    if (!in_group || eq == std::string_view::npos) continue;
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return s;
    };
    keys[std::string(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
  }
  return keys;
}

std::vector<std::string> desktop_exec_arguments(std::string_view exec_value) {
  // First the string value's escapes, then the Exec quoting.
  std::string unescaped;
  for (std::size_t i = 0; i < exec_value.size(); ++i) {
    char c = exec_value[i];
    if (c == '\\' && i + 1 < exec_value.size()) {
      char const n = exec_value[++i];
      // An unknown escape yields the character itself, which also turns a doubled backslash into
      // one. A backslash at the very end is kept.
      c = n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
    }
    unescaped.push_back(c);
  }
  std::vector<std::string> args;
  std::string cur;
  bool in_arg = false, quoted = false;
  for (std::size_t i = 0; i < unescaped.size(); ++i) {
    char const c = unescaped[i];
    if (quoted) {
      if (c == '\\' && i + 1 < unescaped.size()) {
        cur.push_back(unescaped[++i]);
      } else if (c == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') {
        // "%%" becomes one "%"; a single one falls through, which leaves %U whole.
        cur.push_back('%');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cur.push_back(c);
      }
    } else if (c == '"') {
      // Setting in_arg at the quote makes "" an empty argument instead of nothing.
      quoted = in_arg = true;
    } else if (c == ' ') {
      // Runs of spaces add no empty arguments, because in_arg is already false at the second
      // space.
      if (in_arg) args.push_back(std::exchange(cur, {}));
      in_arg = false;
    } else if (c == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') {
      cur.push_back('%');
      ++i;
      in_arg = true;
    } else {
      cur.push_back(c);
      in_arg = true;
    }
  }
  // No space follows the last argument, so it is added here.
  if (in_arg) args.push_back(cur);
  return args;
}

std::filesystem::path program_path() {
  std::array<char, 4096> buf{};
  ssize_t const n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "velmora";
  // readlink writes no terminating zero, so the length comes from n.
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace velmora
