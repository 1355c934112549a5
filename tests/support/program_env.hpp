#pragma once
// The environment a test starts the real program with: its data, downloads,
// temporary folder and log inside the test's sandbox, a free loopback port,
// no hosted web UI, and no leak report at its exit. Any thread.
#include <cstdint>
#include <map>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace velmora::test {

// A loopback TCP port that was free a moment ago.
std::uint16_t free_port();

// env with the program's own folders, port and log inside sandbox added.
std::map<std::string, std::string> program_env_in(temp_dir const& sandbox,
                                                  std::map<std::string, std::string> env);

}  // namespace velmora::test
