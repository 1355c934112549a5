#pragma once
// The calling thread's errno as an error code, for failed system calls.
// Any thread.
#include <cerrno>
#include <system_error>

namespace velmora {

inline std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace velmora
