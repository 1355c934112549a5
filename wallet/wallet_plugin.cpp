// The wallet's torrent and peer extensions, and the engine extension that
// hands them out. Every operation runs on the engine's network thread;
// handle calls made here run inline but throw for a torrent that is gone,
// so every callback catches.
#include "wallet/wallet_plugin.hpp"

#include <exception>
#include <limits>
#include <set>
#include <string_view>
#include <unordered_map>

#include <boost/asio/post.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "wallet/extension_ids.hpp"

namespace velmora {
namespace {

// In libtorrent a lower number is unchoked sooner; this highest one stands for no preference.
// get_unchoke_priority gives it for a peer without the wallet extension.
constexpr std::uint64_t no_priority = std::numeric_limits<std::uint64_t>::max();
constexpr std::int32_t default_unchoke_slots = 8;

// Runs f; an exception (a torrent gone under a handle call, a failed
// allocation) ends only this callback, which then answers `fallback`.
template <class R, class F>
R shielded(R fallback, F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return fallback;
  }
}
template <class F>
void shielded(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

// Ownership runs one way: a peer extension holds its torrent and the torrent holds the plugin,
// while the plugin's map and the session's peer table point back weakly. These links form no
// cycle, and a peer's callback can rely on both the torrent and the plugin being there.
class wallet_torrent final : public wallet::wallet_torrent_base,
                             public std::enable_shared_from_this<wallet_torrent> {
 public:
  wallet_torrent(std::shared_ptr<wallet_plugin> plugin, lt::torrent_handle h)
      : plugin_(std::move(plugin)), handle_(std::move(h)) {}
  ~wallet_torrent() override { plugin_->forget(handle_, this); }

  std::shared_ptr<lt::peer_plugin> new_connection(lt::peer_connection_handle const& pc) override;

  void on_piece_pass(lt::piece_index_t piece) override {
    shielded([&] {
      std::vector<wallet::session::contribution> pairs;
      if (auto it = contributions_.find(static_cast<int>(piece)); it != contributions_.end()) {
        pairs.reserve(it->second.size());
        for (auto const& [peer, bytes] : it->second) pairs.push_back({peer, bytes});
        // Erased before the handle calls below, which can throw, so the counts of a passed piece
        // are gone either way. A piece without wallet contributors is still reported, with an
        // empty list.
        contributions_.erase(it);
      }
      auto const ti = torrent_file();
      std::int32_t const length = ti ? ti->piece_size(piece) : 0;
      plugin_->helper().on_piece_pass(length, remaining(), pairs);
    });
  }
  void on_piece_failed(lt::piece_index_t piece) override {
    // The helper is not told of a failed piece's bytes, though the torrent's wallet_download total
    // keeps them.
    contributions_.erase(static_cast<int>(piece));
  }
  void on_state(lt::torrent_status::state_t state) override {
    if (state == lt::torrent_status::seeding) contributions_.clear();
  }

  wallet::session& helper() { return plugin_->helper(); }
  wallet_plugin& plugin() { return *plugin_; }

  // Bytes of the wanted pieces still to download.
  std::int64_t remaining() const {
    auto const st = handle_.status({});
    return st.total_wanted - st.total_wanted_done;
  }
  // 0 while the torrent has no metadata.
  std::int32_t piece_length() {
    auto const ti = torrent_file();
    return ti ? ti->piece_length() : 0;
  }
  void add_contribution(lt::piece_index_t piece, std::uint32_t peer, std::int32_t bytes) {
    // Both lookups create what is missing, starting at 0: two blocks of 16384 bytes from peer 7 in
    // piece 3 add up to 32768.
    contributions_[static_cast<int>(piece)][peer] += bytes;
  }

  void ban(lt::address const& a) { banned_.insert(a); }
  bool banned(lt::address const& a) const { return banned_.contains(a); }

 private:
  std::shared_ptr<lt::torrent_info const> torrent_file() {
    // Only valid metadata is cached. While a torrent has none yet, each call asks the handle
    // again.
    if (!info_) {
      auto ti = handle_.torrent_file();
      if (ti && ti->is_valid()) info_ = std::move(ti);
    }
    return info_;
  }

  std::shared_ptr<wallet_plugin> const plugin_;
  lt::torrent_handle const handle_;
  std::shared_ptr<lt::torrent_info const> info_;
  // piece -> (peer id -> bytes), until the piece passes or fails.
  std::unordered_map<int, std::unordered_map<std::uint32_t, std::int32_t>> contributions_;
  // Addresses the helper banned: their later connections are closed. The
  // engine's own ban list is not reachable from an extension.
  std::set<lt::address> banned_;
};

// A peer found to lack wallet support: its payload counts as non-wallet.
class non_wallet_peer final : public lt::peer_plugin {
 public:
  explicit non_wallet_peer(std::shared_ptr<wallet_torrent> t) : torrent_(std::move(t)) {}
  lt::string_view type() const override { return "vl_non_wallet"; }
  bool on_piece(lt::peer_request const& r, lt::span<char const>) override {
    torrent_->non_wallet_download += static_cast<std::uint64_t>(r.length);
    return false;
  }

 private:
  std::shared_ptr<wallet_torrent> const torrent_;
};

// One object serves two callers: the engine through lt::peer_plugin and the session through
// bt_peer. It starts unregistered and gets its id once the extension handshake yields the peer's
// ids; before that and after the disconnect it reports nothing to the helper.
class wallet_peer final : public lt::peer_plugin,
                          public wallet::bt_peer,
                          public std::enable_shared_from_this<wallet_peer> {
 public:
  wallet_peer(std::shared_ptr<wallet_torrent> t, lt::peer_connection_handle pc)
      : torrent_(std::move(t)), connection_(std::move(pc)) {}

  // ---- the engine's side
  lt::string_view type() const override { return "vl_wallet"; }

  void add_handshake(lt::entry& handshake) override {
    shielded([&] { wallet::advertise_names(handshake, helper().extension_names(), own_ids_); });
  }

  void on_disconnect(lt::error_code const&) override {
    shielded([&] {
      if (!registered_) return;
      registered_ = false;
      helper().on_peer_disconnected(peer_id_);
    });
  }

  void on_connected() override {
    // A ban can come through another connection while this one is still being set up, so the
    // connect, the handshake and the extension handshake each look again.
    shielded([&] { drop_if_banned(); });
  }
  bool on_handshake(lt::span<char const>) override {
    shielded([&] { drop_if_banned(); });
    return true;
  }

  bool on_extension_handshake(lt::bdecode_node const& handshake) override {
    return shielded(true, [&] {
      // A peer may send the extension handshake again; the id and name table from the first one
      // then stand. If anything here throws, the fallback true keeps this extension attached.
      if (drop_if_banned() || registered_) return true;
      auto ids = wallet::peer_ids_for(handshake, helper().extension_names());
      if (!ids) {
        // Dropped from the connection by our answer; its stand-in counts.
        connection_.add_extension(std::make_shared<non_wallet_peer>(torrent_));
        return false;
      }
      // peer_ids_ is filled before add_peer and registered_ is set after it: the helper hears of a
      // peer that can already be written to, and a throw in add_peer leaves the peer unregistered.
      peer_ids_ = std::move(*ids);
      peer_id_ = helper().add_peer(weak_from_this());
      registered_ = true;
      // Interest sent before the id existed was only noted. It is reported after add_peer's
      // message, so that the helper knows the id by then.
      if (interested_pending_) {
        interested_pending_ = false;
        helper().sent_interested(peer_id_, torrent_->remaining());
      }
      return true;
    });
  }

  bool on_not_interested() override {
    shielded([&] {
      if (registered_) helper().peer_not_interested(peer_id_);
    });
    return false;
  }

  bool on_piece(lt::peer_request const& r, lt::span<char const>) override {
    if (!registered_) return false;
    shielded([&] {
      torrent_->add_contribution(r.piece, peer_id_, r.length);
      torrent_->wallet_download += static_cast<std::uint64_t>(r.length);
    });
    return false;
  }

  void sent_unchoke() override {
    shielded([&] {
      if (!registered_) return;
      // Read from the engine each time and sent first, so that the helper has the current slot
      // limit when it hears of the unchoke.
      helper().set_unchoke_slots(torrent_->plugin().unchoke_slots());
      helper().sent_unchoke(peer_id_);
    });
  }

  void sent_interested() override {
    shielded([&] {
      if (registered_)
        helper().sent_interested(peer_id_, torrent_->remaining());
      else
        interested_pending_ = true;
    });
  }

  void sent_piece(lt::peer_request const& r) override {
    shielded([&] {
      if (!registered_) return;
      helper().sent_piece(peer_id_, torrent_->piece_length(), r.length);
      // The helper hears of each block sent to a registered peer, but the upload total grows only
      // while the peer's priority is below no_priority.
      if (unchoke_priority < no_priority)
        torrent_->wallet_upload += static_cast<std::uint64_t>(r.length);
    });
  }

  bool on_extended(int length, int msg, lt::span<char const> body) override {
    return shielded(false, [&] {
      auto const own = own_ids_.find(msg);
      if (own == own_ids_.end()) return false;  // not ours: the engine passes it on
      // length is that of the whole message, while body holds what has arrived. With length 100
      // and 60 bytes in, true claims the message without passing it on; the call with all 100
      // delivers it.
      if (length < 0 || static_cast<std::ptrdiff_t>(body.size()) < length)
        return true;  // more of it to come
      if (registered_)
        helper().on_extended(peer_id_, own->second,
                             std::span<char const>(body.data(), static_cast<std::size_t>(length)));
      return true;
    });
  }

  // ---- the helper's side
  void send_extended(std::string const& name, std::span<char const> message) override {
    // Each side numbers the extensions itself, so the outgoing id comes from the peer's handshake
    // and not from own_ids_. A null native_handle means that the connection is gone.
    auto const id = peer_ids_.find(name);
    if (id == peer_ids_.end() || !connection_.native_handle()) return;
    if (auto const frame = wallet::extended_message(id->second, message))
      connection_.send_buffer(frame->data(), static_cast<int>(frame->size()));
  }
  void choke() override {
    if (connection_.native_handle()) connection_.choke_this_peer();
  }
  // The connection stays open; a later one from the address is closed.
  void ban() override {
    if (connection_.native_handle()) torrent_->ban(connection_.remote().address());
  }
  void disconnect(lt::error_code const& error) override {
    if (connection_.native_handle()) connection_.disconnect(error, lt::operation_t::bittorrent);
  }

 private:
  wallet::session& helper() { return torrent_->helper(); }

  bool drop_if_banned() {
    if (dropped_) return true;
    if (!connection_.native_handle() || !torrent_->banned(connection_.remote().address()))
      return false;
    // Set before disconnect, so that a callback made from within it gets true at once and does not
    // disconnect a second time.
    dropped_ = true;
    connection_.disconnect(lt::errors::peer_banned, lt::operation_t::bittorrent);
    return true;
  }

  std::shared_ptr<wallet_torrent> const torrent_;
  lt::peer_connection_handle connection_;
  bool registered_ = false;
  bool interested_pending_ = false;
  bool dropped_ = false;
  std::uint32_t peer_id_ = 0;
  std::map<int, std::string> own_ids_;   // our id -> name, as we advertised
  std::map<std::string, int> peer_ids_;  // name -> the peer's id
};

std::shared_ptr<lt::peer_plugin> wallet_torrent::new_connection(
    lt::peer_connection_handle const& pc) {
  return shielded(std::shared_ptr<lt::peer_plugin>(), [&]() -> std::shared_ptr<lt::peer_plugin> {
    return std::make_shared<wallet_peer>(shared_from_this(), pc);
  });
}

}  // namespace

wallet_plugin::wallet_plugin(boost::asio::io_context& ios, std::string const& helper_path,
                             std::vector<std::string> const& extra_args,
                             std::string const& working_folder, wallet::session_timing timing)
    : ios_(ios), session_(ios, helper_path, extra_args, working_folder, timing) {}

wallet_plugin::~wallet_plugin() = default;

lt::feature_flags_t wallet_plugin::implemented_features() {
  // Without this flag libtorrent does not ask get_unchoke_priority.
  return lt::plugin::optimistic_unchoke_feature;
}

std::shared_ptr<lt::torrent_plugin> wallet_plugin::new_torrent(lt::torrent_handle const& h,
                                                               lt::client_data_t) {
  return shielded(std::shared_ptr<lt::torrent_plugin>(),
                  [&]() -> std::shared_ptr<lt::torrent_plugin> {
                    auto const hashes = h.info_hashes();
                    // A hybrid torrent has both hashes. Taking v1 first judges it by the same key
                    // as a v1-only torrent with that hash.
                    auto const key = hashes.has_v1() ? hashes.v1 : hashes.get_best();
                    if (!wallet::in_swarm(key, swarm_percent())) return nullptr;
                    auto t = std::make_shared<wallet_torrent>(shared_from_this(), h);
                    // The lookup creates an empty weak pointer for a new handle, which counts as
                    // expired and is filled. An entry whose extension is still alive stays as it
                    // is.
                    auto& entry = torrents_[h];
                    if (entry.expired()) entry = t;
                    return t;
                  });
}

void wallet_plugin::added(lt::session_handle const& engine) {
  shielded([&] {
    engine_ = engine;
    // Has to come before the next line: unchoke_slots() answers 8 until this is set.
    has_engine_ = true;
    session_.set_unchoke_slots(unchoke_slots());
    // The engine can keep the function below longer than the plugin lives, so it holds the plugin
    // weakly and gives null afterwards. The inner shield is per torrent: one removed meanwhile
    // does not stop the others.
    std::weak_ptr<wallet_plugin> const self = weak_from_this();
    for (auto h : engine.get_torrents()) {
      shielded([&] {
        h.add_extension([self](lt::torrent_handle const& t, lt::client_data_t data) {
          auto p = self.lock();
          return p ? p->new_torrent(t, data) : nullptr;
        });
      });
    }
  });
}

void wallet_plugin::abort() {
  engine_gone_ = true;
  has_engine_ = false;
  shielded([&] { session_.cancel(); });
}

std::uint64_t wallet_plugin::get_unchoke_priority(lt::peer_connection_handle const& peer) {
  return shielded(no_priority, [&] {
    // The cast holds because wallet_peer is what answers "vl_wallet" as its type; the two strings
    // have to change together.
    auto const* p = peer.find_plugin("vl_wallet");
    return p ? static_cast<wallet_peer const*>(p)->unchoke_priority : no_priority;
  });
}

void wallet_plugin::run_on_network_thread(std::function<void()> job) {
  // On the network thread the job has finished when this returns, and its exception reaches the
  // caller. From elsewhere it runs later, so it must own what it uses.
  if (ios_.get_executor().running_in_this_thread())
    job();
  else
    boost::asio::post(ios_, std::move(job));
}

std::int32_t wallet_plugin::unchoke_slots() const {
  if (!has_engine_) return default_unchoke_slots;
  return engine_.get_settings().get_int(lt::settings_pack::unchoke_slots_limit);
}

wallet_stats wallet_plugin::stats_for(lt::torrent_handle const& h) {
  auto const it = torrents_.find(h);
  if (it == torrents_.end()) return {};
  auto const t = it->second.lock();
  if (!t) return {};
  wallet_stats s;
  // The version and the failed flag belong to the one session, so they are the same for each
  // torrent; the three byte totals are the torrent's own.
  s.version = session_.helper_version();
  s.wallet_upload = t->wallet_upload;
  s.wallet_download = t->wallet_download;
  s.non_wallet_download = t->non_wallet_download;
  s.found = true;
  s.failed = session_.failed();
  return s;
}

void wallet_plugin::forget(lt::torrent_handle const& h, wallet::wallet_torrent_base const* t) {
  auto const it = torrents_.find(h);
  if (it == torrents_.end()) return;
  // wallet_torrent's destructor calls this when weak pointers to it no longer lock. Its own entry
  // thus reads as expired and is erased, while one for another live extension under the same
  // handle stays.
  auto const current = it->second.lock();
  if (!current || current.get() == t) torrents_.erase(it);
}

}  // namespace velmora
