/*
 * Builds torrents with repeatable content and moves them between loopback sessions. make_torrent
 * writes the files, hashes them and keeps the expected bytes; add_seed and add_download then put
 * that torrent into sessions, and connect_to joins the two. Tests compare what they read with the
 * kept bytes. A pump thread drains the alerts of the sessions meanwhile, and can be paused to let
 * an alert queue fill up.
 */
#include "tests/pieces/swarm.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/torrent_status.hpp>

#include "tests/support/loopback_session.hpp"
#include "tests/support/wait.hpp"

namespace fs = std::filesystem;

namespace velmora::test::pieces {

// The same size and seed give the same bytes on every run, since unsigned arithmetic wraps at 32
// bits.
std::string pattern(std::int64_t size, std::uint32_t seed) {
  std::string out(static_cast<std::size_t>(size), '\0');
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    // Takes bits 23 to 30 of the state, because the low bits of such a generator repeat after
    // short periods.
    c = static_cast<char>(x >> 23);
  }
  return out;
}

int made_torrent::index_of(std::string const& name) const {
  auto const& fs = files();
  // Pad files are passed over, so a name cannot match one. Only the last path component is
  // compared; if two directories hold the same name, the lower index is returned.
  for (int i = 0; i < fs.num_files(); ++i)
    if (!fs.pad_file_at(lt::file_index_t{i}) &&
        std::string(fs.file_name(lt::file_index_t{i})) == name)
      return i;
  throw std::runtime_error("no file " + name);
}

std::string const& made_torrent::data(int file_index) const {
  // Keyed by the path inside the torrent, not by the bare name; at() throws when the path is
  // unknown.
  return content.at(files().file_path(lt::file_index_t{file_index}));
}

made_torrent make_torrent(std::string const& dir, std::string const& name,
                          std::vector<file_spec> const& specs, int piece_size, bool v1_only) {
  made_torrent t;
  t.save_path = dir;
  lt::file_storage fs;
  std::uint32_t seed = 1;
  for (auto const& f : specs) {
    // A single file takes the torrent's name and its own is ignored; several go into a directory
    // of that name, as in "name/a.bin".
    std::string const rel = specs.size() == 1 ? name : name + "/" + f.name;
    std::string const bytes = pattern(f.size, seed++);
    // The local file_storage is also called fs, but a name before :: is looked up only among
    // namespaces and types, so this still means std::filesystem.
    fs::path const p = fs::path(dir) / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // set_piece_hashes reads them back.
    std::ofstream(p, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    t.content[rel] = bytes;
    fs.add_file(rel, f.size);
  }
  lt::create_torrent ct(fs, piece_size,
                        v1_only ? lt::create_torrent::v1_only : lt::create_flags_t{});
  lt::set_piece_hashes(ct, dir);
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), ct.generate());
  t.ti = std::make_shared<lt::torrent_info const>(buf, lt::from_span);
  // Pad files read as zeros.
  auto const& tfs = t.ti->files();
  // Uses the parsed torrent's layout, which can hold pad files that were in neither the specs nor
  // the directory.
  for (int i = 0; i < tfs.num_files(); ++i) {
    lt::file_index_t const fi{i};
    if (tfs.pad_file_at(fi))
      t.content[tfs.file_path(fi)] = std::string(static_cast<std::size_t>(tfs.file_size(fi)), '\0');
  }
  return t;
}

lt::torrent_handle add_seed(lt::session& ses, made_torrent const& t) {
  lt::add_torrent_params p;
  // Each session gets its own copy, as the shared one is const.
  p.ti = std::make_shared<lt::torrent_info>(*t.ti);
  p.save_path = t.save_path;
  lt::torrent_handle h = ses.add_torrent(std::move(p));
  // The files are already in place, so the torrent becomes a seed once the session has checked
  // them.
  if (!wait_until([&] { return h.status({}).is_seeding; }, std::chrono::seconds(30)))
    throw std::runtime_error("seeder did not finish checking");
  return h;
}

lt::torrent_handle add_download(lt::session& ses, made_torrent const& t,
                                std::string const& save_path, lt::torrent_flags_t flags,
                                std::vector<lt::download_priority_t> priorities) {
  lt::add_torrent_params p;
  p.ti = std::make_shared<lt::torrent_info>(*t.ti);
  p.save_path = save_path;
  // Replaces the library's default flags instead of adding to them, so an empty set starts the
  // torrent unpaused and not auto-managed.
  p.flags = flags;
  p.file_priorities = std::move(priorities);
  lt::torrent_handle h = ses.add_torrent(std::move(p));
  wait_until(
      [&] {
        auto const s = h.status({}).state;
        return s != lt::torrent_status::checking_files &&
               s != lt::torrent_status::checking_resume_data;
      },
      std::chrono::seconds(10));
  return h;
}

void connect_to(lt::torrent_handle const& h, lt::session& seeder) {
  int const port = listen_port(seeder);
  // Only starts the connection; a caller that needs the peer must wait for it.
  h.connect_peer(
      lt::tcp::endpoint(lt::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)));
}

// Both ends are included; an empty range, with first above last, counts as present.
bool has_pieces(lt::torrent_handle const& h, int first, int last) {
  for (int p = first; p <= last; ++p)
    if (!h.have_piece(lt::piece_index_t{p})) return false;
  return true;
}

alert_pump::alert_pump(std::vector<lt::session*> sessions) : sessions_(std::move(sessions)) {
  thread_ = std::thread([this] {
    std::vector<lt::alert*> alerts;
    while (!stop_) {
      // The lock covers the test of paused_ and the pops, but not the sleep below.
      if (std::lock_guard lock(popping_); !paused_) {
        for (auto* s : sessions_) {
          // The alert pointers stay valid only until this session's next pop, so they are examined
          // at once.
          s->pop_alerts(&alerts);
          for (auto* a : alerts)
            if (auto* d = lt::alert_cast<lt::alerts_dropped_alert>(a);
                d && d->dropped_alerts.test(lt::read_piece_alert::alert_type))
              dropped_reads_ = true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

void alert_pump::set_paused(bool paused) {
  paused_ = paused;
  // The flag is set before the lock is taken: a pop under way finishes first, and later rounds see
  // the flag.
  std::lock_guard wait_for_a_pop_under_way(popping_);
}

alert_pump::~alert_pump() {
  // Must come before the join, which would otherwise wait forever. It ends a paused pump too.
  stop_ = true;
  thread_.join();
}

}  // namespace velmora::test::pieces
