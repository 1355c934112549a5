/*
 * Builds the paths of the program's files. The data and temporary folders each come from the
 * configuration or else from an XDG base folder, and are created on every call, with the working
 * folder as fallback. The named data files are joined onto the data folder, so asking for one of
 * them also creates that folder. The resources folder is only computed.
 */
#include "core/paths/paths.hpp"

#include <cstdio>
#include <cstring>

#include "core/base/config.hpp"
#include "core/paths/user_folders.hpp"

namespace velmora {

std::string join_path(std::string_view folder, std::string_view name) {
  if (folder.empty() || folder == ".") return std::string(name);
  std::string out(folder);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

namespace {

// The folder, created private; "." and a line on stderr when that fails.
std::string private_folder_or_dot(char const* caller, std::string const& folder, char const* what) {
  // Empty here means that there was neither an override nor a home folder to build on.
  if (folder.empty()) {
    std::fprintf(stderr, "%s: no home folder to put the %s in\n", caller, what);
    return ".";
  }
  if (auto ec = make_private_folder(folder)) {
    std::fprintf(stderr, "%s: cannot create the %s %s: %s\n", caller, what, folder.c_str(),
                 ec.message().c_str());
    return ".";
  }
  return folder;
}

}  // namespace

std::string app_support_folder_path() {
  std::string folder = velmora::current_config().data_folder;
  if (folder.empty()) {
    std::string base = velmora::xdg_base_folder("XDG_DATA_HOME", ".local/share");
    // An empty base must stay empty: join_path would turn it into the bare executable name, a
    // folder in the working folder, and the error would go unreported.
    if (!base.empty()) folder = velmora::join_path(base, velmora::executable_name());
  }
  return velmora::private_folder_or_dot("app_support_folder_path", folder, "data folder");
}

std::string data_file_path(std::string_view name) {
  return velmora::join_path(app_support_folder_path(), name);
}

std::string users_file_path() { return data_file_path("users.conf"); }
std::string settings_file_path() { return data_file_path("settings.dat"); }
std::string resume_file_path() { return data_file_path("resume.dat"); }
std::string store_file_path() { return data_file_path("store.dat"); }
std::string session_state_path() { return data_file_path(".ses_state"); }

// Only the data folder itself is created here, not the folders of the helper's relative path.
std::string helper_executable_path() { return data_file_path(velmora::helper_relative_path); }

std::string resource_folder_path() {
  std::string const& over = velmora::current_config().resources_folder;
  if (!over.empty()) return over;
  std::string const exe = velmora::executable_path();
  // With an unknown executable, join_path drops the "." and the result is the relative path
  // "resources".
  return velmora::join_path(exe.empty() ? std::string(".") : velmora::parent_folder(exe),
                            "resources");
}

std::string temp_folder_path() {
  std::string folder = velmora::current_config().temp_folder;
  if (folder.empty()) {
    std::string base = velmora::xdg_base_folder("XDG_CACHE_HOME", ".cache");
    if (!base.empty())
      folder = velmora::join_path(velmora::join_path(base, velmora::executable_name()), "tmp");
  }
  return velmora::private_folder_or_dot("temp_folder_path", folder, "temporary folder");
}

}  // namespace velmora
