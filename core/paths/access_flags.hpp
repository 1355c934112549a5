#pragma once
// Readable, writable and hidden flags of a file-system entry, for folder
// browsing.
#include <string_view>

namespace velmora {

// Sets readable and writable from access(2) for this process and hidden from
// the name (it begins with "."). A flag whose query fails (the path does not
// exist, an I/O error) keeps the value it had.
void path_access_flags(std::string_view path, bool& readable, bool& writable, bool& hidden);

}  // namespace velmora
