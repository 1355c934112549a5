// A loopback seeder for the browser tests: makes a few torrents (plain
// files, a torrent whose name is markup, a hybrid one with pad files, and
// optionally a short H.264/AAC
// Matroska clip with a subtitle track, seeded slowly so that it plays while
// it downloads, one with AC-3 audio, an MPEG-TS clip and an MP3), writes their .torrent
// files, seeds them on 127.0.0.1 and prints one JSON line per torrent, then
// "ready". It announces to the
// tracker URL it is given (the test runs that tracker). Runs until its
// standard input closes, at most 15 minutes.
//
//   browser_seeder --dir DIR --tracker URL [--media] [--rate BYTES_PER_SECOND]
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <libtorrent/create_torrent.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_info.hpp>
#include <nlohmann/json.hpp>

#include "core/engine/torrent_key.hpp"
#include "tests/support/media_fixtures.hpp"
#include "tests/support/torrent_factory.hpp"

namespace fs = std::filesystem;
using velmora::test::made_torrent;

namespace {

struct options {
  fs::path dir;
  std::string tracker;
  bool media = false;
  int rate = 150 * 1024;
};

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    std::string const a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
      return argv[++i];
    };
    if (a == "--dir")
      o.dir = next();
    else if (a == "--tracker")
      o.tracker = next();
    else if (a == "--media")
      o.media = true;
    else if (a == "--rate")
      o.rate = std::stoi(next());
    else
      throw std::runtime_error("unknown argument " + a);
  }
  if (o.dir.empty() || o.tracker.empty())
    throw std::runtime_error("--dir and --tracker are needed");
  return o;
}

// Subtitles every two seconds, so that some cue is due wherever playback is.
void write_subtitles(fs::path const& srt, int seconds) {
  std::ofstream out(srt);
  auto stamp = [](int s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "00:%02d:%02d,000", s / 60, s % 60);
    return std::string(buf);
  };
  for (int i = 0, n = 1; i + 2 <= seconds; i += 2, ++n)
    out << n << "\n" << stamp(i) << " --> " << stamp(i + 2) << "\nLine " << n << "\n\n";
}

// A single-file torrent over a file that ffmpeg makes (the engine's own
// creator, 16 KiB pieces).
made_torrent make_ffmpeg_torrent(fs::path const& folder, std::string const& name,
                                 std::vector<std::string> const& ffmpeg_args,
                                 std::string const& tracker) {
  fs::create_directories(folder);
  fs::path const file = folder / name;
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), ffmpeg_args.begin(), ffmpeg_args.end());
  argv.push_back(file.string());
  if (velmora::test::run_program(argv, std::chrono::seconds(120)) != 0)
    throw std::runtime_error("ffmpeg could not make " + name);

  lt::file_storage fsto;
  lt::add_files(fsto, file.string());
  lt::create_torrent ct(fsto, 16 * 1024);
  ct.add_tracker(tracker, 0);
  lt::set_piece_hashes(ct, folder.string());
  made_torrent t;
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), ct.generate());
  t.torrent_file = buf;
  t.ti = std::make_shared<lt::torrent_info const>(buf, lt::from_span);
  t.save_path = folder.string();
  t.spec.name = name;
  return t;
}

// H.264 video, AAC audio and a subtitle track: 30 s, about 0.9 MB.
made_torrent make_clip_torrent(fs::path const& root, std::string const& tracker) {
  int const seconds = 30;
  fs::path const srt = root / "clip.srt";
  write_subtitles(srt, seconds);
  std::string const dur = std::to_string(seconds);
  return make_ffmpeg_torrent(root / "media", "clip.mkv",
                             {"-f",
                              "lavfi",
                              "-i",
                              "testsrc=size=320x240:rate=25:duration=" + dur,
                              "-f",
                              "lavfi",
                              "-i",
                              "sine=frequency=440:sample_rate=44100:duration=" + dur,
                              "-i",
                              srt.string(),
                              "-map",
                              "0:v",
                              "-map",
                              "1:a",
                              "-map",
                              "2:s",
                              "-c:v",
                              "libx264",
                              "-preset",
                              "ultrafast",
                              "-pix_fmt",
                              "yuv420p",
                              "-g",
                              "25",
                              "-c:a",
                              "aac",
                              "-b:a",
                              "64k",
                              "-c:s",
                              "srt",
                              "-metadata:s:s:0",
                              "language=eng"},
                             tracker);
}

// H.264 video with AC-3 audio, which browsers do not play: the server
// turns the audio into AAC. 15 s.
made_torrent make_ac3_torrent(fs::path const& root, std::string const& tracker) {
  return make_ffmpeg_torrent(
      root / "ac3", "clip_ac3.mkv",
      {"-f",       "lavfi",   "-i",      "testsrc=size=320x240:rate=25:duration=15",
       "-f",       "lavfi",   "-i",      "sine=frequency=550:sample_rate=48000:duration=15",
       "-c:v",     "libx264", "-preset", "ultrafast",
       "-pix_fmt", "yuv420p", "-g",      "25",
       "-c:a",     "ac3",     "-b:a",    "96k"},
      tracker);
}

// H.264/AAC in MPEG-TS, 30 s with a key frame every 2 s (B-frames too), so
// that a seek lands between two key frames.
made_torrent make_ts_torrent(fs::path const& root, std::string const& tracker) {
  return make_ffmpeg_torrent(root / "ts", "clip.ts",
                             {"-f",
                              "lavfi",
                              "-i",
                              "testsrc=size=320x240:rate=25:duration=30",
                              "-f",
                              "lavfi",
                              "-i",
                              "sine=frequency=660:sample_rate=44100:duration=30",
                              "-c:v",
                              "libx264",
                              "-preset",
                              "ultrafast",
                              "-bf",
                              "2",
                              "-pix_fmt",
                              "yuv420p",
                              "-g",
                              "50",
                              "-keyint_min",
                              "50",
                              "-sc_threshold",
                              "0",
                              "-c:a",
                              "aac",
                              "-b:a",
                              "64k",
                              "-f",
                              "mpegts"},
                             tracker);
}

// MP3 audio only: 20 s.
made_torrent make_tone_torrent(fs::path const& root, std::string const& tracker) {
  return make_ffmpeg_torrent(
      root / "tone", "tone.mp3",
      {"-f", "lavfi", "-i", "sine=frequency=330:sample_rate=44100:duration=20", "-c:a",
       "libmp3lame", "-b:a", "96k"},
      tracker);
}

nlohmann::json describe(made_torrent const& t, fs::path const& torrent_file) {
  nlohmann::json files = nlohmann::json::array();
  auto const& fst = t.ti->files();
  for (auto i : fst.file_range())
    files.push_back(
        {{"path", fst.file_path(i)}, {"size", fst.file_size(i)}, {"pad", fst.pad_file_at(i)}});
  return {{"name", t.ti->name()},
          {"hash", velmora::torrent_key_hex(t.ti->info_hashes())},
          {"torrent", torrent_file.string()},
          {"magnet", t.magnet()},
          {"files", files}};
}

// Waits for standard input to close (the test ends) or the time limit.
void serve(std::chrono::minutes limit) {
  auto const end = std::chrono::steady_clock::now() + limit;
  char buf[256];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int const r = ::poll(&p, 1, 1000);
    if (r < 0) return;
    if (r > 0 && ::read(STDIN_FILENO, buf, sizeof buf) <= 0) return;
  }
}

int run(int argc, char** argv) {
  options const o = parse(argc, argv);
  fs::create_directories(o.dir);
  velmora::test::seeder seeder;
  std::vector<std::pair<made_torrent, lt::torrent_handle>> seeded;

  auto publish = [&](made_torrent t, std::string const& file_name, int rate) {
    fs::path const where = o.dir / file_name;
    velmora::test::save_torrent_file(t, where);
    auto h = seeder.add(t);
    if (rate > 0) h.set_upload_limit(rate);
    std::cout << describe(t, where).dump() << std::endl;
    seeded.emplace_back(std::move(t), h);
  };

  velmora::test::torrent_spec plain;
  plain.name = "payload";
  plain.trackers = {o.tracker};
  publish(velmora::test::make_torrent(o.dir / "plain", plain), "payload.torrent", 0);

  velmora::test::torrent_spec markup;
  markup.name = "<img src=x onerror=alert(1)>";
  markup.files = {{"", 40000}};
  markup.trackers = {o.tracker};
  markup.seed = 7;
  publish(velmora::test::make_torrent(o.dir / "markup", markup), "markup.torrent", 0);

  // A hybrid torrent: libtorrent aligns its files to pieces with pad files.
  velmora::test::torrent_spec padded;
  padded.name = "padded";
  padded.kind = velmora::test::torrent_kind::hybrid;
  padded.trackers = {o.tracker};
  padded.seed = 11;
  publish(velmora::test::make_torrent(o.dir / "padded", padded), "padded.torrent", 0);

  if (o.media) {
    publish(make_clip_torrent(o.dir, o.tracker), "clip.torrent", o.rate);
    publish(make_tone_torrent(o.dir, o.tracker), "tone.torrent", 0);
    publish(make_ac3_torrent(o.dir, o.tracker), "ac3.torrent", 0);
    publish(make_ts_torrent(o.dir, o.tracker), "ts.torrent", 0);
  }

  std::cout << "ready " << seeder.port() << std::endl;
  serve(std::chrono::minutes(15));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (std::exception const& e) {
    std::cerr << "browser_seeder: " << e.what() << std::endl;
    return 1;
  }
}
