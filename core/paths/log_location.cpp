/*
 * Picks the log file's path. A configured path wins unchecked; otherwise the executable's folder
 * is taken if it passes tests of place, owner and mode, and the data folder if not. The tests
 * create nothing, while the data folder is created on the way.
 */
#include "core/paths/log_location.hpp"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/config.hpp"
#include "core/paths/paths.hpp"
#include "core/paths/user_folders.hpp"

namespace velmora {

namespace {

bool is_under(std::string_view path, std::string_view root) {
  // The next character must be a slash: "/usr/bin/x" is under "/usr", "/usrlocal/x" is not.
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

}  // namespace

bool log_beside_executable(std::string_view executable_path) {
  if (executable_path.empty() || executable_path.front() != '/') return false;
  // Without this, "/home/../usr/bin/x" would pass the prefix tests.
  std::string const exe = std::filesystem::path(executable_path).lexically_normal().string();
  if (is_under(exe, "/usr") || is_under(exe, "/opt")) return false;
  std::string const folder = parent_folder(exe);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & S_IWUSR) == 0) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return ::access(folder.c_str(), W_OK) == 0;
}

std::string log_file_path() {
  std::string const& over = velmora::current_config().log_file;
  if (!over.empty()) return over;
  std::string const exe = velmora::executable_path();
  if (velmora::log_beside_executable(exe))
    return velmora::join_path(velmora::parent_folder(exe), velmora::log_file_name);
  return data_file_path(velmora::log_file_name);
}

}  // namespace velmora
