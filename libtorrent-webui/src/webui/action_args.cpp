#include "libtorrent-webui/src/webui/action_args.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace velmora {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string unescape_query_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char const c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      int const hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
      int const lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) break;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace velmora

std::map<std::string, std::string, std::less<>> parse_query_args(std::string_view args) {
  std::map<std::string, std::string, std::less<>> out;
  std::size_t start = 0;
  while (start <= args.size()) {
    std::size_t end = args.find('&', start);
    if (end == std::string_view::npos) end = args.size();
    std::string_view const piece = args.substr(start, end - start);
    if (auto const eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view value = piece.substr(eq + 1);
      // Only the second part counts: text after another "=" is dropped.
      if (auto const eq2 = value.find('='); eq2 != std::string_view::npos)
        value = value.substr(0, eq2);
      out[std::string(piece.substr(0, eq))] = velmora::unescape_query_value(value);
    }
    if (end == args.size()) break;
    start = end + 1;
  }
  return out;
}

bool setting_value_to_bool(std::string_view text) { return text != "false" && text != "0"; }

bool is_folder_writable(std::string const& folder) {
  auto const ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  std::string probe = folder;
  if (probe.empty() || probe.back() != '/') probe += '/';
  probe += std::to_string(ticks);
  // O_EXCL and O_NOFOLLOW: the probe never opens (or later deletes) a file
  // that was already there.
  int const fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return ::unlink(probe.c_str()) == 0;
}

std::int64_t free_disk_space(std::string const& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return -1;
  return static_cast<std::int64_t>(vfs.f_frsize) * static_cast<std::int64_t>(vfs.f_bavail);
}
