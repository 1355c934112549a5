/*
 * Joins paths and escapes a path into a URL byte by byte, leaving dot segments as they are.
 */
#include "core/base/file_url.hpp"

#include <filesystem>

std::string path_join(std::string_view a, std::string_view b) {
  if (a.empty() || a == ".") return std::string(b);
  if (b.empty() || b == ".") return std::string(a);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

std::string file_url(std::string_view path) {
  std::string abs;
  if (path.empty() || path.front() != '/') {
    std::error_code ec;
    abs = path_join(std::filesystem::current_path(ec).string(), path);
  } else {
    abs = std::string(path);
  }
  static constexpr char hex[] = "0123456789abcdef";
  static constexpr std::string_view keep = "/-_!.~*()";
  std::string out = "file://";
  for (char c : abs) {
    // Unsigned, so that bytes from 0x80 up give table indexes of 0 to 15: the UTF-8 bytes C3 A9
    // become "%c3%a9".
    auto u = static_cast<unsigned char>(c);
    bool alnum = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
    if (alnum || keep.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 15]);
    }
  }
  return out;
}
