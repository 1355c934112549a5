#pragma once
// Which FFmpeg demuxers may read a torrent's file. The file's bytes come from
// peers and pick the demuxer by probing: with every demuxer allowed, an
// "ffconcat" script would make FFmpeg open local files and an HLS playlist
// would make it fetch URLs. Only the containers the streamer knows, plus the
// text subtitle formats that external subtitles come in, are let through;
// none of them opens anything besides the input it is given, and any nested
// open is refused all the same.
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

namespace velmora {

// FFmpeg's comma list of the allowed demuxer names: the families of the
// format table (FFmpeg's "mp3" demuxer reads the table's "mp2" row) and the
// text subtitle demuxers.
std::string const& allowed_demuxers();

// Restricts a format context before avformat_open_input: the demuxer
// whitelist (allowed_demuxers(), or the given list), an empty protocol
// whitelist, and an io_open that refuses every nested open with
// AVERROR(EPERM). Returns 0 or a negative FFmpeg error (out of memory).
int restrict_input(AVFormatContext& ctx);
int restrict_input(AVFormatContext& ctx, std::string const& demuxers);

}  // namespace velmora
