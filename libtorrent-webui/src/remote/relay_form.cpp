#include "libtorrent-webui/src/remote/relay_form.hpp"

#include <algorithm>
#include <functional>
#include <string>

namespace velmora::remote {
namespace {

constexpr std::string_view crlf = "\r\n";
constexpr std::string_view disposition = "Content-Disposition:";
constexpr std::string_view name_mark = "name=\"";

// The name a part's header lines give it; nothing when the lines have no
// ending empty line. `headers_end` is set to where the value starts.
std::optional<std::string_view> part_name(std::string_view part, std::size_t& value_start) {
  std::string_view name;
  std::size_t pos = 0;
  // Each round consumes one line: bounded by the part's size.
  for (;;) {
    auto const eol = part.find(crlf, pos);
    if (eol == std::string_view::npos) return std::nullopt;
    auto const line = part.substr(pos, eol - pos);
    pos = eol + crlf.size();
    if (line.empty()) break;
    if (!line.starts_with(disposition)) continue;
    auto const mark = line.find(name_mark);
    if (mark == std::string_view::npos) {
      name = {};
      continue;
    }
    auto const rest = line.substr(mark + name_mark.size());
    name = rest.substr(0, rest.find('"'));
  }
  value_start = pos;
  return name;
}

}  // namespace

std::optional<std::string_view> form_boundary(std::string_view content_type) {
  constexpr std::string_view key = "boundary=";
  auto const at = content_type.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  auto const rest = content_type.substr(at + key.size());
  return rest.substr(0, rest.find(';'));
}

std::vector<form_part> read_form(std::string_view body, std::string_view boundary) {
  std::vector<form_part> parts;
  std::string const delimiter =
      std::string(crlf) + "--" + std::string(boundary) + std::string(crlf);
  std::string_view const first = std::string_view(delimiter).substr(crlf.size());
  // Boyer-Moore finds each first occurrence in time linear in the text
  // searched, whatever the boundary; every search starts past the last one.
  auto const search = [&](std::string_view pattern, std::size_t from) {
    auto const it = std::search(body.begin() + static_cast<std::ptrdiff_t>(from), body.end(),
                                std::boyer_moore_searcher(pattern.begin(), pattern.end()));
    return it == body.end() ? std::string_view::npos : static_cast<std::size_t>(it - body.begin());
  };

  auto const opening = search(first, 0);
  if (opening == std::string_view::npos) return parts;
  std::size_t start = opening + first.size();
  // Every round starts past the previous delimiter: bounded by the body.
  while (start < body.size()) {
    auto const end = search(delimiter, start);
    auto const part = body.substr(start, end == std::string_view::npos ? end : end - start);
    std::size_t value_start = 0;
    auto const name = part_name(part, value_start);
    if (!name) break;
    if (!name->empty()) parts.push_back({*name, part.substr(value_start)});
    if (end == std::string_view::npos) break;
    start = end + delimiter.size();
  }
  return parts;
}

}  // namespace velmora::remote
