#pragma once
// One hand-out of torrent_reader::next_buffer: the range's bytes inside one
// piece. An empty buffer means there is nothing (more) to read; test the
// buffer before the length.
#include <cstdint>

#include <boost/shared_array.hpp>

namespace velmora {

struct reader_buffer {
  boost::shared_array<char> buffer;
  std::int32_t offset = 0;  // where the range's bytes begin inside buffer
  std::int32_t length = 0;  // how many of the range's bytes follow offset

  explicit operator bool() const noexcept { return bool(buffer); }
  char const* data() const noexcept { return buffer.get() + offset; }
};

}  // namespace velmora
