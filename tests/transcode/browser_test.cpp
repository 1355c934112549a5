// Headless Chromium plays the transcoded streams with sound: an H.264 video
// whose AC-3 5.1 track becomes AAC, then an AIFF file. The page measures
// the decoded audio (byte count and an analyser's level) and reports back.
#include <gtest/gtest.h>

#include "tests/support/chromium_page.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/transcode_media.hpp"
#include "tests/support/wait.hpp"
#include "tests/transcode/transcoding_harness.hpp"

namespace velmora {

using namespace velmora::test;

namespace {

// Builds the page that plays the sources in turn. They are put between quotes as they are, so they
// must hold no quote or backslash: a and b become "a","b" in the script's array.
std::string player_page(std::vector<std::string> const& sources) {
  std::string list;
  for (auto const& s : sources) list += (list.empty() ? "\"" : ",\"") + s + "\"";
  // The audio runs through an analyser on its way to the output. Every 150 ms the script raises
  // level to the highest sample seen and sends it with the phase, time, decoded bytes and error
  // code. Past 1.2 s it moves to the next source and resets level, so the sound of one source
  // cannot count for the next. Without an AudioContext the level stays 0.
  return R"(<!doctype html><html><body><video id="v" autoplay></video><script>
const sources = [)" +
         list + R"(];
const v = document.getElementById('v');
let phase = 0, level = 0, analyser = null;
try {
  const ctx = new AudioContext();
  const src = ctx.createMediaElementSource(v);
  analyser = ctx.createAnalyser();
  analyser.fftSize = 2048;
  src.connect(analyser);
  analyser.connect(ctx.destination);
  ctx.resume();
} catch (e) {}
function play() { v.src = sources[phase]; v.play().catch(() => {}); }
play();
setInterval(() => {
  if (analyser) {
    const d = new Float32Array(analyser.fftSize);
    analyser.getFloatTimeDomainData(d);
    for (const x of d) level = Math.max(level, Math.abs(x));
  }
  fetch('/report?phase=' + phase + '&t=' + v.currentTime + '&bytes=' +
        (v.webkitAudioDecodedByteCount || 0) + '&level=' + level + '&err=' +
        (v.error ? v.error.code : 0)).catch(() => {});
  if (v.currentTime > 1.2 && phase + 1 < sources.length) { phase++; level = 0; play(); }
}, 150);
</script></body></html>)";
}

class transcode_browser_test : public sandbox_test {};

TEST_F(transcode_browser_test, chromium_plays_transcoded_audio_with_sound) {
  if (!chromium_page::available()) GTEST_SKIP() << "no " << chromium_page::program;
  auto const content = sandbox().path() / "seed" / "content";
  copy_transcode_fixture(transcode_fixture::h264_ac3_51_mkv, content);
  copy_transcode_fixture(transcode_fixture::aiff_stereo, content);
  transcoding_harness harness(sandbox().path() / "seed");

  std::string const auth = "&localauth=admin:secret";
  std::vector<std::string> const sources = {
      harness.target("/stream", transcode_fixture_name(transcode_fixture::h264_ac3_51_mkv),
                     "&session=1" + auth),
      harness.target("/stream", transcode_fixture_name(transcode_fixture::aiff_stereo),
                     "&session=2" + auth)};
  page_reports page("/player.html", player_page(sources));
  // Added before the browser starts, so that its first request already finds the page.
  harness.server().add_handler(&page);
  {
    // The browser lives in this inner block and is gone before the handler that serves it is
    // removed.
    chromium_page browser("http://127.0.0.1:" + std::to_string(harness.port()) + "/player.html",
                          sandbox().path() / "profile", sandbox().path() / "chromium.log");
    ASSERT_TRUE(browser.started());
    for (int phase = 0; phase < 2; ++phase) {
      SCOPED_TRACE("source " + std::to_string(phase));
      // A single report must meet all four conditions. The time limit of 0.8 lies below the 1.2 at
      // which the page moves on, so a source that plays has several reports in which it can pass.
      bool const heard = wait_until(
          [&] {
            for (auto const& r : page.reports())
              if (report_value(r, "phase") == phase && report_value(r, "t") > 0.8 &&
                  report_value(r, "bytes") > 0 && report_value(r, "level") > 0.01)
                return true;
            return false;
          },
          60s);
      EXPECT_TRUE(heard) << page.last() << "\n" << harness.log_text().substr(0, 4000);
      // Looks at all reports of this source so far, so a player error fails the test even if sound
      // was heard.
      for (auto const& r : page.reports()) {
        if (report_value(r, "phase") == phase) {
          EXPECT_EQ(report_value(r, "err"), 0) << r;
        }
      }
    }
  }
  harness.server().remove_handler(&page);
}

}  // namespace

}  // namespace velmora
