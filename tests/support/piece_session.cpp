/*
 * Makes torrents from files on disk and runs a loopback session that has the piece-read service
 * attached. The constructor creates the service and the session, adds the one to the other and
 * only then starts the alert drain; the destructor takes them down in the reverse sense. The
 * waiting methods poll a torrent handle until it shows the wanted state or time runs out.
 */
#include "tests/support/piece_session.hpp"

#include <iterator>
#include <stdexcept>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/torrent_status.hpp>

#include "tests/support/loopback_session.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {

std::shared_ptr<lt::torrent_info const> torrent_of_folder(std::filesystem::path const& root,
                                                          std::string const& name, int piece_size) {
  lt::file_storage fs;
  lt::add_files(fs, (root / name).string());
  if (fs.num_files() == 0) throw std::runtime_error("no files for the torrent");
  lt::create_torrent ct(fs, piece_size);
  // Takes root, not root/name, because the paths inside the torrent already begin with name.
  lt::set_piece_hashes(ct, root.string());
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), ct.generate());
  return std::make_shared<lt::torrent_info const>(buf, lt::from_span);
}

int file_index_of(lt::torrent_info const& ti, std::string_view file_name) {
  auto const& fs = ti.files();
  // Compares the last path component only, so of two files with one name in different folders the
  // first wins. With a file, a pad file and a second file, the second file's index is 2.
  for (auto const i : fs.file_range()) {
    auto const n = fs.file_name(i);
    if (!fs.pad_file_at(i) && std::string_view(n.data(), n.size()) == file_name)
      return static_cast<int>(i);
  }
  throw std::runtime_error("no such file in the torrent: " + std::string(file_name));
}

piece_session::piece_session(lt::settings_pack extra)
    : requests_(std::make_shared<file_requests>()), ses_(make_loopback_session(std::move(extra))) {
  ses_->add_extension(requests_);
  drain_.emplace(*ses_);
}

piece_session::~piece_session() {
  // The drain refers to the session, so it must go first; the requests are cancelled while the
  // session still exists.
  drain_.reset();
  requests_->cancel_all();
  ses_.reset();
}

int piece_session::port() { return listen_port(*ses_); }

lt::torrent_handle piece_session::add(std::shared_ptr<lt::torrent_info const> const& ti,
                                      std::string const& save_path, lt::torrent_flags_t flags) {
  lt::add_torrent_params p;
  // The parameters want a non-const torrent_info, so each add gets its own copy and the caller's
  // stays untouched.
  p.ti = std::make_shared<lt::torrent_info>(*ti);
  p.save_path = save_path;
  p.flags = flags;
  return ses_->add_torrent(std::move(p));
}

bool piece_session::remove(lt::torrent_handle const& h, std::chrono::milliseconds timeout) {
  ses_->remove_torrent(h);
  // Removal is asynchronous: the handle turns invalid only when the engine has let go of the
  // torrent.
  return wait_until([&] { return !h.is_valid(); }, timeout);
}

bool piece_session::wait_seeding(lt::torrent_handle const& h, std::chrono::milliseconds timeout) {
  return wait_until([&] { return h.status({}).is_seeding; }, timeout);
}

void piece_session::limit_loopback_peers() {
  lt::ip_filter f;
  // The range spans all of IPv4, and the mask has the single bit of the global peer class set.
  f.add_rule(boost::asio::ip::make_address_v4("0.0.0.0"),
             boost::asio::ip::make_address_v4("255.255.255.255"),
             1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id));
  ses_->set_peer_class_filter(f);
}

}  // namespace velmora::test
