/*
 * Builds torrents for tests from a spec: reproducible bytes go to disk, are hashed into a .torrent
 * kept in memory, and can then be offered by a loopback session. make_torrent works in a fixed
 * order, since hashing reads back the files that write_files has just put below save_path. The
 * result carries its data folder and parsed metadata, so seeder::add can take its parameters from
 * it, start the torrent and return once wait_for_status sees it seeding. A test then points its
 * own torrent at that session through connect.
 */
#include "tests/support/torrent_factory.hpp"

#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include <libtorrent/alert.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_status.hpp>

#include "core/engine/torrent_key.hpp"
#include "tests/support/loopback_session.hpp"

namespace velmora::test {

namespace fs = std::filesystem;

std::vector<file_spec> default_files() {
  return {
      {"a.bin", 40000},      // ends inside piece 2
      {"b.bin", 12345},      // smaller than a piece, crosses a boundary
      {"empty.bin", 0},      // no pieces of its own
      {"sub/c.bin", 70001},  // several pieces, odd end
      {"sub/d.bin", 1},      // one byte
  };
}

namespace {

// xorshift32 over a start derived from (seed, path).
void fill(std::ostream& out, std::int64_t size, std::uint32_t seed, std::string const& path) {
  std::uint32_t x = seed * 2654435761u + 0x9e3779b9u;
  // Folding in the path gives the files of one torrent different bytes under the same seed.
  for (char c : path) x = (x ^ static_cast<unsigned char>(c)) * 16777619u;
  // Zero is a fixed point of the shifts below: from there every byte would be zero.
  if (x == 0) x = 1;
  std::vector<char> buf(64 * 1024);
  // x carries over between rounds, so the bytes do not depend on the buffer size. 70001 bytes take
  // two rounds, 65536 and then 4465; size 0 takes none and leaves the file empty.
  while (size > 0) {
    auto const n = static_cast<std::size_t>(
        std::min<std::int64_t>(size, static_cast<std::int64_t>(buf.size())));
    for (std::size_t i = 0; i < n; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      buf[i] = static_cast<char>(x);
    }
    out.write(buf.data(), static_cast<std::streamsize>(n));
    size -= static_cast<std::int64_t>(n);
  }
}

lt::create_flags_t flags_of(torrent_kind kind) {
  switch (kind) {
    case torrent_kind::v1: return lt::create_torrent::v1_only;
    case torrent_kind::v2: return lt::create_torrent::v2_only;
    // With no flag set, libtorrent writes both v1 and v2 metadata.
    case torrent_kind::hybrid: break;
  }
  return {};
}

}  // namespace

void write_files(fs::path const& root, std::vector<file_spec> const& files, std::uint32_t seed) {
  for (auto const& f : files) {
    // An empty path makes root itself the file, the layout of a single-file torrent.
    fs::path const p = f.path.empty() ? root : root / f.path;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + p.string());
    fill(out, f.size, seed, f.path);
    if (!out) throw std::runtime_error("cannot write " + p.string());
  }
}

made_torrent make_torrent(fs::path const& save_path, torrent_spec const& spec) {
  bool const single = spec.files.size() == 1 && spec.files[0].path.empty();
  write_files(save_path / spec.name, spec.files, spec.seed);

  lt::file_storage files;
  // These names must match the layout write_files made, because set_piece_hashes looks for them
  // below save_path: payload/sub/c.bin, or plain payload for a single file.
  for (auto const& f : spec.files)
    files.add_file(single ? spec.name : spec.name + "/" + f.path, f.size);
  lt::create_torrent ct(files, spec.piece_size, flags_of(spec.kind));
  int tier = 0;
  // Each tracker gets a tier of its own, counted from 0 in spec order.
  for (auto const& t : spec.trackers) ct.add_tracker(t, tier++);
  for (auto const& w : spec.web_seeds) ct.add_url_seed(w);
  lt::error_code ec;
  lt::set_piece_hashes(ct, save_path.string(), ec);
  if (ec) throw std::runtime_error("set_piece_hashes: " + ec.message());

  made_torrent out;
  lt::bencode(std::back_inserter(out.torrent_file), ct.generate());
  // Parsed back from the finished bytes, so ti describes exactly what torrent_file holds.
  out.ti = std::make_shared<lt::torrent_info>(out.torrent_file, lt::from_span);
  out.save_path = save_path.string();
  out.spec = spec;
  return out;
}

lt::sha1_hash made_torrent::key() const { return torrent_key(ti->info_hashes()); }
std::string made_torrent::key_hex() const { return to_hex(key()); }
std::string made_torrent::magnet() const { return lt::make_magnet_uri(*ti); }

// The index counts in the parsed torrent's file list, which need not follow spec.files.
fs::path made_torrent::file_path(int index) const {
  return fs::path(save_path) / ti->files().file_path(lt::file_index_t(index));
}

lt::add_torrent_params made_torrent::params_in(std::string const& folder) const {
  lt::add_torrent_params p;
  // ti points to a const object and the parameters want a mutable one, so each call hands out its
  // own copy.
  p.ti = std::make_shared<lt::torrent_info>(*ti);
  p.save_path = folder;
  return p;
}

void save_torrent_file(made_torrent const& t, fs::path const& where) {
  std::ofstream out(where, std::ios::binary | std::ios::trunc);
  out.write(t.torrent_file.data(), static_cast<std::streamsize>(t.torrent_file.size()));
  if (!out) throw std::runtime_error("cannot write " + where.string());
}

seeder::seeder() {
  lt::settings_pack p;
  // Nobody reads this session's alerts.
  p.set_int(lt::settings_pack::alert_mask, lt::alert_category::error);
  ses_ = make_loopback_session(std::move(p));
}

seeder::~seeder() = default;

lt::torrent_handle seeder::add(made_torrent const& t, std::chrono::milliseconds timeout) {
  auto p = t.params();
  // Default parameters have both flags set, which would leave the start to libtorrent's queue.
  // Both must go for the torrent to check its files and seed at once.
  p.flags &= ~lt::torrent_flags::paused;
  p.flags &= ~lt::torrent_flags::auto_managed;
  auto h = ses_->add_torrent(std::move(p));
  if (!wait_for_status(
          h, [](lt::torrent_status const& s) { return s.is_seeding; }, timeout))
    throw std::runtime_error("seeder did not reach seeding for " + t.spec.name);
  return h;
}

int seeder::port() { return listen_port(*ses_); }

lt::tcp::endpoint seeder::endpoint() {
  return {boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port())};
}

void seeder::connect(lt::torrent_handle const& downloader) { downloader.connect_peer(endpoint()); }

void seeder::limit_upload(int bytes_per_second) {
  // Loopback peers are in the engine's unlimited local class unless every
  // address is put into the global one.
  lt::ip_filter f;
  // The filter's value is a bit mask of peer classes, hence the shift by the class id. The
  // session-wide upload limit set below acts on that global class.
  f.add_rule(boost::asio::ip::make_address_v4("0.0.0.0"),
             boost::asio::ip::make_address_v4("255.255.255.255"),
             1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id));
  ses_->set_peer_class_filter(f);
  lt::settings_pack p;
  p.set_int(lt::settings_pack::upload_rate_limit, bytes_per_second);
  ses_->apply_settings(std::move(p));
}

bool wait_for_status(lt::torrent_handle const& h,
                     std::function<bool(lt::torrent_status const&)> const& pred,
                     std::chrono::milliseconds timeout) {
  // The status is tested before the deadline, so even a zero timeout gets one look. A handle whose
  // torrent is gone makes status() throw, which ends the wait early with false.
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    try {
      if (pred(h.status())) return true;
    } catch (lt::system_error const&) {
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace velmora::test
