#pragma once
// The XDG user-dirs file ($XDG_CONFIG_HOME/user-dirs.dirs) names the user's
// download folder as a shell assignment: XDG_DOWNLOAD_DIR="$HOME/Downloads".
// A fresh account often has no such folder yet: the default one is made when
// the program starts and again before an add saves into it.
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora {

// The download folder named in the text of a user-dirs file: "$HOME" (alone
// or followed by "/...") replaced by home, or an absolute path; backslash
// escapes undone. Nothing when the file names none or names a relative path.
std::optional<std::string> download_dir_from_user_dirs(std::string_view text,
                                                       std::string_view home);

// When folder is the default downloads folder (downloads_folder_path()) and
// is missing, makes it with its missing parents (mode 0777 less the umask).
// Any other folder is left alone: a configured folder on a drive that is not
// mounted must not reappear on the system disk. Returns what failed: none
// when the folder is there (or is not the default one), not_a_directory when
// a file stands in its place. Any thread.
std::error_code make_default_downloads_folder(std::string const& folder);

}  // namespace velmora
