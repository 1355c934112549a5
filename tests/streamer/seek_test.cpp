// Seeks ("ts") into H.264/AAC files whose GOP is known: whatever the
// container (MPEG-TS seeks by time stamps and lands between key frames;
// Matroska and MP4 seek by their index), the stream starts at a key frame,
// its audio does not start before it, and "/ts_offset" names that key
// frame's time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

#include <libtorrent/torrent_status.hpp>

#include "tests/streamer/streamer_fixture.hpp"
#include "tests/support/media_fixtures.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/wait.hpp"

namespace velmora {

using namespace velmora::test;

namespace {

// 6 s at 10 frames a second with B-frames, a key frame every 2.5 s and
// nowhere else; made once per build.
std::filesystem::path gop_media(std::string const& extension) {
  auto const dir = media_fixture_path(media_fixture::mp3).parent_path();
  auto const path = dir / ("gop25." + extension);
  if (std::filesystem::exists(path)) return path;
  auto const tmp = dir / ("gop25.tmp." + std::to_string(::getpid()) + "." + extension);
  int const rc = run_program({"ffmpeg",
                              "-nostdin",
                              "-v",
                              "error",
                              "-y",
                              "-f",
                              "lavfi",
                              "-i",
                              "testsrc2=duration=6:size=160x120:rate=10",
                              "-f",
                              "lavfi",
                              "-i",
                              "sine=frequency=440:duration=6:sample_rate=22050",
                              "-c:v",
                              "libx264",
                              "-preset",
                              "ultrafast",
                              "-bf",
                              "2",
                              "-g",
                              "25",
                              "-keyint_min",
                              "25",
                              "-sc_threshold",
                              "0",
                              "-pix_fmt",
                              "yuv420p",
                              "-c:a",
                              "aac",
                              "-b:a",
                              "32k",
                              tmp.string()},
                             std::chrono::seconds(120));
  if (rc != 0) throw std::runtime_error("ffmpeg could not make the GOP fixture");
  std::filesystem::rename(tmp, path);
  return path;
}

double seconds_of(nlohmann::json const& v) {
  return std::strtod(v.get<std::string>().c_str(), nullptr);
}

struct probed {
  std::vector<double> key_times;  // video key frames, in order
  double first_video = -1, first_audio = -1, end = 0;
  bool first_video_key = false;
};

// The video key frames, the first video and audio packets (in stream
// order) and where the last packet of either ends.
probed probe(std::filesystem::path const& file) {
  auto const j = ffprobe_packets(file);
  probed p;
  if (j.is_null()) return p;
  for (auto const& pkt : j["packets"]) {
    if (!pkt.contains("pts_time")) continue;
    double const t = seconds_of(pkt["pts_time"]);
    bool const video = pkt["codec_type"] == "video";
    bool const key = pkt["flags"].get<std::string>().find('K') != std::string::npos;
    if (video && key) p.key_times.push_back(t);
    if (video && p.first_video < 0) {
      p.first_video = t;
      p.first_video_key = key;
    }
    if (!video && p.first_audio < 0) p.first_audio = t;
    p.end = std::max(p.end, t);
  }
  return p;
}

class seek_test : public sandbox_test {
 protected:
  void SetUp() override {
    auto const content = sandbox().path() / "seed" / "gop";
    std::filesystem::create_directories(content);
    for (char const* ext : {"ts", "mkv", "mp4"})
      std::filesystem::copy_file(gop_media(ext), content / (std::string("gop.") + ext));
    ti_ = torrent_of_folder(sandbox().path() / "seed", "gop", 16384);
    auto const h = peers_.add(ti_, (sandbox().path() / "seed").string());
    ASSERT_TRUE(wait_until([&] { return h.status({}).is_seeding; }, 20s));
    server_ = std::make_unique<streamer_server>(peers_.ses(), peers_.requests());
  }
  void TearDown() override { server_.reset(); }

  piece_session peers_;
  std::shared_ptr<lt::torrent_info const> ti_;
  std::unique_ptr<streamer_server> server_;
};

TEST_F(seek_test, a_seek_inside_a_gop_starts_at_a_key_frame_and_ts_offset_names_it) {
  for (char const* ext : {"ts", "mkv", "mp4"}) {
    std::string const name = std::string("gop.") + ext;
    auto const input = probe(gop_media(ext));
    ASSERT_EQ(input.key_times.size(), 3u) << name;
    double const gop = input.key_times[1] - input.key_times[0];
    ASSERT_NEAR(gop, 2.5, 0.01) << name;
    int const file = file_index_of(*ti_, name);
    // Every whole second that lies inside a GOP, away from its key frame.
    for (int ts = 1; ts <= 5; ++ts) {
      bool const inside = std::none_of(input.key_times.begin(), input.key_times.end(),
                                       [&](double k) { return std::abs(k - ts) < 0.2; });
      if (!inside) continue;
      SCOPED_TRACE(name + " ts=" + std::to_string(ts));
      std::string const more = "&ts=" + std::to_string(ts);

      auto const offset_reply =
          http_get(server_->port(), media_target("/ts_offset", *ti_, file, more));
      ASSERT_EQ(offset_reply.status(), 200) << offset_reply.raw;
      double const offset = std::strtod(offset_reply.body().c_str(), nullptr);
      auto const key = std::find_if(input.key_times.begin(), input.key_times.end(),
                                    [&](double k) { return std::abs(k - offset) < 0.001; });
      EXPECT_NE(key, input.key_times.end()) << "offset " << offset << " is no key frame's time";

      auto const reply = http_get(server_->port(), media_target("/stream", *ti_, file, more));
      ASSERT_EQ(reply.status(), 200) << reply.raw.substr(0, 300);
      auto const body = dechunk(reply.body());
      ASSERT_TRUE(body.complete);
      auto const out_file =
          sandbox().path() / (std::string("out.") + ext + std::to_string(ts) + ".mp4");
      write_bytes(out_file, body.data);
      auto const out = probe(out_file);
      ASSERT_GE(out.first_video, 0);
      EXPECT_TRUE(out.first_video_key);
      // The stream's audio starts with its video (one AAC frame apart at most).
      EXPECT_GE(out.first_audio, out.first_video - 0.05);
      // The stream holds the file from the offset on: its clock and the
      // player's agree.
      EXPECT_NEAR(out.end - out.first_video, input.end - offset, 0.15);
    }
  }
}

}  // namespace

}  // namespace velmora
