#pragma once
// Torrents made up for the benchmarks: one file named after the number,
// piece hashes that no data has (the torrents are never checked). Header-
// only: every .cpp in bench/ is a benchmark program.
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <vector>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>

namespace velmora::bench {

// The bencoded ".torrent" of torrent n: a file of size bytes in 4 MiB pieces;
// marker goes into every piece hash (another marker, other torrents).
inline std::vector<char> generated_torrent_file(int n, std::int64_t size, char marker) {
  lt::file_storage fs;
  char name[64];
  std::snprintf(name, sizeof name, "Some.Linux.Distribution.%05d.x86_64.iso", n);
  fs.add_file(name, size);
  lt::create_torrent ct(fs, 4 * 1024 * 1024, lt::create_torrent::v1_only);
  for (lt::piece_index_t i(0); i < ct.end_piece(); ++i) {
    lt::sha1_hash h;
    h[0] = static_cast<char>(n & 0xff);
    h[1] = static_cast<char>((n >> 8) & 0xff);
    h[2] = static_cast<char>(static_cast<int>(i));
    h[3] = marker;
    ct.set_hash(i, h);
  }
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), ct.generate());
  return buf;
}

}  // namespace velmora::bench
