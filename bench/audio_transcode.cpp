// Audio transcoding speed against the ffmpeg command line, measured in the
// same run:
//  - AC-3 5.1 -> AAC stereo through "/stream" (torrent pieces in, chunked
//    fragmented MP4 out over loopback HTTP);
//  - MP3 -> AAC through the same adapter, file to fragmented MP4 in memory
//    (the streamer passes MP3 through as it is, so "/stream" never
//    transcodes it).
// Baseline: ffmpeg -i IN -map 0:a:0 -c:a aac -b:a 192k -ac 2 -movflags
// frag_keyframe+empty_moov+delay_moov -f mp4 - > /dev/null.
// Prints real-time factors, their ratio (goal >= 0.9) and CPU seconds per
// second of audio for each.
//   bench_audio_transcode [minutes of audio, default 10]
#include <spdlog/sinks/null_sink.h>

#include "bench/streamer_common.hpp"
#include "media/adapters/adapter_factory.hpp"
#include "media/adapters/audio_transcode_adapter.hpp"

using namespace velmora::bench;

namespace {

// Returns a cached input, making it on first use. The length is part of the name, e.g.
// "600s_ac3_51.mkv", so runs of different lengths don't share a file. The encode arguments are not
// part of it: after changing them, use a new name or delete the old file, or the old one is
// reused.
std::filesystem::path audio_file(std::string const& name, int seconds,
                                 std::vector<std::string> const& encode) {
  auto const out = work_folder() / "content" / (std::to_string(seconds) + "s_" + name);
  if (std::filesystem::exists(out)) return out;
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), encode.begin(), encode.end());
  // Encoding goes to a temporary name and is renamed only on success, so an interrupted ffmpeg
  // can't leave a partial file that the exists check above would accept.
  auto const tmp = out.string() + ".tmp" + out.extension().string();
  argv.push_back(tmp);
  // Music-like input: two tones and noise, so the encoder has work to do.
  if (velmora::test::run_program(argv, 1800s) != 0)
    throw std::runtime_error("ffmpeg could not make " + name);
  std::filesystem::rename(tmp, out);
  return out;
}

// Only two channel expressions are given; for "5.1" aevalsrc applies the last one to the remaining
// channels.
std::string source(int seconds, char const* layout) {
  return "aevalsrc=exprs='0.3*sin(2*PI*440*t)+0.1*random(0)|0.3*sin(2*PI*660*t)+0.1*random(1)':c=" +
         std::string(layout) + ":s=48000:d=" + std::to_string(seconds);
}

// Wall-clock time and CPU time over the same span; cpu can exceed seconds when several threads
// work.
struct timing {
  double seconds = 0;
  double cpu = 0;
};

timing ffmpeg_baseline(std::filesystem::path const& in) {
  // RUSAGE_CHILDREN sums over all children already waited for, including the encodes in
  // audio_file, so only the difference belongs to this run.
  double const cpu0 = cpu_seconds(RUSAGE_CHILDREN);
  auto const t0 = clk::now();
  int const rc =
      velmora::test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", in.string(), "-map",
                                  "0:a:0", "-c:a", "aac", "-b:a", "192k", "-ac", "2", "-movflags",
                                  "frag_keyframe+empty_moov+delay_moov", "-f", "mp4", "-"},
                                 1800s);
  if (rc != 0) throw std::runtime_error("ffmpeg failed");
  return {seconds_since(t0), cpu_seconds(RUSAGE_CHILDREN) - cpu0};
}

// Claims the full size as written, so the muxer sees no error and carries on.
int write_nowhere(void*, std::uint8_t*, int size) { return size; }

// The adapter as the pipeline drives it, into an MP4 muxer writing nowhere.
timing adapter_run(std::filesystem::path const& in) {
  // The clocks also cover opening, probing and teardown, since the ffmpeg figure includes its
  // whole process.
  double const cpu0 = cpu_seconds(RUSAGE_SELF);
  auto const t0 = clk::now();
  AVFormatContext* ic = nullptr;
  if (avformat_open_input(&ic, in.c_str(), nullptr, nullptr) < 0 ||
      avformat_find_stream_info(ic, nullptr) < 0)
    throw std::runtime_error("cannot open " + in.string());
  int const a = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  AVStream* ist = ic->streams[a];
  AVFormatContext* oc = nullptr;
  avformat_alloc_output_context2(&oc, nullptr, "mp4", nullptr);
  auto* buffer = static_cast<unsigned char*>(av_malloc(1 << 20));
  // Write-only and without a seek callback, so the output can't be rewound, like the pipe in the
  // baseline.
  oc->pb = avio_alloc_context(buffer, 1 << 20, 1, nullptr, nullptr, &write_nowhere, nullptr);
  {
    // The inner scope destroys the adapter while both format contexts, whose streams it was given,
    // still exist.
    velmora::audio_transcode_adapter adapter(std::make_shared<spdlog::logger>(
        "stream", std::make_shared<spdlog::sinks::null_sink_mt>()));
    if (adapter.open_input_codec(ist) < 0) throw std::runtime_error("no decoder");
    adapter.output_stream = avformat_new_stream(oc, adapter.output_codec(ist));
    adapter.global_header = true;
    if (adapter.fill_output_context(ist) < 0) throw std::runtime_error("no encoder");
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "movflags", "frag_keyframe+empty_moov+delay_moov", 0);
    if (avformat_write_header(oc, &opts) < 0) throw std::runtime_error("no header");
    // avformat_write_header leaves the options it did not use in opts, so the dictionary still has
    // to be freed.
    av_dict_free(&opts);
    AVPacket* pkt = av_packet_alloc();
    // One input packet can yield no output packet or several, hence the loop until null.
    auto drain = [&] {
      while (AVPacket* p = adapter.fetch_output_packet()) av_interleaved_write_frame(oc, p);
    };
    while (av_read_frame(ic, pkt) >= 0) {
      if (pkt->stream_index == a && adapter.process_packet(ist, pkt) == 0) drain();
      av_packet_unref(pkt);
    }
    // The codecs may still hold frames after the last packet; they must be drained before the
    // trailer closes the file.
    adapter.end_of_input();
    drain();
    av_write_trailer(oc);
    av_packet_free(&pkt);
  }
  // avio_context_free does not free the buffer, and libavformat may have replaced the one
  // allocated above, so it is freed through the context.
  av_freep(&oc->pb->buffer);
  avio_context_free(&oc->pb);
  avformat_free_context(oc);
  avformat_close_input(&ic);
  return {seconds_since(t0), cpu_seconds(RUSAGE_SELF) - cpu0};
}

// The audio length cancels out of the ratio, which is ffmpeg's seconds over ours: 600 s of audio
// in 6 s against 5 s gives 100x and 120x, ratio 1.20.
void report(char const* what, double audio_seconds, timing ffmpeg, timing ours) {
  double const rtf_ffmpeg = audio_seconds / ffmpeg.seconds;
  double const rtf_ours = audio_seconds / ours.seconds;
  std::printf("%s, %.0f s of audio\n", what, audio_seconds);
  std::printf("  ffmpeg:   %.2f s, %.1fx real time, CPU %.2f s (%.4f s per s of audio)\n",
              ffmpeg.seconds, rtf_ffmpeg, ffmpeg.cpu, ffmpeg.cpu / audio_seconds);
  std::printf("  velmora:  %.2f s, %.1fx real time, CPU %.2f s (%.4f s per s of audio)\n",
              ours.seconds, rtf_ours, ours.cpu, ours.cpu / audio_seconds);
  std::printf("  ratio velmora/ffmpeg real-time factor: %.2f (goal >= 0.9)\n",
              rtf_ours / rtf_ffmpeg);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and becomes one minute.
  int const minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  int const seconds = minutes * 60;
  auto const ac3 = audio_file("ac3_51.mkv", seconds,
                              {"-f", "lavfi", "-i", source(seconds, "5.1"), "-c:a", "ac3", "-b:a",
                               "448k", "-f", "matroska"});
  auto const mp3 = audio_file("stereo.mp3", seconds,
                              {"-f", "lavfi", "-i", source(seconds, "stereo"), "-ar", "44100",
                               "-c:a", "libmp3lame", "-b:a", "192k", "-f", "mp3"});

  // AC-3 5.1 through "/stream".
  timing const ffmpeg_ac3 = ffmpeg_baseline(ac3);
  piece_session ses;
  auto const ti = torrent_of(ac3, 1 << 20);
  auto const h = ses.add(ti, ac3.parent_path().string(), {});
  // Waiting here keeps the session's check of the existing file out of the timing.
  piece_session::wait_seeding(h, 120s);
  stream_result r;
  timing stream_time;
  {
    stream_server server(ses, velmora::media_adapters());
    std::string const target = "/stream?ih=" + velmora::to_hex(ti->info_hashes().v1) + "&file=0";
    // This counts the whole process: the torrent session, the server and the reading client
    // together.
    double const cpu0 = cpu_seconds(RUSAGE_SELF);
    r = read_stream(server.port(), target);
    stream_time = {r.seconds, cpu_seconds(RUSAGE_SELF) - cpu0};
  }
  std::printf("stream: %.1f MB sent, complete %s\n", static_cast<double>(r.bytes) / 1e6,
              r.complete ? "yes" : "NO");
  report("AC-3 5.1 -> AAC stereo through /stream", seconds, ffmpeg_ac3, stream_time);

  // MP3 through the adapter.
  timing const ffmpeg_mp3 = ffmpeg_baseline(mp3);
  timing const ours_mp3 = adapter_run(mp3);
  report("MP3 -> AAC through the adapter", seconds, ffmpeg_mp3, ours_mp3);
  // Only an incomplete stream gives exit status 1 here; a ratio below the goal is just printed.
  return r.complete ? 0 : 1;
}
