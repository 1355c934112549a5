/*
 * Converts between the text of the accounts file and account records. parse_accounts cuts the text
 * into lines, splits them into fields and keeps a line only when its fields convert;
 * format_account_line writes the form it reads back.
 */
#include "libtorrent-webui/src/auth/accounts_file.hpp"

#include <charconv>

#include <fmt/format.h>

namespace velmora {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n';
}

// A run of white space counts as one separator and a trailing carriage return is dropped, so "a",
// two tabs, "b" and a CR give just a and b.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t const start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

bool parse_int(std::string_view text, std::int32_t& out) {
  auto const* end = text.data() + text.size();
  auto const [ptr, ec] = std::from_chars(text.data(), end, out);
  // The number must fill the field: "12x" stops early and is refused, as is a value beyond 32
  // bits.
  return ec == std::errc() && ptr == end;
}

}  // namespace

std::vector<std::pair<std::string, account_record>> parse_accounts(std::string_view text) {
  std::vector<std::pair<std::string, account_record>> out;
  while (!text.empty()) {
    auto const nl = text.find('\n');
    std::string_view const line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

    auto const f = split_fields(line);
    if (f.size() != 5) continue;
    if (f[0].size() > max_account_name) continue;
    account_record r;
    if (!from_hex_bytes(f[1], r.hash) || !from_hex_bytes(f[2], r.salt)) continue;
    // The upper bound is left to auth::find_user, which knows how many groups exist.
    if (!parse_int(f[3], r.group) || r.group < 0) continue;
    if (!parse_int(f[4], r.local_mark)) continue;
    out.emplace_back(std::string(f[0]), r);
  }
  return out;
}

std::string format_account_line(std::string_view name, account_record const& record) {
  return fmt::format("{}\t{}\t{}\t{}\t{}\n", name, to_hex_bytes(record.hash),
                     to_hex_bytes(record.salt), record.group, record.local_mark);
}

}  // namespace velmora
