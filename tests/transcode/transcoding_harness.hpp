#pragma once
// A torrent of media files seeded by a loopback session, and a server on a
// free port whose streamer has the program's adapters: audio transcoded to
// AAC, subtitles turned into cues for "/subtitle".
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/streamer/streamer_fixture.hpp"

namespace velmora::test {

class transcoding_harness {
 public:
  // Seeds every file below root/"content". Files named in `withheld` are
  // in the torrent but deleted before the session checks it: their pieces
  // stay missing, and reads of them wait.
  explicit transcoding_harness(std::filesystem::path const& root, int piece_size = 64 * 1024,
                               std::vector<std::string> const& withheld = {});
  ~transcoding_harness();
  transcoding_harness(transcoding_harness const&) = delete;
  transcoding_harness& operator=(transcoding_harness const&) = delete;

  std::uint16_t port() const { return static_cast<std::uint16_t>(server_.bound_port()); }
  lt::torrent_info const& info() const { return *ti_; }
  int index(std::string_view file_name) const { return file_index_of(*ti_, file_name); }
  velmora::media_streamer& streamer() { return *streamer_; }
  file_requests& requests() { return session_.requests(); }
  webui_server& server() { return server_; }
  std::string log_text() const;

  // "<endpoint>?ih=...&file=<index of file_name>" plus more.
  std::string target(std::string_view endpoint, std::string_view file_name,
                     std::string const& more = {}) const;
  raw_reply get(std::string const& target, std::chrono::milliseconds timeout = 60s);
  // Streams the file whole and writes the body (dechunked) to `out`.
  // Returns the reply; the body is complete when `complete` is set.
  raw_reply stream_to(std::string const& target, std::filesystem::path const& out,
                      bool* complete = nullptr);

 private:
  piece_session session_;
  std::shared_ptr<lt::torrent_info const> ti_;
  lt::torrent_handle handle_;
  test_accounts accounts_;
  std::shared_ptr<std::ostringstream> log_stream_;
  std::shared_ptr<spdlog::logger> logger_;
  std::unique_ptr<velmora::media_streamer> streamer_;
  webui_server server_;
};

}  // namespace velmora::test
