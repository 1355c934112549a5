#pragma once
// FFmpeg's log routed to the logger "ffmpeg". FFmpeg calls the callback on
// any thread (server workers while they stream).
#include <cstdarg>
#include <memory>
#include <string>

#include <spdlog/logger.h>

// The process-wide FFmpeg logger; empty turns the callback into a no-op.
void set_ffmpeg_logger(std::shared_ptr<spdlog::logger> log);
std::shared_ptr<spdlog::logger> ffmpeg_logger();

// FFmpeg level -> spdlog level (6 = off for anything unknown).
int ffmpeg_to_log_level(int ffmpeg_level);

// Bytes 1-8, 14-31 and 128-255 become "?"; one trailing line feed is dropped.
std::string sanitize_ffmpeg_message(std::string text);

// The callback handed to av_log_set_callback.
void ffmpeg_log_callback(void* context, int level, char const* format, va_list args);

// Install and restore FFmpeg's callback.
void install_ffmpeg_log_callback();
void restore_ffmpeg_log_callback();
