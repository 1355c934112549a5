#pragma once
// A small loopback swarm for the piece-read tests: torrents made from files
// with known bytes, a seeder and a downloader session, and a thread that pops
// their alerts (the engine hands alerts to extensions only while its queue
// has room).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

namespace velmora::test::pieces {

// Bytes that differ from piece to piece and file to file.
std::string pattern(std::int64_t size, std::uint32_t seed);

struct file_spec {
  std::string name;
  std::int64_t size;
};

struct made_torrent {
  std::shared_ptr<lt::torrent_info const> ti;
  std::string save_path;                       // holds the complete files
  std::map<std::string, std::string> content;  // by path inside the torrent

  // File index (pad files count) of the file called name.
  int index_of(std::string const& name) const;
  std::string const& data(int file_index) const;
  lt::file_storage const& files() const { return ti->files(); }
};

// Writes the files (one: dir/<name>; several: dir/<name>/<file>) and makes a
// torrent of them; v1_only false makes a hybrid torrent with pad files.
made_torrent make_torrent(std::string const& dir, std::string const& name,
                          std::vector<file_spec> const& files, int piece_size, bool v1_only);

// Adds the complete torrent and waits until it seeds.
lt::torrent_handle add_seed(lt::session& ses, made_torrent const& t);

// Adds the torrent to download into save_path. Priorities, when given, are
// per file (pad files included); 0 keeps a file from downloading unless a
// deadline asks for its pieces.
lt::torrent_handle add_download(lt::session& ses, made_torrent const& t,
                                std::string const& save_path, lt::torrent_flags_t flags = {},
                                std::vector<lt::download_priority_t> priorities = {});

// Connects the torrent to the seeder session's listen port.
void connect_to(lt::torrent_handle const& h, lt::session& seeder);

// Whether h has every piece in [first, last].
bool has_pieces(lt::torrent_handle const& h, int first, int last);

// Pops the sessions' alerts every few milliseconds on a thread of its own.
class alert_pump {
 public:
  explicit alert_pump(std::vector<lt::session*> sessions);
  ~alert_pump();
  alert_pump(alert_pump const&) = delete;
  alert_pump& operator=(alert_pump const&) = delete;

  // Pausing returns once no pop is under way: nothing is popped after it.
  void set_paused(bool paused);
  // An alerts-dropped notice that listed read-piece alerts was popped.
  bool saw_dropped_reads() const { return dropped_reads_; }

 private:
  std::vector<lt::session*> sessions_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> dropped_reads_{false};
  std::mutex popping_;  // held by the thread while it pops
  std::thread thread_;
};

}  // namespace velmora::test::pieces
