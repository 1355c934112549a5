/*
 * Makes a torrent of the folder's content, waits until the loopback session has checked it, and
 * only then puts a streamer and a server on top. Requests then travel over real HTTP with the
 * admin's credentials, and chunked bodies are decoded before they reach the disk. Teardown runs
 * the other way, streamer before server.
 */
#include "tests/transcode/transcoding_harness.hpp"

#include <stdexcept>

#include <libtorrent/torrent_status.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "media/adapters/adapter_factory.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {

transcoding_harness::transcoding_harness(std::filesystem::path const& root, int piece_size,
                                         std::vector<std::string> const& withheld)
    : ti_(torrent_of_folder(root, "content", piece_size)),
      log_stream_(std::make_shared<std::ostringstream>()) {
  // The torrent was already made from the whole folder, so its metadata still lists these files
  // while the session finds no data for them.
  for (auto const& name : withheld) std::filesystem::remove(root / "content" / name);
  handle_ = session_.add(ti_, root.string());
  // With files withheld the torrent cannot become a seed, so reaching the downloading state marks
  // the end of the check instead.
  auto const checked = [&] {
    auto const st = handle_.status({});
    return withheld.empty() ? st.is_seeding
                            : st.state == lt::torrent_status::downloading && st.has_metadata;
  };
  if (!wait_until(checked, 60s)) throw std::runtime_error("the media torrent is not ready");
  logger_ = std::make_shared<spdlog::logger>(
      "stream", std::make_shared<spdlog::sinks::ostream_sink_mt>(*log_stream_));
  logger_->set_level(spdlog::level::trace);
  streamer_ =
      std::make_unique<velmora::media_streamer>(session_.ses(), &session_.requests(), logger_,
                                                nullptr, &accounts_, velmora::media_adapters());
  server_.add_handler(streamer_.get());
  server_.start(0, std::nullopt, 8);
  if (!server_.is_running()) throw std::runtime_error("the server did not start");
}

transcoding_harness::~transcoding_harness() {
  streamer_->stop();
  // Gives replies in progress up to 5 seconds to let go of their sockets before the server stops;
  // running out of time is not an error here.
  wait_until([&] { return streamer_->socket_busy() == 0; }, 5s);
  server_.stop();
}

std::string transcoding_harness::log_text() const {
  logger_->flush();
  return log_stream_->str();
}

std::string transcoding_harness::target(std::string_view endpoint, std::string_view file_name,
                                        std::string const& more) const {
  return media_target(endpoint, *ti_, index(file_name), more);
}

raw_reply transcoding_harness::get(std::string const& target, std::chrono::milliseconds timeout) {
  return http_get(port(), target, admin_basic, timeout);
}

raw_reply transcoding_harness::stream_to(std::string const& target,
                                         std::filesystem::path const& out, bool* complete) {
  auto reply = get(target);
  chunked_body const body = dechunk(reply.body());
  // A cut or badly framed body is still written to out, so only this flag tells it from a whole
  // one.
  if (complete) *complete = body.complete && body.well_formed;
  write_bytes(out, body.data);
  return reply;
}

}  // namespace velmora::test
