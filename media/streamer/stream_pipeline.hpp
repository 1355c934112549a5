#pragma once
// One "/stream" request from the opened input to the last chunk: the output
// container, the session entry, one adapter per used stream, the packet loop
// and the end of the reply. Runs on the request's worker, and the body goes
// out on the reply's sender thread (chunk_sender), joined before run
// returns or at the latest by the destructor; every wait in it ends when
// streaming stops, the server stops, a newer stream of the same session
// takes over or the client leaves.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <spdlog/logger.h>

#include "media/adapters/adapter_factory.hpp"
#include "media/adapters/stream_adapter.hpp"
#include "libtorrent-webui/src/server/client_watch.hpp"
#include "media/streamer/output_choice.hpp"
#include "media/streamer/output_writer.hpp"
#include "media/streamer/stream_plan.hpp"
#include "media/streamer/stream_query.hpp"
#include "media/streamer/streamer_state.hpp"

namespace velmora {

class file_requests;
class media_input;
class metadata_cache;

class http_request;
class connection_abort_handle;

struct pipeline_services {
  file_requests& piece_reader;
  std::shared_ptr<spdlog::logger> logger;
  std::function<void(std::string_view, int)> const& on_playback;
  adapter_factory const& adapters;
  // Where a demuxer "/metadata" opened for the file waits (may be null),
  // under the torrent's key as the request named it.
  metadata_cache* metadata = nullptr;
  lt::sha1_hash torrent;
};

class stream_pipeline {
 public:
  // The size of FFmpeg's output buffer; its content goes out at the latest
  // after every packet.
  static constexpr int output_buffer_size = 1 << 20;
  // Fragmented MP4 that a browser can play as it arrives. "delay_moov" holds
  // the movie header back until the first fragment, so that codecs whose
  // configuration comes with their first packet (AC-3, ADTS AAC through
  // its filter) are described in it.
  static constexpr char const* movflags = "frag_keyframe+empty_moov+delay_moov+default_base_moof";
  static constexpr char const* frag_size = "524288";

  stream_pipeline(streamer_state& state, pipeline_services const& services, http_request& req,
                  stream_query const& query, lt::torrent_handle handle, std::string file_name);
  ~stream_pipeline();
  stream_pipeline(stream_pipeline const&) = delete;
  stream_pipeline& operator=(stream_pipeline const&) = delete;

  // Answers the request completely (or cuts it when it fails midway).
  void run();

 private:
  enum class loop_end { input_end, input_error, adapter_error, write_error, stopped };

  bool should_stop() const;
  bool open_input();
  bool create_output();
  bool register_session();
  bool set_up_adapters();
  bool add_muxed_adapter(int index, std::unique_ptr<stream_adapter> adapter);
  void seek();
  bool start_output();
  loop_end packet_loop();
  // Hands the adapter's ready packets to the muxer; a value when the loop
  // must end.
  std::optional<loop_end> write_output(stream_adapter& adapter, int index);
  void pause_if_asked();
  void finish(loop_end end);
  void cut_connection();
  // A newer stream of the same session has asked this one to end.
  bool replaced() const;
  // The error status of a stream replaced before its head went out.
  void answer_if_replaced();

  streamer_state& state_;
  pipeline_services services_;
  http_request& req_;
  stream_query const& query_;
  lt::torrent_handle handle_;
  std::string file_name_;
  spdlog::logger& log_;

  client_watch client_;
  std::shared_ptr<connection_abort_handle> abort_;
  std::unique_ptr<media_input> input_;
  std::vector<stream_decision> plan_;
  output_choice choice_;
  AVFormatContext* output_ = nullptr;
  AVIOContext* avio_ = nullptr;
  output_writer writer_;
  std::map<int, std::unique_ptr<stream_adapter>> adapters_;
  stream_session* entry_ = nullptr;  // this request's registry entry, once inserted
  std::int64_t muxed_ = 0;           // packets handed to the muxer
  int end_code_ = 0;                 // the FFmpeg or adapter result that ended the loop
  bool completed_ = false;           // the body ended with its final chunk after the input's end
};

}  // namespace velmora
