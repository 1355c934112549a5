#pragma once
// Torrents for tests: files with deterministic content (odd sizes that cross
// piece boundaries, one empty file), .torrent files made over them with
// lt::create_torrent (v1, hybrid or v2), and a seeder session on 127.0.0.1.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

namespace velmora::test {

struct file_spec {
  std::string path;  // below the torrent's folder, '/'-separated; empty: single-file torrent
  std::int64_t size = 0;
};

// Five files of 16 KiB pieces: sizes that start and end inside pieces, one
// smaller than a piece, one empty, one in a sub-folder.
std::vector<file_spec> default_files();

enum class torrent_kind { v1, hybrid, v2 };

struct torrent_spec {
  std::string name = "payload";
  std::vector<file_spec> files = default_files();
  int piece_size = 16 * 1024;  // a power of two, at least 16 KiB for hybrid and v2
  torrent_kind kind = torrent_kind::v1;
  std::vector<std::string> trackers;
  std::vector<std::string> web_seeds;
  std::uint32_t seed = 1;  // content seed: another seed, another torrent
};

struct made_torrent {
  std::shared_ptr<lt::torrent_info const> ti;
  std::vector<char> torrent_file;  // the bencoded .torrent
  std::string save_path;           // the folder that holds the torrent's files
  torrent_spec spec;

  // The program's 20-byte key (v1 hash, else the truncated v2 hash).
  lt::sha1_hash key() const;
  std::string key_hex() const;
  std::string magnet() const;
  // The path of file i (in the torrent's own order) below save_path.
  std::filesystem::path file_path(int index) const;
  // Parameters that add the torrent over its data, or over another folder.
  lt::add_torrent_params params() const { return params_in(save_path); }
  lt::add_torrent_params params_in(std::string const& folder) const;
};

// Deterministic bytes for a file: the same (seed, path) give the same content.
void write_files(std::filesystem::path const& root, std::vector<file_spec> const& files,
                 std::uint32_t seed);

// Writes spec's files below save_path/<name> (or save_path/<name> itself for
// a single file) and makes the torrent over them. Throws on failure.
made_torrent make_torrent(std::filesystem::path const& save_path, torrent_spec const& spec = {});

// Writes the .torrent file.
void save_torrent_file(made_torrent const& t, std::filesystem::path const& where);

// A loopback session that seeds torrents whose data it has.
class seeder {
 public:
  seeder();
  ~seeder();
  seeder(seeder const&) = delete;
  seeder& operator=(seeder const&) = delete;

  // Adds the torrent over its data and waits (bounded) until it seeds;
  // throws when it does not.
  lt::torrent_handle add(made_torrent const& t,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

  lt::session& session() { return *ses_; }
  int port();
  lt::tcp::endpoint endpoint();
  // Has a downloader's torrent connect to this seeder.
  void connect(lt::torrent_handle const& downloader);
  // Caps what the seeder sends, loopback peers included.
  void limit_upload(int bytes_per_second);

 private:
  std::unique_ptr<lt::session> ses_;
};

// Polls the torrent's status until pred holds (bounded); false on time-out or
// when the torrent is gone.
bool wait_for_status(lt::torrent_handle const& h,
                     std::function<bool(lt::torrent_status const&)> const& pred,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace velmora::test
