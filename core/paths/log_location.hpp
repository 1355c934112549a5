#pragma once
// Where the log goes: a development or portable run logs beside its
// executable, an installed program into the data folder.
#include <string>
#include <string_view>

namespace velmora {

// True when the log should lie beside the executable at executable_path:
// the executable is outside /usr and /opt, and its folder is ours alone — owned
// by us, owner-writable and writable for us, with neither the group nor the
// others write bit (a folder others can write would let them replace the log
// with a link to one of our files).
bool log_beside_executable(std::string_view executable_path);

}  // namespace velmora
