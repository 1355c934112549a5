// Fuzzes the torrent-backed media input the way the streamer uses it: the
// input's bytes become a file of a torrent that a loopback session seeds, and
// FFmpeg probes, demuxes and seeks it through piece reads, with the demuxer
// whitelist and the refused nested opens in place.
//
// The first two bytes shape the torrent, the rest is the file:
//   byte 0, bits 0-1: piece size 16, 32, 64 or 128 KiB
//   byte 0, bit 2:    another file comes first (byte 1 times 977 bytes + 1)
//   byte 0, bit 3:    v1-only torrent: no pad file, so the media file may
//                     start inside a piece; else a hybrid torrent, whose pad
//                     file shifts the media file's index
//   byte 0, bit 4:    seek to the middle and read on, then back to the start
//
// Properties checked besides the sanitizers: the demuxer that took the file
// is on the whitelist, and every read and seek stays inside the file.
//
// The engine never leaves 127.0.0.1: DHT, LSD, UPnP and NAT-PMP are off.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>

#include "media/ffmpeg_packet.hpp"
#include "media/input/demuxer_policy.hpp"
#include "media/input/media_input.hpp"
#include "tests/support/piece_session.hpp"
#include "tests/support/temp_dir.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Bounds per input, so that no input runs long.
constexpr int max_packets = 2000;
constexpr int max_packets_after_seek = 200;

// One seeding session for the whole run, and the folder of its files (made
// before the session and removed after it).
struct seeding {
  velmora::test::temp_dir root;
  velmora::test::piece_session seeder{quiet_alerts()};

  // The piece-read service needs the read alerts only.
  static lt::settings_pack quiet_alerts() {
    lt::settings_pack p;
    p.set_int(lt::settings_pack::alert_mask,
              lt::alert_category::storage | lt::alert_category::status | lt::alert_category::error);
    return p;
  }
};

seeding& session() {
  static seeding s;
  return s;
}

std::set<std::string, std::less<>> const& allowed_names() {
  static std::set<std::string, std::less<>> const names = [] {
    std::set<std::string, std::less<>> out;
    std::string_view list = velmora::allowed_demuxers();
    while (!list.empty()) {
      auto const comma = list.find(',');
      out.emplace(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
    return out;
  }();
  return names;
}

// FFmpeg names a demuxer family with a comma list ("mov,mp4,m4a,..."); the
// whitelist admits it when one of them is listed.
bool demuxer_allowed(char const* name) {
  std::string_view rest = name == nullptr ? "" : name;
  while (!rest.empty()) {
    auto const comma = rest.find(',');
    if (allowed_names().contains(rest.substr(0, comma))) return true;
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return false;
}

void write_file(fs::path const& path, std::span<std::uint8_t const> bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<char const*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A torrent over the files just written, hashed for real so that the
// engine's reads are ordinary seeding reads.
std::shared_ptr<lt::torrent_info const> make_torrent(fs::path const& save_path,
                                                     std::string const& name,
                                                     std::int64_t lead_size,
                                                     std::int64_t media_size, int piece_size,
                                                     bool v1_only) {
  lt::file_storage files;
  if (lead_size > 0) files.add_file(name + "/a.bin", lead_size);
  files.add_file(name + "/b.bin", media_size);
  lt::create_torrent ct(files, piece_size,
                        v1_only ? lt::create_torrent::v1_only : lt::create_flags_t{});
  lt::set_piece_hashes(ct, save_path.string());
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), ct.generate());
  return std::make_shared<lt::torrent_info const>(buf, lt::from_span);
}

void read_packets(AVFormatContext* fmt, int limit, std::int64_t file_size,
                  velmora::torrent_avio& avio) {
  velmora::packet_ptr const pkt;
  for (int i = 0; i < limit; ++i) {
    if (av_read_frame(fmt, pkt.p) < 0) break;
    av_packet_unref(pkt.p);
    if (avio.position() < 0 || avio.position() > file_size) std::abort();
  }
}

void demux(lt::torrent_handle const& h, int file_index, std::int64_t file_size, bool seek) {
  velmora::reader_options options;
  // Every piece is on disk: a read that waits long is a fault, and the
  // fuzzer's own time-out reports it before this.
  options.stall_timeout = 30s;
  try {
    velmora::media_input in(h, file_index, session().seeder.requests(), std::move(options));
    AVFormatContext* fmt = in.format();
    if (!demuxer_allowed(fmt->iformat->name)) std::abort();
    read_packets(fmt, max_packets, file_size, in.avio());
    if (seek) {
      std::int64_t const middle =
          fmt->duration > 0 && fmt->duration != AV_NOPTS_VALUE ? fmt->duration / 2 : 1'000'000;
      if (avformat_seek_file(fmt, -1, 0, middle, INT64_MAX, 0) >= 0)
        read_packets(fmt, max_packets_after_seek, file_size, in.avio());
      if (avformat_seek_file(fmt, -1, INT64_MIN, 0, INT64_MAX, 0) >= 0)
        read_packets(fmt, max_packets_after_seek, file_size, in.avio());
    }
  } catch (std::exception const&) {
    // Refused input: what the streamer answers with an error.
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);
  session();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  if (size < 2) return 0;
  std::uint8_t const shape = data[0];
  int const piece_size = (16 * 1024) << (shape & 3);
  std::int64_t const lead_size = (shape & 4) != 0 ? std::int64_t{data[1]} * 977 + 1 : 0;
  bool const v1_only = (shape & 8) != 0;
  bool const seek = (shape & 16) != 0;
  std::span<std::uint8_t const> const media(data + 2, size - 2);
  if (media.empty() && lead_size == 0) return 0;  // a torrent needs some bytes

  // A fresh name per input: the same bytes twice make a new torrent, not a
  // duplicate of one still being removed.
  static std::uint64_t counter = 0;
  std::string const name = "t" + std::to_string(++counter);
  fs::path const save_path = session().root.path() / name;
  if (lead_size > 0)
    write_file(save_path / name / "a.bin",
               std::vector<std::uint8_t>(static_cast<std::size_t>(lead_size), 0x47));
  write_file(save_path / name / "b.bin", media);

  auto const ti = make_torrent(save_path, name, lead_size, static_cast<std::int64_t>(media.size()),
                               piece_size, v1_only);
  lt::torrent_handle const h =
      session().seeder.add(ti, save_path.string(), lt::torrent_flags::seed_mode);
  demux(h, velmora::test::file_index_of(*ti, "b.bin"), static_cast<std::int64_t>(media.size()),
        seek);

  session().seeder.ses().remove_torrent(h);
  std::error_code ec;
  fs::remove_all(save_path, ec);
  return 0;
}
