#include "media/input/demuxer_policy.hpp"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "media/formats/media_formats.hpp"

extern "C" {
#include <libavutil/opt.h>
}

namespace velmora {
namespace {

// Plain-text subtitle formats. Left out on purpose: vobsub (opens a second
// file beside the input) and the bitmap formats.
constexpr char const* text_subtitle_demuxers[] = {
    "srt", "ass",  "webvtt", "subviewer", "subviewer1", "microdvd", "mpl2",    "mpsub",
    "pjs", "sami", "stl",    "realtext",  "vplayer",    "aqtitle",  "jacosub",
};

std::string build_list() {
  std::vector<std::string_view> names;
  auto add = [&](std::string_view n) {
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  };
  for (auto const& row : media_formats) {
    std::string_view const family{row.demuxer};
    // FFmpeg has no demuxer called "mp2": its "mp3" demuxer reads MPEG audio
    // layers 1 to 3.
    add(family == "mp2" ? std::string_view{"mp3"} : family);
  }
  for (char const* n : text_subtitle_demuxers) add(n);

  std::string list;
  for (auto n : names) {
    if (!list.empty()) list += ',';
    list += n;
  }
  return list;
}

int refuse_nested_open(AVFormatContext*, AVIOContext**, char const*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

}  // namespace

std::string const& allowed_demuxers() {
  static std::string const list = build_list();
  return list;
}

int restrict_input(AVFormatContext& ctx) { return restrict_input(ctx, allowed_demuxers()); }

int restrict_input(AVFormatContext& ctx, std::string const& demuxers) {
  if (int r = av_opt_set(&ctx, "format_whitelist", demuxers.c_str(), 0); r < 0) return r;
  // The input comes through our own I/O context; FFmpeg needs no protocol.
  if (int r = av_opt_set(&ctx, "protocol_whitelist", "", 0); r < 0) return r;
  ctx.io_open = &refuse_nested_open;
  return 0;
}

}  // namespace velmora
