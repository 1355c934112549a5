// The torrent actions of the action table: start, force start, stop,
// recheck, the four queue moves and the two removals. Each works on the
// selected torrents in order; the engine calls are requests that return
// before the engine has acted.
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "core/engine/torrent_key.hpp"
#include "core/resume/missing_files_aborter.hpp"
#include "libtorrent-webui/src/auth/permissions_interface.hpp"
#include "libtorrent-webui/src/tasks/external_task_handler.hpp"
#include "libtorrent-webui/src/webui/torrent_call.hpp"
#include "libtorrent-webui/src/webui/velmora_webui.hpp"

namespace velmora {

void velmora_webui::start(nlohmann::json&, std::string_view args,
                          permissions_interface const* perms) {
  if (perms == nullptr || !perms->allow_start()) return;
  // Loaded once for the whole selection: every torrent is cleared in the same aborter even if
  // set_stop_reasons replaces it meanwhile, and the shared pointer keeps that one alive until the
  // loop ends.
  auto const reasons = stop_reasons_.load();
  for (auto const& st : get_selected_torrents(args)) {
    auto const& h = st.handle;
    bool const done = velmora::call_on_torrent([&] {
      // Each call lifts a different obstacle: the error that holds the torrent stopped, upload
      // mode, in which no payload is requested, and the paused state. With auto_managed set, the
      // engine's queue may still pause the torrent again to keep its active limits.
      h.clear_error();
      h.unset_flags(lt::torrent_flags::upload_mode);
      h.set_flags(lt::torrent_flags::auto_managed);
      h.resume();
    });
    // A torrent that left the engine gets no log line and its stop reason is not touched; the loop
    // goes on with the next one.
    if (!done) continue;
    // Starting is how the user answers a torrent stopped for shrunk files.
    if (reasons) reasons->clear_reason(h);
    if (log_) log_->info("Resumed torrent {}", velmora::torrent_key_hex(st.info_hashes));
  }
}

void velmora_webui::force_start(nlohmann::json&, std::string_view args,
                                permissions_interface const* perms) {
  if (perms == nullptr || !perms->allow_start()) return;
  for (auto const& st : get_selected_torrents(args)) {
    bool const done = velmora::call_on_torrent([&] {
      // Cleared before resuming, because the queue could otherwise pause the torrent again to keep
      // its active limits. That is the difference from start, which hands the torrent to the
      // queue.
      st.handle.unset_flags(lt::torrent_flags::auto_managed);
      st.handle.resume();
    });
    if (done && log_)
      log_->info("Force-started torrent {}", velmora::torrent_key_hex(st.info_hashes));
  }
}

void velmora_webui::stop(nlohmann::json&, std::string_view args,
                         permissions_interface const* perms) {
  if (perms == nullptr || !perms->allow_stop()) return;
  for (auto const& st : get_selected_torrents(args)) {
    bool const done = velmora::call_on_torrent([&] {
      // Has to go along with the pause: an auto-managed torrent that is merely paused can be
      // resumed by the queue on its own.
      st.handle.unset_flags(lt::torrent_flags::auto_managed);
      st.handle.pause();  // not graceful
    });
    if (done && log_) log_->info("Paused torrent {}", velmora::torrent_key_hex(st.info_hashes));
  }
}

void velmora_webui::recheck(nlohmann::json&, std::string_view args,
                            permissions_interface const* perms) {
  if (perms == nullptr || !perms->allow_recheck()) return;
  for (auto const& st : get_selected_torrents(args)) {
    // True means that the request was accepted, so the log line below marks the start of a check
    // and not its result.
    bool const done = velmora::call_on_torrent([&] { st.handle.force_recheck(); });
    if (done && log_)
      log_->info("Force-recheck torrent {}", velmora::torrent_key_hex(st.info_hashes));
  }
}

// The queue moves: one torrent after another in selection order, so moving
// several up moves each by one place in that order.
void velmora_webui::queue_up(nlohmann::json&, std::string_view args,
                             permissions_interface const* perms) {
  if (perms == nullptr || !perms->allow_queue()) return;
  // With A, B, C, D queued, selecting C then D gives A, C, D, B: C changes places with B, then D
  // does.
  for (auto const& st : get_selected_torrents(args))
    velmora::call_on_torrent([&] { st.handle.queue_position_up(); });
}

void velmora_webui::queue_down(nlohmann::json&, std::string_view args,
                               permissions_interface const* perms) {
  if (perms == nullptr || !perms->allow_queue()) return;
  // The result is ignored: a torrent that has left the engine is passed over and the others still
  // move.
  for (auto const& st : get_selected_torrents(args))
    velmora::call_on_torrent([&] { st.handle.queue_position_down(); });
}

void velmora_webui::queue_top(nlohmann::json&, std::string_view args,
                              permissions_interface const* perms) {
  if (perms == nullptr || !perms->allow_queue()) return;
  // Each torrent goes above the ones moved before it: with A, B, C, D queued, selecting C then D
  // gives D, C, A, B.
  for (auto const& st : get_selected_torrents(args))
    velmora::call_on_torrent([&] { st.handle.queue_position_top(); });
}

void velmora_webui::queue_bottom(nlohmann::json&, std::string_view args,
                                 permissions_interface const* perms) {
  if (perms == nullptr || !perms->allow_queue()) return;
  // Selection order is kept at this end: with A, B, C, D queued, selecting A then B gives C, D, A,
  // B.
  for (auto const& st : get_selected_torrents(args))
    velmora::call_on_torrent([&] { st.handle.queue_position_bottom(); });
}

// Also "removetorrent" and "discard-torrent" (the add dialog's torrent goes
// without its data).
void velmora_webui::remove(nlohmann::json&, std::string_view args,
                           permissions_interface const* perms) {
  if (perms == nullptr || !perms->allow_remove()) return;
  for (auto const& st : get_selected_torrents(args)) {
    bool const done = velmora::call_on_torrent([&] {
      // Told before the removal, while the handle can still refer to a torrent in the engine. If
      // the removal then finds the handle invalid, the task handler has already been told.
      if (ctx_.tasks) ctx_.tasks->on_torrent_removed(st);
      ctx_.ses.remove_torrent(st.handle);
    });
    if (done && log_) log_->info("Removed torrent {}", velmora::torrent_key_hex(st.info_hashes));
  }
}

void velmora_webui::remove_data(nlohmann::json&, std::string_view args,
                                permissions_interface const* perms) {
  // Both rights are needed. An account that may remove torrents but not their data is refused
  // outright; the call does not fall back to removing the torrent alone.
  if (perms == nullptr || !perms->allow_remove() || !perms->allow_removedata()) return;
  for (auto const& st : get_selected_torrents(args)) {
    velmora::call_on_torrent([&] {
      if (ctx_.tasks) ctx_.tasks->on_torrent_removed(st);
      // The engine deletes the files later, on its own threads, so a file that cannot be deleted
      // raises no exception here.
      ctx_.ses.remove_torrent(st.handle, lt::session_handle::delete_files);
    });
  }
}

}  // namespace velmora
