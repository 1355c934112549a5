#pragma once
// The origins whose pages may call the local server with credentials: the
// hosted web UI's sites (development, staging, production) and the two local
// origins. The server holds its own copy, which the owner may replace.
#include <string>
#include <vector>

namespace velmora {

std::vector<std::string> const& default_allowed_origins();

}  // namespace velmora
