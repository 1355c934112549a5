#pragma once
// A rights set for tests that are about one right or two: the web UI's own
// value of rights, so a test names only the rights it is about, e.g.
//   chosen_permissions const guest({.file_data = false});
#include "libtorrent-webui/src/auth/rights.hpp"

namespace velmora::test {

using chosen_permissions = rights_permissions;

}  // namespace velmora::test
