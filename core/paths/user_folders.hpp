#pragma once
// The user's and the process's own folders on Linux: home, the executable,
// the XDG base folders, and private (0700) folder creation.
#include <string>
#include <string_view>
#include <system_error>

namespace velmora {

// $HOME when it is an absolute path, else the password database's entry;
// "" when neither is known.
std::string home_folder();

// The running executable (/proc/self/exe); "" when it cannot be read.
std::string executable_path();

// The executable's file name, the per-program folder name under the XDG
// folders; "velmora" when the executable cannot be read.
std::string executable_name();

// An XDG base folder: the variable's value when it is an absolute path (the
// XDG rule: relative values are ignored), else home joined with
// home_relative; "" when there is no home folder either.
std::string xdg_base_folder(char const* variable, std::string_view home_relative);

// The folder part of path ("." for a bare name, "/" for a top-level entry).
std::string parent_folder(std::string_view path);

// Creates path and its missing parents, each created folder 0700 (existing
// parents keep their mode). path itself loses the rights of group and others
// also when it existed, if this user owns it and it is not a symbolic link. An existing non-folder
// is an error.
std::error_code make_private_folder(std::string const& path);

}  // namespace velmora
