/*
 * Asks the kernel with access(2) for the two permission flags and judges hidden from the last path
 * component alone.
 */
#include "core/paths/access_flags.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {

namespace {

// The answer of access(2): yes, no, or nothing when the question could not be
// asked.
std::optional<bool> may(std::string const& path, int mode) {
  if (::access(path.c_str(), mode) == 0) return true;
  switch (errno) {
    case EACCES:
    case EPERM:
    case EROFS:
    // ETXTBSY answers a write query on a program that is being executed.
    case ETXTBSY: return false;
    default: return std::nullopt;
  }
}

std::string_view entry_name(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void path_access_flags(std::string_view path, bool& readable, bool& writable, bool& hidden) {
  std::string const p(path);
  if (p.empty()) return;
  if (auto r = may(p, R_OK)) readable = *r;
  if (auto w = may(p, W_OK)) writable = *w;
  struct stat st {};
  // lstat does not follow a link, so a dangling one still gets its hidden flag although access(2)
  // fails on its target.
  if (::lstat(p.c_str(), &st) != 0) return;
  std::string_view const name = entry_name(path);
  // The size test rules out "." and the empty name that "/" yields.
  hidden = name.size() > 1 && name.front() == '.' && name != "..";
}

}  // namespace velmora
