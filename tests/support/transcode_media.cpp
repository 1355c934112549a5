/*
 * Makes small media files with ffmpeg the first time a test asks for them, keeps them in a cache
 * folder, and measures the sound of a file by decoding it. transcode_fixture_path is the centre:
 * it runs the command line from recipe, or writes subtitles directly, inside a private work folder
 * and renames the finished file into the cache. The subtitled video takes a second pass, in which
 * libavformat copies it and adds a bitmap track. decode_audio is independent of the cache and
 * reports sample counts, levels and start times that tests can compare.
 */
#include "tests/support/transcode_media.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <stdexcept>

#include "tests/support/media_fixtures.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

std::filesystem::path cache_dir() { return media_fixture_path(media_fixture::mp3).parent_path(); }

// Rounds to whole milliseconds before splitting, so a carry reaches the higher fields: 59.9996 s
// becomes 60000 ms and prints as 00:01:00,000. Times must not be negative.
std::string srt_time(double seconds) {
  auto const ms = static_cast<long long>(std::llround(seconds * 1000));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld,%03lld", ms / 3600000, ms / 60000 % 60,
                ms / 1000 % 60, ms % 1000);
  return buf;
}

// A 5.1 test signal: a tone per channel (quiet LFE).
std::string five_one_tones(int seconds) {
  // One expression per channel, split by bars. The 5.1 layout puts LFE fourth, which is where the
  // 60 Hz tone stands.
  return "aevalsrc=exprs='0.4*sin(2*PI*440*t)|0.4*sin(2*PI*550*t)|0.4*sin(2*PI*660*t)|"
         "0.1*sin(2*PI*60*t)|0.4*sin(2*PI*770*t)|0.4*sin(2*PI*880*t)':c=5.1:s=48000:d=" +
         std::to_string(seconds);
}

// With -nostdin and -y, ffmpeg neither reads the terminal nor stops to ask before overwriting, so
// a test run can't hang on a prompt.
std::vector<std::string> ffmpeg_head() { return {"ffmpeg", "-nostdin", "-v", "error", "-y"}; }

// gop is the largest distance between key frames, counted in frames. The recipes pass their frame
// rate, which puts key frames at most one second apart.
std::vector<std::string> h264(int gop) {
  return {"-c:v", "libx264",           "-preset",  "ultrafast",
          "-g",   std::to_string(gop), "-pix_fmt", "yuv420p"};
}

void append(std::vector<std::string>& to, std::vector<std::string> const& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// Returns the full ffmpeg command line for one fixture. For subtitled_mkv it also writes the
// SubRip input into work, so that folder must exist before the call.
std::vector<std::string> recipe(transcode_fixture f, std::filesystem::path const& out,
                                std::filesystem::path const& work) {
  auto a = ffmpeg_head();
  switch (f) {
    case transcode_fixture::h264_ac3_51_mkv:
      append(a, {"-f", "lavfi", "-i", "testsrc2=duration=4:size=160x120:rate=10", "-f", "lavfi",
                 "-i", five_one_tones(4)});
      append(a, h264(10));
      append(a, {"-c:a", "ac3", "-b:a", "192k", "-f", "matroska"});
      break;
    case transcode_fixture::sync_ac3_51_mkv:
      // between() is 1 from 60 to 60.5 s and 0 elsewhere, so the sound is silent up to the burst.
      // The single expression fills all six channels, and its 0.8 amplitude is well above
      // decode_audio's default threshold of 0.3.
      append(a,
             {"-f", "lavfi", "-i", "testsrc2=duration=62:size=64x48:rate=10", "-f", "lavfi", "-i",
              "aevalsrc=exprs='0.8*sin(2*PI*1000*t)*between(t,60,60.5)':c=5.1:s=48000:d=62"});
      append(a, h264(10));
      append(a, {"-c:a", "ac3", "-b:a", "192k", "-f", "matroska"});
      break;
    case transcode_fixture::mp3_44k:
      append(a, {"-f", "lavfi", "-i", "sine=frequency=440:duration=5:sample_rate=44100", "-ac", "2",
                 "-c:a", "libmp3lame", "-b:a", "128k", "-f", "mp3"});
      break;
    case transcode_fixture::flac_stereo:
      append(a, {"-f", "lavfi", "-i", "sine=frequency=440:duration=3:sample_rate=44100", "-ac", "2",
                 "-c:a", "flac", "-f", "flac"});
      break;
    case transcode_fixture::aiff_mono:
      append(a, {"-f", "lavfi", "-i", "sine=frequency=440:duration=3:sample_rate=22050", "-c:a",
                 "pcm_s16be", "-f", "aiff"});
      break;
    case transcode_fixture::aiff_stereo:
      append(a, {"-f", "lavfi", "-i", "sine=frequency=440:duration=3:sample_rate=44100", "-ac", "2",
                 "-c:a", "pcm_s16be", "-f", "aiff"});
      break;
    case transcode_fixture::subtitled_mkv: {
      auto const srt = work / "embedded.srt";
      write_subrip(srt, embedded_cues());
      // Input 0 is the picture, 1 the tone and 2 the SubRip file. The maps fix the track order as
      // video, audio, subtitle; add_bitmap_track later turns that into video, audio, bitmap,
      // subtitle.
      append(a, {"-f", "lavfi", "-i", "testsrc2=duration=60:size=320x240:rate=25", "-f", "lavfi",
                 "-i", "sine=frequency=440:duration=60:sample_rate=44100", "-i", srt.string(),
                 "-map", "0:v", "-map", "1:a", "-map", "2:s"});
      append(a, h264(25));
      // PCM: no encoder delay, so no stream is shifted and the cues keep
      // their times in the file.
      append(a, {"-b:v", "1500k", "-c:a", "pcm_s16le", "-c:s", "srt", "-f", "matroska"});
      break;
    }
    // Not made by ffmpeg: transcode_fixture_path writes this one itself and does not ask for a
    // recipe.
    case transcode_fixture::external_srt: return {};
  }
  // ffmpeg applies options to the file named after them, so the output path has to come last.
  a.push_back(out.string());
  return a;
}

// Frees an FFmpeg object at the end of its scope, which also covers the throws between opening and
// finishing. Free gets the address of the pointer and must accept a null one, as happens when the
// object was never made.
template <typename T, void (*Free)(T**)>
struct av_owner {
  T* p = nullptr;
  ~av_owner() { Free(&p); }
};

void close_input(AVFormatContext** c) { avformat_close_input(c); }
void free_output(AVFormatContext** c) {
  // avformat_free_context does not close the file behind pb, so that is done first. pb is still
  // null when the failure came before avio_open.
  if (*c != nullptr && (*c)->pb != nullptr) avio_closep(&(*c)->pb);
  avformat_free_context(*c);
  *c = nullptr;
}

// Copies `in` to `out` with a DVD (bitmap) subtitle track placed before the
// first subtitle track, holding two small subtitles.
void add_bitmap_track(std::filesystem::path const& in, std::filesystem::path const& out) {
  av_owner<AVFormatContext, close_input> ic;
  if (avformat_open_input(&ic.p, in.c_str(), nullptr, nullptr) < 0 ||
      avformat_find_stream_info(ic.p, nullptr) < 0)
    throw std::runtime_error("cannot open " + in.string());
  av_owner<AVFormatContext, free_output> oc;
  if (avformat_alloc_output_context2(&oc.p, nullptr, "matroska", out.c_str()) < 0)
    throw std::runtime_error("no matroska muxer");
  std::map<int, AVStream*> map;
  AVStream* bitmap = nullptr;
  // Output streams are made in input order, with the bitmap track slipped in before the first
  // subtitle. Later indexes shift by one, for example input 2 becomes output 3, so map remembers
  // which output stream belongs to each input.
  for (unsigned i = 0; i < ic.p->nb_streams; ++i) {
    AVStream* is = ic.p->streams[i];
    if (is->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE && bitmap == nullptr) {
      bitmap = avformat_new_stream(oc.p, nullptr);
      bitmap->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
      bitmap->codecpar->codec_id = AV_CODEC_ID_DVD_SUBTITLE;
      bitmap->codecpar->width = 320;
      bitmap->codecpar->height = 240;
      static char const idx[] = "size: 320x240\n";
      // The stream's parameters own extradata and release it with FFmpeg's allocator, so it has to
      // come from av_mallocz, with the zeroed padding FFmpeg's readers expect. The text is 14
      // bytes long; its closing NUL is left out of extradata_size.
      bitmap->codecpar->extradata =
          static_cast<std::uint8_t*>(av_mallocz(sizeof idx + AV_INPUT_BUFFER_PADDING_SIZE));
      std::memcpy(bitmap->codecpar->extradata, idx, sizeof idx - 1);
      bitmap->codecpar->extradata_size = sizeof idx - 1;
      bitmap->time_base = AVRational{1, 1000};
    }
    AVStream* os = avformat_new_stream(oc.p, nullptr);
    avcodec_parameters_copy(os->codecpar, is->codecpar);
    // The tag belongs to the source container; zero lets the muxer choose its own.
    os->codecpar->codec_tag = 0;
    os->time_base = is->time_base;
    map[static_cast<int>(i)] = os;
  }
  if (bitmap == nullptr) throw std::runtime_error("no subtitle track to put a bitmap track before");
  if (avio_open(&oc.p->pb, out.c_str(), AVIO_FLAG_WRITE) < 0 ||
      avformat_write_header(oc.p, nullptr) < 0)
    throw std::runtime_error("cannot write " + out.string());

  AVPacket* pkt = av_packet_alloc();
  // Two packets, at 1 s and 3 s, each lasting one second. They can be queued before the copied
  // streams because the interleaving writer orders packets by dts.
  for (std::int64_t ms : {1000, 3000}) {
    // Not a picture a decoder would take, but a packet of the track.
    static std::uint8_t const spu[] = {0x00, 0x08, 0x00, 0x04, 0x00, 0x00, 0x00, 0xff};
    av_new_packet(pkt, sizeof spu);
    std::memcpy(pkt->data, spu, sizeof spu);
    pkt->stream_index = bitmap->index;
    // Writing the header may change a stream's time base, so times are converted with the value it
    // has now, not the one asked for above.
    pkt->pts = pkt->dts = av_rescale_q(ms, AVRational{1, 1000}, bitmap->time_base);
    pkt->duration = av_rescale_q(1000, AVRational{1, 1000}, bitmap->time_base);
    av_interleaved_write_frame(oc.p, pkt);
  }
  while (av_read_frame(ic.p, pkt) >= 0) {
    AVStream* os = map.at(pkt->stream_index);
    // Must run before stream_index is overwritten, since the source time base is looked up by the
    // input index.
    av_packet_rescale_ts(pkt, ic.p->streams[pkt->stream_index]->time_base, os->time_base);
    pkt->stream_index = os->index;
    pkt->pos = -1;
    // The writer takes over the packet's data and leaves pkt blank, so the loop can reuse it
    // without an unref.
    av_interleaved_write_frame(oc.p, pkt);
  }
  av_packet_free(&pkt);
  // Also flushes the packets still waiting in the interleaving queue.
  if (av_write_trailer(oc.p) < 0) throw std::runtime_error("cannot finish " + out.string());
}

}  // namespace

void write_subrip(std::filesystem::path const& file, std::vector<subtitle_line> const& lines) {
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  int n = 1;
  for (auto const& l : lines)
    f << n++ << "\n" << srt_time(l.start) << " --> " << srt_time(l.end) << "\n" << l.text << "\n\n";
  if (!f) throw std::runtime_error("cannot write " + file.string());
}

// 29 cues of one second, one every two seconds: the first runs from 0.5 to 1.5 s, the last from
// 56.5 to 57.5 s, inside the 60 s video. The third, at 4.5 s, has non-ASCII text. The list is
// built once and the reference stays valid for the rest of the program.
std::vector<subtitle_line> const& embedded_cues() {
  static std::vector<subtitle_line> const lines = [] {
    std::vector<subtitle_line> v;
    for (int i = 0; i < 29; ++i)
      v.push_back(
          {0.5 + 2.0 * i, 1.5 + 2.0 * i, i == 2 ? "Grüße 3" : "Cue " + std::to_string(i + 1)});
    return v;
  }();
  return lines;
}

// The texts differ from the embedded ones, so a result shows which source it came from. The gaps
// are uneven: the second cue starts 0.3 s after the first ends.
std::vector<subtitle_line> const& external_cues() {
  static std::vector<subtitle_line> const lines = {{0.5, 1.5, "External one"},
                                                   {1.8, 2.8, "External two"},
                                                   {4.5, 5.5, "External three"},
                                                   {7.0, 8.0, "External four"}};
  return lines;
}

// Names the file in the work folder and in copies; the cache adds a "transcode_" prefix. A new
// enumerator needs a case here and in recipe.
std::string transcode_fixture_name(transcode_fixture f) {
  switch (f) {
    case transcode_fixture::h264_ac3_51_mkv: return "h264_ac3_51.mkv";
    case transcode_fixture::sync_ac3_51_mkv: return "sync_ac3_51.mkv";
    case transcode_fixture::mp3_44k: return "stereo_44k.mp3";
    case transcode_fixture::flac_stereo: return "stereo.flac";
    case transcode_fixture::aiff_mono: return "mono.aiff";
    case transcode_fixture::aiff_stereo: return "stereo.aiff";
    case transcode_fixture::subtitled_mkv: return "subtitled.mkv";
    case transcode_fixture::external_srt: return "subtitled.srt";
  }
  throw std::logic_error("unknown fixture");
}

std::filesystem::path transcode_fixture_path(transcode_fixture f) {
  auto const path = cache_dir() / ("transcode_" + transcode_fixture_name(f));
  // Existence alone decides, so after a recipe changes the cached file has to be deleted before
  // the change shows.
  if (std::filesystem::exists(path)) return path;
  // Made under a name of its own and renamed, so that programs running at
  // the same time never see half a file.
  std::string const stamp = ".tmp." + std::to_string(::getpid());
  // Lies inside the cache folder so that the rename stays on one file system, where it puts the
  // finished file in place in one step. The process id keeps parallel programs in separate
  // folders.
  auto const work = cache_dir() / ("transcode_work" + stamp);
  std::filesystem::create_directories(work);
  auto const tmp = work / transcode_fixture_name(f);
  try {
    if (f == transcode_fixture::external_srt) {
      write_subrip(tmp, external_cues());
    } else {
      // The subtitled video is first made with its text track only, and add_bitmap_track then
      // writes the final file from it.
      auto const first = f == transcode_fixture::subtitled_mkv ? work / "text_only.mkv" : tmp;
      if (run_program(recipe(f, first, work), 180s) != 0)
        throw std::runtime_error("ffmpeg could not make " + transcode_fixture_name(f));
      if (f == transcode_fixture::subtitled_mkv) add_bitmap_track(first, tmp);
    }
    std::filesystem::rename(tmp, path);
  } catch (...) {
    // The error_code overload does not throw over a failed clean-up, so the original exception is
    // the one that reaches the caller.
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    throw;
  }
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return path;
}

std::filesystem::path copy_transcode_fixture(transcode_fixture f,
                                             std::filesystem::path const& folder) {
  std::filesystem::create_directories(folder);
  auto const to = folder / transcode_fixture_name(f);
  std::filesystem::copy_file(transcode_fixture_path(f), to,
                             std::filesystem::copy_options::overwrite_existing);
  return to;
}

// Reads the file once. Audio packets are decoded and measured sample by sample; video packets are
// not decoded, only their time stamps are looked at.
decoded_audio decode_audio(std::filesystem::path const& file, double onset_threshold,
                           double onset_after) {
  av_owner<AVFormatContext, close_input> ic;
  if (avformat_open_input(&ic.p, file.c_str(), nullptr, nullptr) < 0 ||
      avformat_find_stream_info(ic.p, nullptr) < 0)
    throw std::runtime_error("cannot open " + file.string());
  int const a = av_find_best_stream(ic.p, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  int const v = av_find_best_stream(ic.p, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (a < 0) throw std::runtime_error("no audio in " + file.string());
  AVStream* as = ic.p->streams[a];
  AVCodec const* codec = avcodec_find_decoder(as->codecpar->codec_id);
  av_owner<AVCodecContext, avcodec_free_context> dec;
  dec.p = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(dec.p, as->codecpar);
  // The decoder needs the packets' time base to correct time stamps when it trims samples.
  dec.p->pkt_timebase = as->time_base;
  if (avcodec_open2(dec.p, codec, nullptr) < 0) throw std::runtime_error("no decoder");

  decoded_audio out;
  out.sample_rate = dec.p->sample_rate;
  out.channels = dec.p->ch_layout.nb_channels;
  bool first = true;
  double video_min = std::numeric_limits<double>::max();
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // Measures one decoded frame. A frame without a time stamp counts as starting at 0, and the
  // first frame sets first_time.
  auto take = [&](AVFrame* fr) {
    double const t = fr->best_effort_timestamp == AV_NOPTS_VALUE
                         ? 0
                         : static_cast<double>(fr->best_effort_timestamp) * av_q2d(as->time_base);
    if (first) {
      out.first_time = t;
      first = false;
    }
    int const ch = fr->ch_layout.nb_channels;
    auto const fmt = static_cast<AVSampleFormat>(fr->format);
    for (int i = 0; i < fr->nb_samples; ++i) {
      double level = 0;
      for (int c = 0; c < ch; ++c) {
        // Planar audio has one buffer per channel, packed audio one buffer with the channels
        // taking turns. For sample 3 of channel 1 in stereo, that is plane 1 at index 3, or plane
        // 0 at index 3 * 2 + 1 = 7.
        int const plane = av_sample_fmt_is_planar(fmt) ? c : 0;
        int const at = av_sample_fmt_is_planar(fmt) ? i : i * ch + c;
        double x = 0;
        // Asking for the packed twin of the format lets one case serve both layouts. Integer
        // samples are scaled to the range -1 to 1; formats not listed leave x at 0 and add only to
        // the sample count.
        switch (av_get_packed_sample_fmt(fmt)) {
          case AV_SAMPLE_FMT_FLT:
            x = reinterpret_cast<float const*>(fr->extended_data[plane])[at];
            break;
          case AV_SAMPLE_FMT_S16:
            x = reinterpret_cast<std::int16_t const*>(fr->extended_data[plane])[at] / 32768.0;
            break;
          case AV_SAMPLE_FMT_S32:
            x = reinterpret_cast<std::int32_t const*>(fr->extended_data[plane])[at] / 2147483648.0;
            break;
          case AV_SAMPLE_FMT_DBL:
            x = reinterpret_cast<double const*>(fr->extended_data[plane])[at];
            break;
          default: break;
        }
        // The level of an instant is that of its loudest channel.
        level = std::max(level, std::fabs(x));
      }
      out.peak = std::max(out.peak, level);
      // A sample's time is the frame's start plus its offset: sample 480 at 48 kHz lies 0.01 s in.
      // onset keeps the first hit, because it is negative only until then.
      double const when = t + static_cast<double>(i) / fr->sample_rate;
      if (out.onset < 0 && when >= onset_after && level > onset_threshold) out.onset = when;
    }
    out.samples += fr->nb_samples;
  };
  auto drain = [&] {
    while (avcodec_receive_frame(dec.p, frame) >= 0) {
      take(frame);
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(ic.p, pkt) >= 0) {
    if (pkt->stream_index == a) {
      if (avcodec_send_packet(dec.p, pkt) >= 0) drain();
    } else if (pkt->stream_index == v && pkt->pts != AV_NOPTS_VALUE) {
      // Packets come in decoding order, and with reordered frames the first need not have the
      // lowest time stamp, so the minimum is taken.
      video_min =
          std::min(video_min, static_cast<double>(pkt->pts) * av_q2d(ic.p->streams[v]->time_base));
    }
    av_packet_unref(pkt);
  }
  // A null packet tells the decoder that the input is over. Without it, frames it still holds back
  // would be missing from the sample count.
  avcodec_send_packet(dec.p, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  // Without a video time stamp the field keeps its -1.
  if (video_min != std::numeric_limits<double>::max()) out.video_start = video_min;
  return out;
}

}  // namespace velmora::test
