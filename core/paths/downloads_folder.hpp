#pragma once
// The XDG user-dirs file ($XDG_CONFIG_HOME/user-dirs.dirs) names the user's
// download folder as a shell assignment: XDG_DOWNLOAD_DIR="$HOME/Downloads".
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The download folder named in the text of a user-dirs file: "$HOME" (alone
// or followed by "/...") replaced by home, or an absolute path; backslash
// escapes undone. Nothing when the file names none or names a relative path.
std::optional<std::string> download_dir_from_user_dirs(std::string_view text,
                                                       std::string_view home);

}  // namespace velmora
