// The torrent list of the query API ("list=1"): the torrents changed since
// the client's cache id, those removed since, those waiting in the add
// dialog, failed adds, statistics, and the next cache id.
#include <climits>
#include <cstdlib>

#include "core/engine/torrent_key.hpp"
#include "core/history/torrent_history.hpp"
#include "libtorrent-webui/src/auth/permissions_interface.hpp"
#include "libtorrent-webui/src/server/query_var.hpp"
#include "libtorrent-webui/src/tasks/external_task_handler.hpp"
#include "libtorrent-webui/src/webui/list_row_status.hpp"
#include "libtorrent-webui/src/webui/api_reply.hpp"
#include "libtorrent-webui/src/webui/stop_reasons.hpp"
#include "libtorrent-webui/src/webui/torrent_rows.hpp"
#include "libtorrent-webui/src/webui/velmora_webui.hpp"

namespace velmora {
namespace {

// The cache id sent by the client: the leading decimal digits of "cid" as
// atoi reads them; 0 when absent, empty or longer than 49 characters.
std::int32_t client_cache_id(std::string_view args) {
  auto const v = velmora::get_query_var(args, "cid", 50);
  if (!v.found()) return 0;
  long long const n = std::strtoll(v.value.c_str(), nullptr, 10);
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<std::int32_t>(n);
}

// The changed torrents of a list request, slim: a full list of 10,000
// torrents copies only what its rows show, under the history's lock.
struct list_changes {
  torrent_history::list_result frames;  // removals and cache ids
  std::vector<list_row_status> updated;
  std::vector<list_row_status> pending;
};

list_changes collect_list_changes(torrent_history& history, std::int32_t since) {
  list_changes c;
  // A full list holds every torrent: sized once rather than grown by
  // doubling, which would hold the old and the new block at once.
  if (since < 1) c.updated.reserve(history.torrent_count());
  c.frames = history.visit_since(since, [&c](lt::torrent_status const& st, bool pending) {
    (pending ? c.pending : c.updated).emplace_back(st);
  });
  return c;
}

// The rows as one JSON array's compact text, written row by row; false
// (and out empty) when a row cannot be written.
bool rows_as_text(std::vector<list_row_status> const& rows, missing_files_aborter const* reasons,
                  std::int32_t list_mode, std::string& out) {
  out.clear();
  try {
    lt::torrent_status st;
    out += '[';
    for (std::size_t i = 0; i < rows.size(); ++i) {
      rows[i].restore(st);
      if (i > 0) out += ',';
      out += velmora::torrent_row(st, velmora::torrent_error_text(st, reasons), list_mode)
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
      // The rest of the rows are about as long as the first.
      if (i == 0) out.reserve(out.size() * rows.size() * 5 / 4 + 64);
    }
    out += ']';
    return true;
  } catch (nlohmann::json::exception const&) {
    out.clear();
    out.shrink_to_fit();
    return false;
  }
}

}  // namespace

void velmora_webui::list(nlohmann::json& reply, std::string_view args,
                         permissions_interface const* perms) {
  make_list(reply, args, perms, nullptr);
}

void velmora_webui::make_list(nlohmann::json& reply, std::string_view args,
                              permissions_interface const* perms, json_text_member* rows_text) {
  if (perms == nullptr || !perms->allow_list()) return;
  std::int32_t const cid = client_cache_id(args);

  list_changes changes;
  bool full = cid < 1;
  if (ctx_.history != nullptr) {
    changes = collect_list_changes(*ctx_.history, cid);
    // A cache id from the future (a page kept open across a restart) would
    // get nothing new for as long as the last run lasted; one older than
    // the removal log would miss removals. Both get the full list.
    if (!full && (cid > changes.frames.frame || cid < changes.frames.trimmed_frame)) {
      changes = collect_list_changes(*ctx_.history, 0);
      full = true;
    }
  }

  char const* const rows_key = full ? "torrents" : "torrentp";
  nlohmann::json& rows = reply[rows_key];
  rows = nlohmann::json::array();
  auto const reasons = stop_reasons_.load();
  // A full list's rows as text, one row at a time; a row that cannot be
  // written (text that is not valid UTF-8) puts every row back into the
  // document, whose writing then fails as it always did.
  lt::torrent_status st;  // each row's status, restored from its slim copy
  bool const as_text = rows_text != nullptr && full &&
                       rows_as_text(changes.updated, reasons.get(), list_mode_, rows_text->text);
  if (as_text) {
    rows_text->key = rows_key;
  } else {
    rows.get_ref<nlohmann::json::array_t&>().reserve(changes.updated.size());
    for (auto const& r : changes.updated) {
      r.restore(st);
      velmora::append_torrent_row(rows, st, velmora::torrent_error_text(st, reasons.get()),
                                  list_mode_);
    }
  }

  nlohmann::json& pending = reply["torrentpd"];
  pending = nlohmann::json::array();
  for (auto const& r : changes.pending) {
    r.restore(st);
    velmora::append_dialog_row(pending, st);
  }

  if (!full) {
    nlohmann::json& removed = reply["torrentm"];
    removed = nlohmann::json::array();
    for (auto const& key : changes.frames.removed) removed.push_back(velmora::to_hex(key));
  }

  reply["label"] = nlohmann::json::array();
  reply["torrentc"] = changes.frames.frame;

  // Failed adds, after whatever messages the action put there; null when
  // there are none at all. Only the URL is sent, not the error.
  nlohmann::json& messages = reply["messages"];
  if (ctx_.history != nullptr) {
    for (auto& m : ctx_.history->take_messages())
      messages.push_back({{"code", 1}, {"url", std::move(m.url)}});
  }

  nlohmann::json& stats = reply["stats"];
  stats = nlohmann::json::object();
  if (ctx_.tasks != nullptr) ctx_.tasks->export_stats(stats);

  mark_ui_active();
}

void velmora_webui::list_extras(nlohmann::json&, std::string_view, permissions_interface const*) {}

}  // namespace velmora
