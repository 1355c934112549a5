/*
 * Keeps one secret in a file of its own; writing and reading share one mutex and one size limit.
 */
#include "core/settings/protected_secret.hpp"

#include <span>

#include "core/base/atomic_file.hpp"
#include "core/paths/paths.hpp"

namespace velmora {
namespace {

// A password longer than this is not a password.
constexpr std::size_t max_secret_size = 64 * 1024;

}  // namespace

std::error_code protected_secret::store(std::string_view value) {
  // Refused before the file is touched, so the old value stays.
  if (value.size() > max_secret_size) return std::make_error_code(std::errc::file_too_large);
  std::lock_guard lock(mutex_);
  return write_file_atomically(path_, std::span<char const>(value.data(), value.size()), 0600);
}

std::optional<std::string> protected_secret::load() const {
  std::lock_guard lock(mutex_);
  std::string out;
  if (read_file(path_, out, max_secret_size)) return std::nullopt;
  return out;
}

std::string protected_secret_path(std::string const& settings_path) {
  auto const slash = settings_path.rfind('/');
  // The slash is kept, so "/settings.dat" gives the folder "/"; a bare file name gives an empty
  // folder.
  std::string const folder =
      slash == std::string::npos ? std::string() : settings_path.substr(0, slash + 1);
  return join_path(folder, protected_secret_file_name);
}

}  // namespace velmora
