/*
 * Turns torrent-finished and torrent-removed alerts into JSON-RPC calls to a server on the
 * loopback address. handle_alert() picks the handler by alert type. on_finished() stores the
 * torrent's paths in finished_ under its key, then sends an add call for each complete file;
 * on_removed() finds that record, sends deletes for its paths and drops it. Both go through
 * send(), which does nothing while the port is 0.
 */
#include "media/notifier/notifier.hpp"

#include <exception>
#include <vector>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <nlohmann/json.hpp>

#include "core/engine/torrent_key.hpp"
#include "media/notifier/jsonrpc_call.hpp"
#include "media/notifier/media_server_port.hpp"

namespace velmora {

namespace fennicserver {
namespace {

void send(boost::asio::io_context& io, char const* method, nlohmann::json params,
          std::chrono::milliseconds deadline) {
  // Read anew for each call, so a port set later takes effect from the next notice on.
  std::uint16_t const port = media_server_port();
  if (port == 0) return;
  // The outcome changes nothing here: the server's list is its own.
  jsonrpc_call::start(
      io, notifier::media_server_endpoint(port), notifier::target, method, std::move(params),
      [](jsonrpc_result const&) {}, deadline);
}

}  // namespace

notifier::notifier(boost::asio::io_context& io, alert_dispatcher& dispatcher,
                   std::shared_ptr<spdlog::logger> logger)
    : io_(io), logger_(std::move(logger)), dispatcher_(dispatcher), deadline_(default_deadline()) {
  // Comes after the members are initialised, because an alert may use them as soon as the
  // dispatcher knows this object.
  dispatcher_.subscribe(
      this, {lt::torrent_finished_alert::alert_type, lt::torrent_removed_alert::alert_type});
}

// The dispatcher was given a plain pointer to this object, so it has to be withdrawn before the
// members are destroyed.
notifier::~notifier() { dispatcher_.unsubscribe(this); }

std::chrono::milliseconds notifier::default_deadline() { return jsonrpc_call::default_deadline; }

boost::asio::ip::tcp::endpoint notifier::media_server_endpoint(std::uint16_t port) {
  return {boost::asio::ip::address_v4::loopback(), port};
}

void notifier::add_watch_item(boost::asio::io_context& io, std::string const& path, int file_index,
                              lt::sha1_hash const& info_hash, std::chrono::milliseconds deadline) {
  nlohmann::json params = nlohmann::json::object();
  params["contentItem"] = path;
  params["external_metadata"] = {{"file_index", file_index}, {"ih", velmora::to_hex(info_hash)}};
  send(io, "addNewWatchContentItem", std::move(params), deadline);
}

void notifier::delete_watch_item(boost::asio::io_context& io, std::string const& path,
                                 std::chrono::milliseconds deadline) {
  // The doubled braces make an object with one member; a single pair would become a two-element
  // array.
  send(io, "deleteWatchContentItemByPath", {{"path", path}}, deadline);
}

void notifier::handle_alert(lt::alert const* a) {
  try {
    if (auto const* f = lt::alert_cast<lt::torrent_finished_alert>(a))
      on_finished(f->handle);
    else if (auto const* r = lt::alert_cast<lt::torrent_removed_alert>(a))
      on_removed(velmora::torrent_key(r->info_hashes));
  } catch (lt::system_error const& e) {
    // The torrent went away meanwhile: nothing to tell.
    if (e.code() != lt::errors::invalid_torrent_handle)
      logger_->error("Media server notice failed: {}", e.what());
  } catch (std::exception const& e) {
    logger_->error("Media server notice failed: {}", e.what());
  } catch (...) {
    logger_->error("Media server notice failed: {}", "unknown exception");
  }
}

void notifier::on_finished(lt::torrent_handle const& h) {
  auto const ti = h.torrent_file();
  // Null while the torrent has no metadata: there are no file names to record or send.
  if (!ti) return;
  lt::torrent_status const st = h.status(lt::torrent_handle::query_save_path);
  std::string const save_path = st.save_path + "/";
  lt::sha1_hash const key = velmora::torrent_key(ti->info_hashes());
  lt::file_storage const& files = ti->files();
  // A torrent can finish more than once. The first record is kept, while the add calls below go
  // out again. The record takes all files except pads, complete or not, so a removal may also name
  // files that were not added.
  if (!finished_.contains(key)) {
    finished_torrent record;
    for (auto const i : files.file_range())
      if (!files.pad_file_at(i)) record.paths.push_back(save_path + files.file_path(i, ""));
    finished_.emplace(key, std::move(record));
  }

  std::vector<std::int64_t> progress;
  // Empty flags ask for byte counts; piece granularity would count only whole pieces.
  h.file_progress(progress, {});
  for (auto const i : files.file_range()) {
    auto const index = static_cast<std::size_t>(static_cast<int>(i));
    // Pad files are not on disk.
    if (files.pad_file_at(i) || index >= progress.size()) continue;
    // A torrent also counts as finished when its unwanted files are incomplete. A 1000-byte file
    // with 400 bytes present is passed over; an empty file passes as 0 equals 0.
    if (progress[index] != files.file_size(i)) continue;
    add_watch_item(io_, save_path + files.file_path(i, ""), static_cast<int>(i), key, deadline_);
    // Without a server the remaining calls would send nothing either, so the loop ends early.
    if (media_server_port() == 0) break;
  }
}

void notifier::on_removed(lt::sha1_hash const& key) {
  auto const it = finished_.find(key);
  // No record means the torrent was not seen finishing by this object, so there is nothing to
  // withdraw.
  if (it == finished_.end()) return;
  for (std::string const& path : it->second.paths) {
    delete_watch_item(io_, path, deadline_);
    if (media_server_port() == 0) break;
  }
  // Erased only after the loop, which reads the paths inside this record.
  finished_.erase(it);
}

}  // namespace fennicserver

}  // namespace velmora
