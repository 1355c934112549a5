#pragma once
// A folder of files made into a torrent and seeded by a loopback session that
// serves piece reads; plus FFmpeg helpers that open a file directly and
// digest its packets, to compare with what comes through the torrent.
#include <cstdint>
#include <cstdio>
#include <utility>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/piece_session.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace velmora::test {

class seeded_library {
 public:
  // Makes a torrent of every file below root/"content" and seeds it from
  // there; throws when seeding does not start in time.
  explicit seeded_library(std::filesystem::path root, int piece_size = 16384,
                          lt::settings_pack extra = {});

  std::filesystem::path content() const { return root_ / "content"; }
  std::filesystem::path const& root() const { return root_; }
  std::shared_ptr<lt::torrent_info const> const& info() const { return info_; }
  piece_session& session() { return *session_; }
  lt::torrent_handle const& handle() const { return handle_; }
  int index_of(std::string const& file_name) const { return file_index_of(*info_, file_name); }

 private:
  std::filesystem::path root_;
  std::shared_ptr<lt::torrent_info const> info_;
  std::unique_ptr<piece_session> session_;
  lt::torrent_handle handle_;
};

// avformat_open_input + avformat_find_stream_info on a local file, closed on
// destruction.
struct direct_input {
  explicit direct_input(std::filesystem::path const& file);
  ~direct_input();
  direct_input(direct_input const&) = delete;
  direct_input& operator=(direct_input const&) = delete;
  AVFormatContext* ctx = nullptr;
};

struct packet_digest {
  int stream = -1;
  std::int64_t pts = 0, dts = 0, duration = 0;
  int size = 0;
  int flags = 0;
  std::uint32_t crc = 0;
  bool operator==(packet_digest const&) const = default;
};
std::ostream& operator<<(std::ostream& os, packet_digest const& p);

// Up to `limit` packets from where the context stands; stops at the end or
// at the first error (its code in *end_code).
std::vector<packet_digest> read_packets(AVFormatContext* ctx, std::size_t limit = SIZE_MAX,
                                        int* end_code = nullptr);

// A text per stream: type, codec, profile, level, sizes, rate, extradata
// length; equal texts mean FFmpeg saw the same streams.
std::vector<std::string> describe_streams(AVFormatContext const* ctx);

// A 12 s H.264/AAC clip at 640x360, about 4 Mbit/s, with a key frame every
// 2 s and nowhere else, in the container of `extension` ("mp4" with its
// index at the end, "mkv", "ts"); made once per build.
std::filesystem::path gop_clip(std::string const& extension);

// A file read through an I/O context of its own that logs every read as
// [offset, end): what a demuxer asks of the file, and where.
class logged_input {
 public:
  explicit logged_input(std::filesystem::path const& file);
  ~logged_input();
  logged_input(logged_input const&) = delete;
  logged_input& operator=(logged_input const&) = delete;

  AVFormatContext* ctx = nullptr;
  std::int64_t size = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> reads;

 private:
  static int read(void* opaque, std::uint8_t* buf, int n);
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence);
  std::FILE* file_ = nullptr;
  AVIOContext* io_ = nullptr;
};

}  // namespace velmora::test
