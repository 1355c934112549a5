// Peers' bytes pick the demuxer. A torrent file that is an ffconcat script or
// an HLS playlist must not make FFmpeg open local files or fetch URLs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "media/formats/media_formats.hpp"
#include "media/input/demuxer_policy.hpp"
#include "media/input/media_input.hpp"
#include "tests/media/media_library.hpp"
#include "tests/support/media_fixtures.hpp"
#include "tests/support/test_env.hpp"

extern "C" {
#include <libavutil/avstring.h>
}

namespace velmora {

using namespace velmora::test;
using namespace std::chrono_literals;

TEST(demuxer_policy, allowed_demuxers_are_real_and_cover_the_table) {
  std::string const& list = velmora::allowed_demuxers();
  std::size_t start = 0;
  int count = 0;
  while (start <= list.size()) {
    auto const end = std::min(list.find(',', start), list.size());
    std::string const name = list.substr(start, end - start);
    EXPECT_NE(av_find_input_format(name.c_str()), nullptr) << name;
    ++count;
    start = end + 1;
  }
  EXPECT_GE(count, 16);
  // Every family of the format table is let through (the "mp2" row is read
  // by FFmpeg's "mp3" demuxer), with the real input format names.
  for (auto const& row : velmora::media_formats) {
    std::string const family = std::string(row.demuxer) == "mp2" ? "mp3" : row.demuxer;
    AVInputFormat const* f = av_find_input_format(family.c_str());
    ASSERT_NE(f, nullptr) << family;
    EXPECT_GT(av_match_list(f->name, list.c_str(), ','), 0) << f->name;
  }
  for (char const* name : {"srt", "ass", "webvtt", "microdvd", "subviewer"})
    EXPECT_GT(av_match_list(name, list.c_str(), ','), 0) << name;
  for (char const* name : {"concat", "hls", "dash", "image2", "vobsub", "tee", "data", "lavfi"})
    EXPECT_EQ(av_match_list(name, list.c_str(), ','), 0) << name;
}

namespace {

// Counts connections to a loopback port until stopped.
class tcp_listener {
 public:
  tcp_listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) {
          int const c = ::accept(fd_, nullptr, nullptr);
          if (c >= 0) {
            ++accepted_;
            ::close(c);
          }
        }
      }
    });
  }
  ~tcp_listener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Watches one file for being opened.
class open_watch {
 public:
  explicit open_watch(std::filesystem::path const& file) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_ACCESS);
  }
  ~open_watch() { ::close(fd_); }
  bool opened() {
    char buf[4096];
    bool any = false;
    while (::read(fd_, buf, sizeof buf) > 0) any = true;
    return any;
  }

 private:
  int fd_ = -1;
};

class scoped_cwd {
 public:
  explicit scoped_cwd(std::filesystem::path const& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~scoped_cwd() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

// Opens a torrent file with FFmpeg over the torrent-backed I/O context, with
// the given policy applied (or none), bounded by a deadline. FFmpeg 5.1's HLS
// demuxer happens to give up (ENOMEM) on a playlist without a URL, as the
// input opens it; a URL for the playlist shows what the policy itself stops.
enum class layers { all, io_open_only };
int open_over_torrent(seeded_library& lib, std::string const& file, char const* demuxers,
                      char const* url = nullptr, layers which = layers::all) {
  velmora::torrent_avio avio(lib.handle(), lib.index_of(file), lib.session().requests());
  AVFormatContext* ctx = avformat_alloc_context();
  ctx->pb = avio.context();
  if (demuxers) {
    EXPECT_EQ(velmora::restrict_input(*ctx, demuxers), 0);
  }
  if (which == layers::io_open_only) av_freep(&ctx->protocol_whitelist);
  auto const deadline = std::chrono::steady_clock::now() + 10s;
  ctx->interrupt_callback.callback = [](void* d) {
    return std::chrono::steady_clock::now() >
                   *static_cast<std::chrono::steady_clock::time_point*>(d)
               ? 1
               : 0;
  };
  ctx->interrupt_callback.opaque = const_cast<std::chrono::steady_clock::time_point*>(&deadline);
  int r = avformat_open_input(&ctx, url, nullptr, nullptr);
  if (r >= 0) {
    r = avformat_find_stream_info(ctx, nullptr);
    if (r >= 0) {
      AVPacket* pkt = av_packet_alloc();
      for (int i = 0; i < 50 && av_read_frame(ctx, pkt) >= 0; ++i) av_packet_unref(pkt);
      av_packet_free(&pkt);
    }
    avformat_close_input(&ctx);
    return r < 0 ? r : 0;
  }
  return r;
}

class demuxer_policy_test : public sandbox_test {
 protected:
  void SetUp() override {
    // A real media file outside the torrent, in the folder the process runs
    // in: what an ffconcat script's relative "file" line names.
    outside_ = sandbox().path() / "outside";
    copy_media_fixture(media_fixture::h264_aac_mp4, outside_);
    target_ = outside_ / media_fixture_name(media_fixture::h264_aac_mp4);

    auto const content = sandbox().path() / "seed" / "content";
    write_text(
        content / "list.ffconcat",
        "ffconcat version 1.0\nfile " + media_fixture_name(media_fixture::h264_aac_mp4) + "\n");
    write_text(content / "list.m3u8",
               "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
               "#EXTINF:2.0,\nhttp://127.0.0.1:" +
                   std::to_string(listener_.port()) + "/seg0.ts\n#EXTINF:2.0,\nhttp://127.0.0.1:" +
                   std::to_string(listener_.port()) + "/seg1.ts\n#EXT-X-ENDLIST\n");
    lib_ = std::make_unique<seeded_library>(sandbox().path() / "seed");
  }

  tcp_listener listener_;
  std::filesystem::path outside_, target_;
  std::unique_ptr<seeded_library> lib_;
};

}  // namespace

TEST_F(demuxer_policy_test, unrestricted_ffmpeg_would_follow_the_scripts) {
  // The threat the policy answers, shown with FFmpeg's defaults (and proof
  // that the watches below see an open when there is one).
  scoped_cwd cwd(outside_);
  open_watch watch(target_);
  open_over_torrent(*lib_, "list.ffconcat", nullptr);
  EXPECT_TRUE(watch.opened());
  open_over_torrent(*lib_, "list.m3u8", nullptr, "list.m3u8");
  EXPECT_GT(listener_.accepted(), 0);
}

TEST_F(demuxer_policy_test, media_input_refuses_ffconcat_and_hls) {
  scoped_cwd cwd(outside_);
  open_watch watch(target_);
  for (char const* file : {"list.ffconcat", "list.m3u8"}) {
    try {
      velmora::media_input in(lib_->handle(), lib_->index_of(file), lib_->session().requests());
      ADD_FAILURE() << file << " opened as " << in.format()->iformat->name;
    } catch (std::invalid_argument const& e) {
      EXPECT_STREQ(e.what(), "Failed to open input stream") << file;
    }
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(watch.opened());
  EXPECT_EQ(listener_.accepted(), 0);
}

TEST_F(demuxer_policy_test, nested_opens_are_refused_even_for_an_allowed_script_demuxer) {
  // Should a script demuxer ever get through the whitelist, its nested opens
  // still fail: no protocol is allowed and io_open refuses.
  scoped_cwd cwd(outside_);
  open_watch watch(target_);
  EXPECT_LT(open_over_torrent(*lib_, "list.ffconcat", "concat"), 0);
  EXPECT_LT(open_over_torrent(*lib_, "list.m3u8", "hls", "list.m3u8"), 0);
  // HLS opens its segments through io_open: that refusal alone stops it.
  // (concat opens its files in a context of its own that inherits the
  // whitelists but not io_open: there the empty protocol list is the guard.)
  EXPECT_LT(open_over_torrent(*lib_, "list.m3u8", "hls", "list.m3u8", layers::io_open_only), 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(watch.opened());
  EXPECT_EQ(listener_.accepted(), 0);
}

}  // namespace velmora
