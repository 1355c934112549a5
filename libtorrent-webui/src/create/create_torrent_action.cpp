/*
 * Checks the request, hashes the content, writes the torrent file and hands the torrent to the
 * engine, in that order, each step running only when the one before succeeded. Refusals found on
 * the way go into "message" and end the action. The same bytes, built.torrent, serve both the file
 * and the engine, so the two describe one torrent.
 */
#include "libtorrent-webui/src/create/create_torrent_action.hpp"

#include <filesystem>
#include <memory>

#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>

#include "core/base/atomic_file.hpp"
#include "libtorrent-webui/src/create/action_args.hpp"
#include "libtorrent-webui/src/create/torrent_builder.hpp"

namespace velmora {
namespace {

constexpr std::string_view torrent_suffix = ".torrent";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The destination from "torrent", or "torrent_path" + "torrent_file"; an
// empty result with `error` set when the arguments do not name exactly one.
std::string destination_of(action_arg_map const& args, std::string& error) {
  bool const has_torrent = args.contains("torrent");
  bool const has_path = args.contains("torrent_path");
  bool const has_file = args.contains("torrent_file");
  if (has_torrent && (has_path || has_file)) {
    error = "Only use torrent or (torrent_path and torrent_file)";
    return {};
  }
  // Half of the pair is not enough: "torrent_path" without "torrent_file" is refused here.
  if (!has_torrent && !(has_path && has_file)) {
    error = "Missing torrent or (torrent_path and torrent_file)";
    return {};
  }
  std::string dest;
  if (has_torrent) {
    dest = args.find("torrent")->second;
  } else {
    dest = args.find("torrent_path")->second;
    // "/data" with file "x" becomes "/data/x", then "/data/x.torrent" below.
    if (!ends_with(dest, "/")) dest += '/';
    dest += args.find("torrent_file")->second;
  }
  if (!ends_with(dest, torrent_suffix)) dest += torrent_suffix;
  return dest;
}

}  // namespace

bool may_create_torrent(velmora::permissions_interface const* perms) {
  return perms != nullptr && perms->allow_add();
}

void create_torrent_action(nlohmann::json& reply, std::string_view args_text,
                           velmora::permissions_interface const* perms,
                           create_torrent_env const& env) {
  if (!may_create_torrent(perms)) return;
  auto const args = parse_action_args(args_text);

  std::string error;
  std::string const dest = destination_of(args, error);
  if (!error.empty()) {
    reply["message"] = error;
    return;
  }
  auto const files = args.find("files");
  if (files == args.end()) {
    reply["message"] = "Missing file path";
    return;
  }
  std::string const& source = files->second;
  // Compared once the suffix is in place: "torrent" of "/a/x" with source "/a/x.torrent" is
  // refused, as writing would replace the source.
  if (source == dest) {
    reply["message"] = "Torrent file can't be torrent source";
    return;
  }
  // A missing destination is the usual case; any other failure of the query
  // is not the action's to explain.
  std::error_code ec;
  auto const dest_status = std::filesystem::status(dest, ec);
  if (ec && dest_status.type() != std::filesystem::file_type::not_found)
    throw std::filesystem::filesystem_error("status", dest, ec);
  if (dest_status.type() == std::filesystem::file_type::directory) {
    reply["message"] = "Torrent file can't be existing directory";
    return;
  }

  std::string const name = arg_or(args, "name");
  // An absent "priv" means false and an absent "start" means true. An empty value counts as true
  // for both.
  bool const is_private = args.contains("priv") && arg_to_bool(args.find("priv")->second);
  bool const start = !args.contains("start") || arg_to_bool(args.find("start")->second);

  torrent_build_request request;
  request.source = source;
  request.comment = arg_or(args, "comment");
  if (request.comment.empty()) request.comment = name;
  request.is_private = is_private;
  // Read from the raw text because the parsed map would keep only the last tracker.
  request.trackers = scan_list_arg(args_text, "t");
  request.web_seeds = scan_list_arg(args_text, "url_seed");
  request.should_stop = env.stopping;

  auto built = build_torrent(request);
  if (!built.ok()) {
    reply["message"] = built.error;
    return;
  }

  // Written beside the destination and renamed over it: an existing
  // ".torrent" is replaced only by a complete new one.
  if (auto const wec = write_file_atomically(dest, built.torrent, 0644)) {
    reply["message"] = wec.message();
    return;
  }

  lt::add_torrent_params params =
      env.make_add_params ? env.make_add_params() : lt::add_torrent_params{};
  // Both flags are cleared first, as the supplied parameters may carry either. Exactly one is then
  // set: auto_managed lets the engine start the torrent, paused alone keeps it stopped.
  params.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  params.flags |= start ? lt::torrent_flags::auto_managed : lt::torrent_flags::paused;
  params.ti = std::make_shared<lt::torrent_info>(built.torrent, lt::from_span);
  // libtorrent resolves the torrent's file paths against this folder.
  params.save_path = built.content_folder;
  // The environment is const and the call below is not, so it goes through a copy of the handle,
  // which refers to the same session.
  lt::session_handle ses = env.ses;
  ses.async_add_torrent(std::move(params));
  // The add is asynchronous: this reports the hand-over, and an engine error found later does not
  // reach the reply.
  reply["completed"] = true;
}

}  // namespace velmora
