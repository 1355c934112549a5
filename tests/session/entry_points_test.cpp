/*
 * Checks the conversion of paths to file URLs, the joining of path parts, and the handling of
 * FFmpeg log messages. Most tests compare a table of inputs with exact results. The last one
 * installs a process-wide logger, sends messages through the C callback and reads them back from a
 * ring buffer.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <filesystem>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "app/session/ffmpeg_log.hpp"
#include "core/base/file_url.hpp"

extern "C" {
#include <libavutil/log.h>
}

namespace velmora {

// Encoding works byte by byte with lowercase hex: é is the two UTF-8 bytes c3 a9 and becomes
// %c3%a9. Slashes stay as they are.
TEST(file_url, encodes_paths_as_the_add_path_expects) {
  struct row {
    char const* path;
    char const* url;
  } const rows[] = {
      {"/Users/a b/x.torrent", "file:///Users/a%20b/x.torrent"},
      {"/caf\xc3\xa9.torrent", "file:///caf%c3%a9.torrent"},
      {"/keep/-_!.~*()", "file:///keep/-_!.~*()"},
      {"/q?a=1&b#c", "file:///q%3fa%3d1%26b%23c"},
  };
  for (auto const& r : rows) EXPECT_EQ(file_url(r.path), r.url) << r.path;
}

TEST(file_url, relative_paths_join_the_working_folder) {
  auto cwd = std::filesystem::current_path().string();
  // rfind with position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(file_url("x.torrent"), file_url(cwd + "/x.torrent"));
  // "http://" after the first character is still a file path.
  EXPECT_EQ(file_url("xhttp://a").rfind("file://", 0), 0u);
}

// An empty part or "." adds nothing, and a slash already ending the first part is not doubled.
TEST(path_join, table) {
  struct row {
    char const *a, *b, *out;
  } const rows[] = {
      {"", "b", "b"},    {".", "b", "b"},    {"a", "", "a"},   {"a", ".", "a"},
      {"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"/", "b", "/b"},
  };
  for (auto const& r : rows) EXPECT_EQ(path_join(r.a, r.b), r.out) << r.a << " + " << r.b;
}

TEST(ffmpeg_log, level_map) {
  // The right column follows spdlog's numbering, 0 for trace to 6 for off. 12 lies between FATAL
  // (8) and ERROR (16) and gives 6; bits above the low byte are ignored, so 16 | 0x100 still gives
  // 4.
  struct row {
    int ffmpeg, log;
  } const rows[] = {
      {AV_LOG_TRACE, 0},   {AV_LOG_DEBUG, 1}, {AV_LOG_VERBOSE, 1},       {AV_LOG_INFO, 2},
      {AV_LOG_WARNING, 3}, {AV_LOG_ERROR, 4}, {AV_LOG_FATAL, 5},         {AV_LOG_PANIC, 5},
      {AV_LOG_QUIET, 6},   {12, 6},           {AV_LOG_ERROR | 0x100, 4},
  };
  for (auto const& r : rows) EXPECT_EQ(ffmpeg_to_log_level(r.ffmpeg), r.log) << r.ffmpeg;
}

TEST(ffmpeg_log, sanitises_control_and_high_bytes) {
  EXPECT_EQ(sanitize_ffmpeg_message("a\x01\x08\tb\n"), "a??\tb");
  // Both bytes of é turn into "?", 0x7f stays, and just one of the two final newlines is removed.
  EXPECT_EQ(sanitize_ffmpeg_message("x\x0e\x1f\x7f\xc3\xa9\n\n"), "x??\x7f??\n");
  EXPECT_EQ(sanitize_ffmpeg_message(""), "");
}

namespace {
// The callback takes a va_list, which needs a variadic function to create it.
void call_callback(void* ctx, int level, char const* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  ffmpeg_log_callback(ctx, level, fmt, args);
  va_end(args);
}
}  // namespace

TEST(ffmpeg_log, callback_formats_context_and_drops_without_logger) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  sink->set_pattern("%l %v");
  auto log = std::make_shared<spdlog::logger>("ffmpeg", sink);
  log->set_level(spdlog::level::trace);

  set_ffmpeg_logger(nullptr);
  call_callback(nullptr, AV_LOG_ERROR, "ignored %d\n", 1);
  EXPECT_TRUE(sink->last_formatted().empty());

  set_ffmpeg_logger(log);
  call_callback(nullptr, AV_LOG_ERROR, "plain %d\n", 7);
  static AVClass const cls = [] {
    AVClass c{};
    c.class_name = "demo";
    c.item_name = [](void*) -> char const* { return "item"; };
    c.version = LIBAVUTIL_VERSION_INT;
    return c;
  }();
  // FFmpeg contexts start with a pointer to their AVClass, so this struct needs nothing else.
  struct {
    AVClass const* c = &cls;
  } ctx;
  call_callback(&ctx, AV_LOG_WARNING, "with %s", "class");
  std::string long_text(2000, 'x');
  call_callback(nullptr, AV_LOG_ERROR, "%s", long_text.c_str());
  // The logger setting outlives this test, so it is cleared here.
  set_ffmpeg_logger(nullptr);

  auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "error plain 7\n");
  EXPECT_NE(lines[1].find("warning [item @ 0x"), std::string::npos);
  EXPECT_NE(lines[1].find("] with class"), std::string::npos);
  EXPECT_EQ(lines[2], "off Can't log\n");  // longer than the 1023-character buffer
}

}  // namespace velmora
