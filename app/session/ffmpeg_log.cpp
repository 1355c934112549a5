/*
 * Passes FFmpeg's log lines to one process-wide spdlog logger. The callback takes the current
 * logger, maps the level, formats and sanitizes the text, then adds the names of the FFmpeg object
 * and its parent. A mutex guards the logger because callbacks may run while it is being replaced.
 */
#include "app/session/ffmpeg_log.hpp"

#include <cstdio>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace velmora {

namespace {
std::mutex g_mutex;  // guards g_logger
std::shared_ptr<spdlog::logger> g_logger;
}  // namespace

void set_ffmpeg_logger(std::shared_ptr<spdlog::logger> log) {
  std::lock_guard lock(g_mutex);
  g_logger = std::move(log);
}

std::shared_ptr<spdlog::logger> ffmpeg_logger() {
  // Returns a copy, so a callback in progress keeps its logger alive even if another thread clears
  // the global one.
  std::lock_guard lock(g_mutex);
  return g_logger;
}

int ffmpeg_to_log_level(int ffmpeg_level) {
  // FFmpeg may put a colour in the bits above the low byte: 0x8610 becomes 16, AV_LOG_ERROR.
  // Negative levels stay whole, since masking would turn AV_LOG_QUIET (-8) into 248.
  int const l = ffmpeg_level < 0 ? ffmpeg_level : (ffmpeg_level & 0xff);
  switch (l) {
    case AV_LOG_TRACE: return 0;
    case AV_LOG_DEBUG:
    case AV_LOG_VERBOSE: return 1;
    case AV_LOG_INFO: return 2;
    case AV_LOG_WARNING: return 3;
    case AV_LOG_ERROR: return 4;
    case AV_LOG_FATAL:
    case AV_LOG_PANIC: return 5;
    default: return 6;  // AV_LOG_QUIET and anything unknown
  }
}

std::string sanitize_ffmpeg_message(std::string text) {
  for (char& c : text) {
    auto u = static_cast<unsigned char>(c);
    if ((u >= 1 && u <= 8) || (u >= 14 && u <= 31) || u >= 128) c = '?';
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void ffmpeg_log_callback(void* context, int level, char const* format, va_list args) {
  try {
    auto log = ffmpeg_logger();
    if (!log) return;
    auto const lvl = static_cast<spdlog::level::level_enum>(ffmpeg_to_log_level(level));

    char buf[1024];
    va_list copy;
    // vsnprintf uses up the list it is given; the copy leaves the caller's args intact.
    va_copy(copy, args);
    int n = std::vsnprintf(buf, sizeof buf, format, copy);
    va_end(copy);
    // vsnprintf returns the full length needed, so 1024 or more means the text was cut; a negative
    // value is a formatting error.
    if (n < 1 || n > 1023) {
      log->log(spdlog::level::off, "Can't log");
      return;
    }
    std::string const msg = sanitize_ffmpeg_message(std::string(buf, static_cast<std::size_t>(n)));

    // By FFmpeg's convention, a logging context is a struct whose first member points to its
    // AVClass.
    AVClass const* cls = context != nullptr ? *static_cast<AVClass* const*>(context) : nullptr;
    if (cls == nullptr) {
      log->log(lvl, "{}", msg);
      return;
    }
    char const* item = cls->item_name != nullptr ? cls->item_name(context) : "";
    // The offset is the byte position, inside the context, of a pointer to the parent; 0 means
    // there is none.
    if (cls->parent_log_context_offset != 0) {
      void* parent =
          *reinterpret_cast<void**>(static_cast<char*>(context) + cls->parent_log_context_offset);
      if (parent != nullptr) {
        AVClass const* pcls = *static_cast<AVClass* const*>(parent);
        if (pcls != nullptr) {
          char const* pitem = pcls->item_name != nullptr ? pcls->item_name(parent) : "";
          log->log(lvl, "[{} @ {}] [{} @ {}] {}", pitem, parent, item, context, msg);
          return;
        }
      }
    }
    log->log(lvl, "[{} @ {}] {}", item, context, msg);
  } catch (...) {
    // FFmpeg is C: nothing may cross back into it.
  }
}

void install_ffmpeg_log_callback() { av_log_set_callback(&ffmpeg_log_callback); }
void restore_ffmpeg_log_callback() { av_log_set_callback(&av_log_default_callback); }

}  // namespace velmora
