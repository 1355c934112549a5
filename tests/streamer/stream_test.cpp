// "/stream", "/metadata" and "/ts_offset" of media files in a complete
// torrent, through a real server: the bytes on the wire, and what ffprobe
// reads in the de-chunked body.
#include <gtest/gtest.h>

#include <mutex>

#include <libtorrent/torrent_status.hpp>

#include "core/engine/torrent_key.hpp"
#include "tests/streamer/streamer_fixture.hpp"
#include "tests/support/media_fixtures.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/wait.hpp"

namespace velmora {

using namespace velmora::test;

namespace {

// Fixture for requests against data that is fully present: SetUp builds a torrent of all media
// fixtures plus one text file, seeds it from a local session and puts a real streamer_server on
// top. Tests build a path with target(), send it with get(), and then look at the reply, the
// server's log or the list from played(). Because the torrent is seeding before the server exists,
// no test here depends on download timing.
class complete_torrent_test : public sandbox_test {
 protected:
  void SetUp() override {
    content_ = sandbox().path() / "seed" / "content";
    for (auto f : all_media_fixtures) copy_media_fixture(f, content_);
    // 5000 bytes of plain text, the one file that cannot be opened as media; the 501 test asks for
    // it by name.
    write_bytes(content_ / "notes.txt", std::string(5000, 'x'));
    ti_ = torrent_of_folder(sandbox().path() / "seed", "content", 16384);
    handle_ = peers_.add(ti_, (sandbox().path() / "seed").string());
    // A fatal failure here leaves SetUp before server_ is made and gtest skips the test body.
    // TearDown still runs, and resetting the null pointer does nothing.
    ASSERT_TRUE(wait_until([&] { return handle_.status({}).is_seeding; }, 20s));
    server_ = std::make_unique<streamer_server>(peers_.ses(), peers_.requests(),
                                                [this](std::string_view ih, int file) {
                                                  // The same lock as in played(), so the server can
                                                  // add an entry while a test copies the list. The
                                                  // hash arrives as a view and is stored as its own
                                                  // string, so the entry does not depend on the
                                                  // caller's buffer.
                                                  std::lock_guard lock(played_mutex_);
                                                  played_.emplace_back(std::string(ih), file);
                                                });
  }
  // The server must go first. Members are destroyed in reverse order of declaration, so without
  // this reset played_ and played_mutex_, which the callback uses, would be gone while the server
  // still existed.
  void TearDown() override { server_.reset(); }

  int index(media_fixture f) const { return file_index_of(*ti_, media_fixture_name(f)); }
  // The extra parameters must bring their own leading "&", as in "&ts=1".
  std::string target(std::string_view endpoint, media_fixture f, std::string const& more = {}) {
    return media_target(endpoint, *ti_, index(f), more);
  }
  // Sends administrator credentials unless told otherwise; pass an empty string to send none.
  raw_reply get(std::string const& t, std::string const& headers = admin_basic) {
    return http_get(server_->port(), t, headers);
  }
  // Returns a copy made under the lock, so callers can index it without holding the mutex.
  std::vector<std::pair<std::string, int>> played() {
    std::lock_guard lock(played_mutex_);
    return played_;
  }

  std::filesystem::path content_;
  piece_session peers_;
  std::shared_ptr<lt::torrent_info const> ti_;
  lt::torrent_handle handle_;
  std::unique_ptr<streamer_server> server_;
  std::mutex played_mutex_;
  std::vector<std::pair<std::string, int>> played_;
};

// Keeps ffprobe's stream order, so comparing with an expected list checks the number and order of
// tracks as well as their codecs. The probe must not be null, which callers assert first.
std::vector<std::string> codec_names(nlohmann::json const& probe) {
  std::vector<std::string> names;
  for (auto const& s : probe["streams"]) names.push_back(s["codec_name"].get<std::string>());
  return names;
}

// ffprobe writes the duration as a JSON string, hence the conversion from text. As with
// codec_names, a null probe must be ruled out before the call.
double duration_of(nlohmann::json const& probe) {
  return std::stod(probe["format"]["duration"].get<std::string>());
}

// The stream's body as ffprobe sees it, after checking the framing.
nlohmann::json probe_stream(raw_reply const& r, std::filesystem::path const& file,
                            chunked_body* body_out = nullptr) {
  auto const body = dechunk(r.body());
  // These have to be EXPECT checks: gtest's ASSERT macros return without a value, which a function
  // returning JSON cannot do. After a framing failure the body is therefore still written and
  // probed.
  EXPECT_TRUE(body.well_formed);
  EXPECT_TRUE(body.complete);
  // No empty chunk before the final one: it would end the body early.
  for (std::size_t i = 0; i + 1 < body.sizes.size(); ++i) EXPECT_GT(body.sizes[i], 0u) << i;
  write_bytes(file, body.data);
  // Hands the decoded bytes back to callers that also want to look for MP4 boxes themselves.
  if (body_out) *body_out = body;
  return ffprobe(file);
}

}  // namespace

// The whole path for each input: exact response head, chunk framing, container, codecs, duration
// and MP4 structure. The AC-3 file appears twice to show that the same input gives two tracks or
// one depending on "accept".
TEST_F(complete_torrent_test, streams_every_video_fixture_as_fragmented_mp4) {
  struct row {
    media_fixture fixture;
    std::string accept;
    std::vector<std::string> codecs;
  };
  std::vector<row> const rows = {
      {media_fixture::h264_aac_mkv, "", {"h264", "aac"}},
      {media_fixture::h264_aac_mp4, "", {"h264", "aac"}},
      {media_fixture::h264_aac_mp4_faststart, "", {"h264", "aac"}},
      // ADTS AAC goes through its filter into the MP4 header.
      {media_fixture::h264_aac_ts, "", {"h264", "aac"}},
      // AC-3 passes when the player names it; the movie header waits for
      // its first packet.
      {media_fixture::h264_ac3_mkv, "video/mp4;codecs=ac-3", {"h264", "ac3"}},
      // Without it the audio needs an encoder, which this build has not:
      // the video streams alone.
      {media_fixture::h264_ac3_mkv, "", {"h264"}},
  };
  for (auto const& r : rows) {
    std::string const name = media_fixture_name(r.fixture);
    SCOPED_TRACE(name + " accept=" + r.accept);
    // An empty accept leaves the parameter out altogether instead of sending "&accept=" with no
    // value.
    auto const reply =
        get(target("/stream", r.fixture, r.accept.empty() ? "" : "&accept=" + r.accept));
    ASSERT_EQ(reply.status(), 200) << reply.raw.substr(0, 300);
    // The head, then the first chunk's line end closes the header block.
    std::string const head =
        "HTTP/1.1 200 OK\r\nVary: Origin\r\nServer: libtorrent-webui/0.1\r\n"
        "Content-Type: video/mp4\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // Compares raw bytes, so the order and spelling of the header lines matter, not just their
    // values.
    EXPECT_EQ(reply.raw.substr(0, head.size()), head);
    chunked_body body;
    auto const probe = probe_stream(reply, sandbox().path() / (name + ".out.mp4"), &body);
    ASSERT_FALSE(probe.is_null());
    // A substring search, because ffprobe reports the MP4 family as one comma-separated list of
    // names.
    EXPECT_NE(probe["format"]["format_name"].get<std::string>().find("mp4"), std::string::npos);
    EXPECT_EQ(codec_names(probe), r.codecs);
    // The fixtures last about 2 s; the margin accepts 1.65 to 2.35 s, as tracks need not end at
    // the same moment.
    EXPECT_NEAR(duration_of(probe), 2.0, 0.35);
    // Fragmented: the movie header declares fragments, and fragments follow.
    EXPECT_NE(body.data.find("mvex"), std::string::npos);
    EXPECT_NE(body.data.find("moof"), std::string::npos);
    // An MP4 box starts with a four-byte size followed by its four-letter type, so the first box's
    // type sits at offset 4.
    EXPECT_EQ(body.data.substr(4, 4), "ftyp");
  }
  auto const p = played();
  // One callback per stream request: six rows give six entries, including both requests for the
  // AC-3 file. The requests run one after another, so entry 0 belongs to the first row.
  ASSERT_EQ(p.size(), rows.size());
  EXPECT_EQ(p[0].first, velmora::to_hex(ti_->info_hashes().v1));
  EXPECT_EQ(p[0].second, index(media_fixture::h264_aac_mkv));
}

TEST_F(complete_torrent_test, mp3_streams_as_mp3) {
  struct row {
    std::string accept;
    std::string content_type;
  };
  // Without "accept" an MP3 file keeps its container ("audio/mp3"); asked
  // for "audio/mpeg" the table's type is sent.
  for (auto const& r : {row{"", "audio/mp3"}, row{"audio/mpeg", "audio/mpeg"}}) {
    SCOPED_TRACE(r.accept);
    auto const reply =
        get(target("/stream", media_fixture::mp3, r.accept.empty() ? "" : "&accept=" + r.accept));
    ASSERT_EQ(reply.status(), 200);
    EXPECT_EQ(reply.header("Content-Type"), r.content_type);
    auto const probe = probe_stream(reply, sandbox().path() / "out.mp3");
    ASSERT_FALSE(probe.is_null());
    EXPECT_EQ(probe["format"]["format_name"], "mp3");
    EXPECT_EQ(codec_names(probe), std::vector<std::string>{"mp3"});
    EXPECT_NEAR(duration_of(probe), 2.0, 0.35);
  }
}

// The content type and the format ffprobe finds are checked separately, so a correct label on the
// wrong container would still fail.
TEST_F(complete_torrent_test, accept_picks_the_container) {
  struct row {
    std::string accept;
    std::string content_type;
    std::string format;  // part of ffprobe's format name
    std::vector<std::string> codecs;
  };
  std::vector<row> const rows = {
      // "audio/mpeg" picks the MP3 muxer, which cannot carry the video: the
      // next container that can is taken (MP4).
      {"audio/mpeg,video/webm", "video/mp4", "mp4", {"h264", "aac"}},
      {"audio/mpeg", "video/mp4", "mp4", {"h264", "aac"}},
      // MPEG-TS keeps the table's prefix match: "video/mpeg".
      {"video/mp2t", "video/mpeg", "mpegts", {"h264", "aac"}},
      {"video/x-matroska", "video/x-matroska", "matroska", {"h264", "aac"}},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.accept);
    auto const reply = get(target("/stream", media_fixture::h264_aac_mkv, "&accept=" + r.accept));
    ASSERT_EQ(reply.status(), 200);
    EXPECT_EQ(reply.header("Content-Type"), r.content_type);
    // The file name claims no container, so ffprobe has to find the format in the bytes.
    auto const probe = probe_stream(reply, sandbox().path() / "out.bin");
    ASSERT_FALSE(probe.is_null());
    // Matched as a part because ffprobe may list several names, such as "matroska,webm" for
    // Matroska.
    EXPECT_NE(probe["format"]["format_name"].get<std::string>().find(r.format), std::string::npos)
        << probe["format"]["format_name"];
    EXPECT_EQ(codec_names(probe), r.codecs);
  }
}

TEST_F(complete_torrent_test, ts_starts_the_stream_at_a_key_frame) {
  // Key frames every second: a start at 1 s really starts at 1 s.
  auto const reply = get(target("/stream", media_fixture::h264_aac_mkv, "&ts=1"));
  ASSERT_EQ(reply.status(), 200);
  auto const probe = probe_stream(reply, sandbox().path() / "seek.mp4");
  ASSERT_FALSE(probe.is_null());
  // Starting 1 s into a 2 s file leaves about 1 s. If "ts" were ignored the result would be near
  // 2.0, well outside the 0.35 margin.
  EXPECT_NEAR(duration_of(probe), 1.0, 0.35);

  struct row {
    media_fixture fixture;
    std::string more;
    double offset;
  };
  // The Matroska fixture's first video frame lies 46 ms in (after the AAC
  // encoder's priming); the offset is the first kept packet's time.
  for (auto const& r :
       {row{media_fixture::h264_aac_mkv, "", 0.046},
        row{media_fixture::h264_aac_mkv, "&ts=1", 1.046}, row{media_fixture::h264_aac_mp4, "", 0},
        row{media_fixture::h264_aac_mp4, "&ts=1", 1},
        row{media_fixture::h264_aac_mkv, "&ts=-5", 0.046}, row{media_fixture::mp3, "", 0}}) {
    SCOPED_TRACE(media_fixture_name(r.fixture) + r.more);
    auto const t = get(target("/ts_offset", r.fixture, r.more));
    ASSERT_EQ(t.status(), 200) << t.raw;
    EXPECT_EQ(t.header("Content-Type"), "text/plain");
    char buf[32];
    // The reply must be the number as "%g" prints it: 0.046 gives "0.046" and 1 gives "1", with no
    // padding zeros or line end. The row with ts=-5 expects the same offset as the row without
    // "ts", so a negative time counts as the start.
    std::snprintf(buf, sizeof buf, "%g", r.offset);
    EXPECT_EQ(t.body(), buf);
  }
}

TEST_F(complete_torrent_test, metadata_describes_the_tracks) {
  auto const r = get(target("/metadata", media_fixture::h264_aac_mkv));
  ASSERT_EQ(r.status(), 200) << r.raw;
  // Covers the head only up to "Vary", which comes after Content-Type here but before Server in
  // the "/stream" head. If that header were absent, find would return npos, the whole reply would
  // be compared and the check would fail.
  EXPECT_EQ(
      r.raw.substr(0, r.raw.find("Vary")),
      "HTTP/1.1 200 OK\r\nServer: libtorrent-webui/0.1\r\nContent-Type: application/json\r\n");
  std::string const body = r.body();
  EXPECT_EQ(r.header("Content-Length"), std::to_string(body.size()));
  // Members in key order, compact.
  EXPECT_EQ(body.rfind("{\"atracks\":[{\"codec\":\"mp4a.40.2\",\"idx\":1}],\"bitrate\":", 0), 0u)
      << body;
  auto const j = nlohmann::json::parse(body);
  EXPECT_EQ(j["duration"], 2);
  EXPECT_GT(j["bitrate"].get<std::int64_t>(), 0);
  EXPECT_EQ(j["mime"], "video/x-matroska");
  ASSERT_EQ(j["vtracks"].size(), 1u);
  // Only the prefix is fixed; what follows "avc1." encodes the profile and level of the encoded
  // video.
  EXPECT_EQ(j["vtracks"][0]["codec"].get<std::string>().rfind("avc1.", 0), 0u);
  // A kind of track the file lacks is left out of the JSON rather than given as an empty list; the
  // MP3 check on "vtracks" below relies on the same rule.
  EXPECT_FALSE(j.contains("stracks"));

  auto const ts =
      nlohmann::json::parse(get(target("/metadata", media_fixture::h264_aac_ts)).body());
  EXPECT_EQ(ts["mime"], "video/mpeg");
  // ADTS AAC: the profile comes from the ADTS header (LC).
  EXPECT_EQ(ts["atracks"][0]["codec"], "mp4a.40.2");

  auto const ac3 =
      nlohmann::json::parse(get(target("/metadata", media_fixture::h264_ac3_mkv)).body());
  EXPECT_EQ(ac3["atracks"][0]["codec"], "ac-3");

  auto const mp3 = nlohmann::json::parse(get(target("/metadata", media_fixture::mp3)).body());
  // Differs from "/stream", which labels the same file "audio/mp3" when no "accept" is given.
  EXPECT_EQ(mp3["mime"], "audio/mpeg");
  EXPECT_FALSE(mp3.contains("vtracks"));
  EXPECT_EQ(mp3["atracks"].size(), 1u);
  EXPECT_EQ(mp3["duration"], 2);
}

TEST_F(complete_torrent_test, bad_requests_get_the_documented_status) {
  std::string const hash = velmora::to_hex(ti_->info_hashes().v1);
  // File indexes start at 0, so the file count itself is the smallest index out of range.
  std::string const files = std::to_string(ti_->num_files());
  int const mkv = index(media_fixture::h264_aac_mkv);
  struct row {
    std::string target;
    int status;
  };
  // The hash must be exactly 40 characters: 39 or 41 give 400. Forty characters that match no
  // torrent give 404, even when they are not hex digits. A missing "file" is 400 for the media
  // endpoints but 404 for "/pause_stream".
  std::vector<row> const rows = {
      {"/stream", 400},
      {"/stream?file=0", 400},
      {"/stream?ih=" + hash.substr(1) + "&file=0", 400},
      {"/stream?ih=" + hash + "0&file=0", 400},
      {"/metadata?ih=" + std::string(40, 'a') + "&file=0", 404},
      {"/metadata?ih=" + std::string(40, 'z') + "&file=0", 404},
      {"/metadata?ih=" + hash + "&file=" + files, 400},
      {"/stream?ih=" + hash + "&file=" + files, 400},
      {"/ts_offset?ih=" + hash, 400},
      {"/metadata?ih=" + hash, 400},
      {"/stream?ih=" + hash, 400},
      {"/stream?ih=" + hash + "&file=-1", 400},
      {"/pause_stream?ih=" + hash, 404},
      {"/pause_stream?ih=" + hash + "&file=" + files, 400},
      // "sid" stands in for a missing or empty "ih".
      {"/metadata?sid=" + hash + "&file=" + std::to_string(mkv), 200},
      {"/metadata?ih=&sid=" + hash + "&file=" + std::to_string(mkv), 200},
      // Capitals and longer paths are the streamer's too.
      {"/METADATA?ih=" + hash + "&file=" + std::to_string(mkv), 200},
      {"/metadataX?ih=" + hash + "&file=" + std::to_string(mkv), 200},
      // Not the streamer's: nobody answers.
      {"/metadat?ih=" + hash + "&file=" + std::to_string(mkv), 404},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.target);
    auto const reply = get(r.target);
    EXPECT_EQ(reply.status(), r.status) << reply.raw.substr(0, 200);
    // Leaves out the one 404 that does not come from the streamer. Searching for "metadat?" with
    // the question mark singles out that row, since in "/metadata?" an "a" follows the "t".
    if (r.status == 400 || (r.status == 404 && r.target.find("metadat?") == std::string::npos)) {
      EXPECT_EQ(reply.header("Content-Length"), "0");
    }
  }
  // Read after the loop because the messages checked below come from different rows.
  auto const log = server_->log_text();
  EXPECT_NE(log.find("Missing infohash"), std::string::npos);
  EXPECT_NE(log.find("Missing torrent info"), std::string::npos);
  EXPECT_NE(log.find("out of range of total " + files), std::string::npos);
}

TEST_F(complete_torrent_test, credentials_are_required) {
  std::string const t = target("/metadata", media_fixture::mp3);
  struct row {
    std::string target;
    std::string headers;
    int status;
  };
  // The row with "localauth" carries its credentials in the query and sends no header, yet is
  // accepted like one with a valid header.
  std::vector<row> const rows = {
      {t, "", 403},
      {t, "Authorization: Basic YWRtaW46d3Jvbmc=\r\n", 403},  // admin:wrong
      {t, "Authorization: Basic bm9kYXRhOng=\r\n", 403},      // nodata:x: no file data
      {t, "Authorization: Basic Z3Vlc3Q6Z3Vlc3Q=\r\n", 200},  // guest:guest: read-only may
      {t + "&localauth=admin:secret", "", 200},
      {target("/stream", media_fixture::mp3), "", 403},
      {target("/ts_offset", media_fixture::mp3), "", 403},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.target + " " + r.headers);
    EXPECT_EQ(get(r.target, r.headers).status(), r.status);
  }
  // A preflight needs no credentials.
  auto const pre =
      raw_http_exchange(server_->port(), "OPTIONS " + t + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The request above is written by hand with only a Host line. The same target fetched without
  // credentials gets 403 in the first row, so the method makes the difference.
  EXPECT_EQ(pre.status(), 200);
}

// Each request must succeed first, so that the log holds the lines of normal work for all three
// endpoints.
TEST_F(complete_torrent_test, file_names_stay_out_of_the_log) {
  ASSERT_EQ(get(target("/stream", media_fixture::h264_aac_mkv)).status(), 200);
  ASSERT_EQ(get(target("/metadata", media_fixture::h264_aac_mkv)).status(), 200);
  ASSERT_EQ(get(target("/ts_offset", media_fixture::h264_aac_mkv)).status(), 200);
  auto const log = server_->log_text();
  // The two positive checks come first because an empty log would pass the negative ones below.
  EXPECT_NE(log.find("[redacted]"), std::string::npos);
  EXPECT_NE(log.find("Done muxing [redacted]"), std::string::npos);
  EXPECT_EQ(log.find("h264_aac"), std::string::npos);
  // "content" is the torrent's folder. The search is case-sensitive, so a header name such as
  // "Content-Type" would not match it.
  EXPECT_EQ(log.find("content"), std::string::npos);
}

TEST_F(complete_torrent_test, a_file_that_is_no_media_answers_with_the_reason) {
  int const notes = file_index_of(*ti_, "notes.txt");
  for (char const* endpoint : {"/stream", "/metadata", "/ts_offset"}) {
    SCOPED_TRACE(endpoint);
    auto const r = get(media_target(endpoint, *ti_, notes));
    // "/stream" can still report an error status here because the input fails to open before any
    // 200 head is sent.
    EXPECT_EQ(r.status(), 501);
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_EQ(r.body(), "Failed to open input stream");
  }
  // Only the exception lines name the file.
  EXPECT_NE(server_->log_text().find("\"notes.txt\""), std::string::npos);
}

}  // namespace velmora
