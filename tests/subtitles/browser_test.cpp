// Headless Chromium plays a subtitled video with sound (its PCM track comes
// as AAC) and shows its cues: the page asks "/subtitle" for one cue after
// the other, as the web UI does, adds each to a text track of the video and
// reports which cue is showing.
#include <gtest/gtest.h>

#include "core/engine/torrent_key.hpp"
#include "tests/support/chromium_page.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/transcode_media.hpp"
#include "tests/support/wait.hpp"
#include "tests/transcode/transcoding_harness.hpp"

namespace velmora {

using namespace velmora::test;

namespace {

std::string subtitled_player(std::string const& stream, std::string const& cues) {
  return R"(<!doctype html><html><body><video id="v" autoplay></video><script>
const v = document.getElementById('v');
const track = v.addTextTrack('subtitles', 'cues', 'en');
track.mode = 'showing';
let got = 0;
const pause = ms => new Promise(done => setTimeout(done, ms));
async function fetchCues() {
  // Until the stream has started, its session is unknown (404).
  for (let misses = 0; misses < 100;) {
    try {
      const r = await fetch(")" +
         cues + R"(");
      if (r.status !== 200) { misses++; await pause(100); continue; }
      const c = await r.json();
      track.addCue(new VTTCue(c.start, c.end, c.text));
      got++;
    } catch (e) { return; }
  }
}
v.src = ")" +
         stream + R"(";
v.play().catch(() => {});
fetchCues();
setInterval(() => {
  const active = track.activeCues && track.activeCues.length ? track.activeCues[0].text : '';
  fetch('/report?t=' + v.currentTime + '&bytes=' + (v.webkitAudioDecodedByteCount || 0) +
        '&cues=' + got + '&err=' + (v.error ? v.error.code : 0) + '&active=' +
        encodeURIComponent(active)).catch(() => {});
}, 100);
</script></body></html>)";
}

class subtitle_browser_test : public sandbox_test {};

TEST_F(subtitle_browser_test, chromium_shows_the_cues_while_it_plays_with_sound) {
  if (!chromium_page::available()) GTEST_SKIP() << "no " << chromium_page::program;
  copy_transcode_fixture(transcode_fixture::subtitled_mkv, sandbox().path() / "seed" / "content");
  transcoding_harness harness(sandbox().path() / "seed");
  std::string const auth = "&localauth=admin:secret";
  std::string const name = transcode_fixture_name(transcode_fixture::subtitled_mkv);
  std::string const stream = harness.target("/stream", name, "&session=4" + auth);
  std::string const cues =
      "/subtitle?ih=" + velmora::to_hex(harness.info().info_hashes().v1) + "&session=4" + auth;
  // Not below "/subtitle": the streamer takes every path that begins so.
  page_reports page("/player.html", subtitled_player(stream, cues));
  harness.server().add_handler(&page);
  {
    chromium_page browser("http://127.0.0.1:" + std::to_string(harness.port()) + "/player.html",
                          sandbox().path() / "profile", sandbox().path() / "chromium.log");
    ASSERT_TRUE(browser.started());
    // The second cue shows from 2.5 s to 3.5 s, while the audio plays.
    bool const shown = wait_until(
        [&] {
          for (auto const& r : page.reports())
            if (r.find("active=Cue%202") != std::string::npos && report_value(r, "bytes") > 0)
              return true;
          return false;
        },
        60s);
    EXPECT_TRUE(shown) << page.last() << "\n" << harness.log_text().substr(0, 3000);
    for (auto const& r : page.reports()) EXPECT_EQ(report_value(r, "err"), 0) << r;
  }
  harness.server().remove_handler(&page);
}

}  // namespace

}  // namespace velmora
