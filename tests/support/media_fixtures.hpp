#pragma once
// Small media files made by the test run itself with the ffmpeg command-line
// tool (lavfi test sources, a couple of seconds, a few tens of KiB), cached
// beside the test program so that each is made once per build.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::test {

enum class media_fixture {
  h264_aac_mp4,            // MP4, moov at the end (ffmpeg's default)
  h264_aac_mp4_faststart,  // MP4, moov first
  h264_aac_mkv,            // Matroska
  h264_aac_ts,             // MPEG-TS with ADTS AAC
  h264_ac3_mkv,            // Matroska, H.264 + AC-3
  mp3,                     // MP3 audio only
  flac,                    // FLAC audio only
};

inline constexpr media_fixture all_media_fixtures[] = {
    media_fixture::h264_aac_mp4, media_fixture::h264_aac_mp4_faststart, media_fixture::h264_aac_mkv,
    media_fixture::h264_aac_ts,  media_fixture::h264_ac3_mkv,           media_fixture::mp3,
    media_fixture::flac,
};

// The file's name, with its usual extension ("h264_aac.mkv").
std::string media_fixture_name(media_fixture f);

// The fixture's path, made on first use; throws when ffmpeg fails.
std::filesystem::path media_fixture_path(media_fixture f);

// Copies the fixture into `folder` under its name; returns the new path.
std::filesystem::path copy_media_fixture(media_fixture f, std::filesystem::path const& folder);

// Runs a program (argv, no shell; found on PATH) with its output discarded.
// Its exit status, or -1 when it could not start or ran past the time-out
// (it is killed then).
int run_program(std::vector<std::string> const& argv,
                std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace velmora::test
