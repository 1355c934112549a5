#pragma once
// Whole-file writes that never leave a truncated file behind: the bytes go to
// "<path>.tmp", are fsync'ed, and the temp file is renamed over <path>.
#include <span>
#include <string>
#include <system_error>

namespace velmora {

// Writes data as the whole content of path with the given mode (0600 for
// everything the program keeps). Returns the first error; on error the old
// file at path is untouched.
std::error_code write_file_atomically(std::string const& path, std::span<char const> data,
                                      unsigned mode = 0600);

// Reads at most max_size bytes of path into out. A larger file gives
// errc::file_too_large and leaves out empty.
std::error_code read_file(std::string const& path, std::string& out, std::size_t max_size);

}  // namespace velmora
