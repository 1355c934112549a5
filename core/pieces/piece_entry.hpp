#pragma once
// One piece as the engine read it, shared (not copied) with every reader of
// that piece.
#include <cstdint>

#include <boost/shared_array.hpp>

namespace velmora {

struct piece_entry {
  // The whole piece, shared with the engine's read-piece alert; empty when
  // the engine's read failed.
  boost::shared_array<char> buffer;
  // Bytes in buffer (the piece's length); 0 when the read failed.
  std::int32_t size = 0;
  std::int32_t piece = 0;
};

}  // namespace velmora
