#pragma once
// Where the program's files live. Every folder can be overridden through the
// configuration (velmora::current_config()); a non-empty override wins.
// Linux forms: data folder $XDG_DATA_HOME/<executable name>, temporary folder
// $XDG_CACHE_HOME/<executable name>/tmp, resources beside the executable,
// downloads the XDG download folder.
#include <string>
#include <string_view>

namespace velmora {

// The data folder, created 0700 (with parents) on every call; "." when it
// cannot be found or created (a line goes to stderr), so that the data files
// then lie in the working folder.
std::string app_support_folder_path();

// The data folder joined with name (velmora::join_path).
std::string data_file_path(std::string_view name);
std::string users_file_path();     // "users.conf"
std::string settings_file_path();  // "settings.dat"
std::string resume_file_path();    // "resume.dat"
std::string store_file_path();     // "store.dat"
std::string session_state_path();  // ".ses_state"

// The wallet helper's executable inside the data folder; the installed and
// the staged helper share the "helper.app" layout.
std::string helper_executable_path();

// The rotating log "vlweb.log": beside the executable when it runs from a
// folder of its own (see velmora::log_beside_executable), else in the data
// folder.
std::string log_file_path();

// The folder "resources" beside the executable (web-UI archive, language
// files); not created.
std::string resource_folder_path();

// A private temporary folder on the home folder's volume, created 0700;
// "." on failure.
std::string temp_folder_path();

// The user's download folder: XDG_DOWNLOAD_DIR of the XDG user-dirs file,
// else ~/Downloads; not created.
std::string downloads_folder_path();

inline constexpr std::string_view log_file_name = "vlweb.log";
inline constexpr std::string_view helper_relative_path = "helper.app/Contents/MacOS/helper";

// folder + "/" + name; the name alone when folder is empty or "."; no second
// "/" when folder already ends in one.
std::string join_path(std::string_view folder, std::string_view name);

}  // namespace velmora
