/*
 * Runs the settings logger against a spdlog logger that writes into a string stream, so the exact
 * output can be compared, and against a null one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "core/settings/settings_logger.hpp"

namespace velmora::test {
namespace {

TEST(settings_logger, writes_text_verbatim_at_debug_level) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%l|%v");
  auto log = std::make_shared<spdlog::logger>("settings", sink);

  log->set_level(spdlog::level::debug);
  settings_logger l(log);
  l.log("Save requested {}");  // braces are text, not a format
  EXPECT_EQ(out.str(), "debug|Save requested {}\n");

  // With the threshold above debug the second message is dropped, so the stream still holds just
  // the first line.
  log->set_level(spdlog::level::info);
  l.log("Pending save canceled");
  EXPECT_EQ(out.str(), "debug|Save requested {}\n");
}

TEST(settings_logger, without_a_logger_writes_nothing) {
  settings_logger l(nullptr);
  // The check is that this call returns without crashing.
  l.log("anything");
  SUCCEED();
}

}  // namespace
}  // namespace velmora::test
