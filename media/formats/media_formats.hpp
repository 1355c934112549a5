#pragma once
// The container formats the streamer can name for a browser, searched in
// order: the first row whose name and extension tests pass wins. Stateless;
// any thread may use it.
#include <array>
#include <string_view>

namespace velmora {

struct media_format {
  // Format family, matched against the start of an FFmpeg format name (input
  // format names are comma lists: the family, then its aliases).
  char const* demuxer;
  // FFmpeg output format name when this row is chosen for output; also a
  // second name a format name may start with.
  char const* muxer;
  // The file extension the row demands; nullptr: any file.
  char const* extension;
  char const* mime_type;
};

inline constexpr std::array<media_format, 25> media_formats{{
    {"mp2", "mp3", nullptr, "audio/mpeg"},
    {"mp3", "mp3", nullptr, "audio/mpeg"},
    {"ac3", "ac3", nullptr, "audio/ac3"},
    {"avi", "avi", nullptr, "video/x-msvideo"},
    {"dts", "dts", nullptr, "audio/vnd.dts"},
    {"h264", "h264", nullptr, "video/h264"},
    {"h263", "h263", nullptr, "video/h263"},
    {"m4v", "m4v", nullptr, "video/x-m4v"},
    {"matroska", "webm", "webm", "video/webm"},
    {"matroska", "webm", "weba", "audio/webm"},
    {"matroska", "matroska", nullptr, "video/x-matroska"},
    {"mov", "mov", "mov", "video/quicktime"},
    {"mov", "mp4", "m4a", "audio/mp4"},
    {"mov", "3gp", "3gp", "video/3gpp"},
    {"mov", "3g2", "3g2", "video/3gpp2"},
    {"mov", "mp4", nullptr, "video/mp4"},
    {"mpeg", "mpeg", nullptr, "video/mpeg"},
    {"mpegts", "mpegts", nullptr, "video/mp2t"},
    {"ogg", "oga", "oga", "audio/ogg"},
    {"ogg", "ogg", "ogx", "application/ogg"},
    {"ogg", "ogg", nullptr, "video/ogg"},
    {"flac", "flac", nullptr, "audio/flac"},
    {"aac", "aac", nullptr, "audio/mp4"},
    {"wav", "wav", nullptr, "audio/x-wav"},
    {"aiff", "aiff", nullptr, "audio/x-aiff"},
}};

// The MIME type of a container given an FFmpeg format name (input or output)
// and the file's name; nullptr when no row fits (or format_name is null).
// A prefix match: "mpegts" already matches the "mpeg" row.
char const* mime_type_for_format(char const* format_name, std::string_view file_name);

}  // namespace velmora
