// Adding a ".torrent" through the real HTTP API of a real core: the error
// codes of the upload, the normal add with its notification, resume row and
// list entry, and the start-paused setting.
#include <gtest/gtest.h>

#include <filesystem>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "core/engine/add_tags.hpp"
#include "core/engine/torrent_key.hpp"
#include "core/paths/paths.hpp"
#include "tests/support/core_api_fixture.hpp"
#include "tests/support/media_fixtures.hpp"

namespace velmora::test {
namespace {

// Sends torrents to a running core, mostly over HTTP, and compares the traces an add leaves: the
// status line, the engine's torrents, the notifications, the resume store and the list.
// Notifications tell the outcome, with code 9 for a failed add and code 1 for a successful one,
// and the two helpers filter the recorded log by code. Tests that expect an upload to go straight
// to the download folder set gui.show_add_torrent_dialog to 0 beforehand; otherwise it would wait
// in the temporary folder. Adds finish in the background, so results are polled for.
class upload_test : public core_api_test {
 protected:
  void SetUp() override { start_core(); }

  // The notifications of failed adds.
  std::vector<recording_platform::notification> add_failures() {
    // The copy keeps the order of the log, so a caller can take back() as the latest failure.
    std::vector<recording_platform::notification> out;
    for (auto const& n : h.platform.notifications())
      if (n.code == 9) out.push_back(n);
    return out;
  }
  // Reads the log anew at each call, so a pump_until predicate built on it sees what arrived since
  // the last poll.
  std::vector<recording_platform::notification> with_code(int code) {
    std::vector<recording_platform::notification> out;
    for (auto const& n : h.platform.notifications())
      if (n.code == code) out.push_back(n);
    return out;
  }
};

std::string const upload_boundary = "----uploadBoundary0Q";
std::string const upload_form_type = "multipart/form-data; boundary=" + upload_boundary;

TEST_F(upload_test, add_parameters_carry_exactly_the_flags_of_their_tag) {
  using namespace lt::torrent_flags;
  // Tag 44 is the add that waits: upload mode and the temporary folder, whatever start_paused
  // says. Tag 43 is the normal add, where start_paused 1 replaces auto_managed with paused.
  struct row {
    int tag;
    int start_paused;
    lt::torrent_flags_t flags;
    bool temp_folder;
  };
  // need_save_resume: libtorrent 1.2 saved every new torrent without a flag.
  row const rows[] = {
      {44, 0, update_subscribe | need_save_resume | upload_mode, true},
      {44, 1, update_subscribe | need_save_resume | upload_mode, true},
      {43, 0, update_subscribe | need_save_resume | auto_managed, false},
      {43, 1, update_subscribe | need_save_resume | paused, false},
  };
  // Only compared as text; this test adds no torrent, so the folder need not exist.
  core().settings().set_str("save_path", "/some/where");
  for (auto const& r : rows) {
    core().settings().set_int("start_paused", r.start_paused);
    auto const p = core().webui().make_add_params(r.tag);
    // Compares the whole flag set, so a flag left over from libtorrent's own defaults fails the
    // test as surely as a missing one.
    EXPECT_EQ(p.flags, r.flags) << r.tag << " " << r.start_paused;
    EXPECT_EQ(p.save_path, r.temp_folder ? temp_folder_path() : "/some/where") << r.tag;
    // The tag has to be readable from userdata, the field libtorrent leaves to its client.
    EXPECT_EQ(add_tag_of(p.userdata), r.tag);
    // The torrent itself is left for the caller to fill in, as the last test of this file does.
    EXPECT_EQ(p.ti, nullptr);
  }
}

TEST_F(upload_test, failed_uploads_answer_400_with_the_error_value_and_notify) {
  auto const t = make_binary_torrent();
  std::string const file(t.torrent_file.begin(), t.torrent_file.end());
  std::string const good = multipart_body(
      upload_boundary, {{"torrent_file", "a.torrent", "application/x-bittorrent", file}});
  // The content is valid bencoding, but its info entry is the integer 1 instead of a dictionary.
  // It is therefore recognised as a torrent part and fails only when the torrent is parsed.
  std::string const corrupt = multipart_body(
      upload_boundary, {{"torrent_file", "a.torrent", "application/x-bittorrent", "d4:infoi1ee"}});
  struct row {
    char const* what;
    std::string request;  // after the request line and Host
    // A value of -1 stands for whatever non-zero error the engine gives; the other values must
    // match exactly.
    int error;
  };
  std::string const prefix = core_api::admin();
  // Raw requests let the headers disagree with the body. The length 10485761 is one more than 10 *
  // 1048576 and is announced with no body behind it, so the 27 has to come from the header alone.
  // A missing length gives 0, while a length of 0 gives 22.
  std::vector<row> const rows = {
      {"no content-length", prefix + "Content-Type: " + upload_form_type + "\r\n\r\n", 0},
      {"content-length 0",
       prefix + "Content-Type: " + upload_form_type + "\r\nContent-Length: 0\r\n\r\n", 22},
      {"content-length above 10 MiB",
       prefix + "Content-Type: " + upload_form_type + "\r\nContent-Length: 10485761\r\n\r\n", 27},
      {"no content-type",
       prefix + "Content-Length: " + std::to_string(good.size()) + "\r\n\r\n" + good, 0},
      {"not a form",
       prefix + "Content-Type: application/x-bittorrent\r\nContent-Length: " +
           std::to_string(file.size()) + "\r\n\r\n" + file,
       0},
      {"boundary not in the body",
       prefix + "Content-Type: multipart/form-data; boundary=zzz\r\nContent-Length: " +
           std::to_string(good.size()) + "\r\n\r\n" + good,
       0},
      {"torrent the engine refuses",
       prefix + "Content-Type: " + upload_form_type +
           "\r\nContent-Length: " + std::to_string(corrupt.size()) + "\r\n\r\n" + corrupt,
       -1},
  };
  // Counts the failures expected so far, since the log is not emptied between rows.
  std::size_t notified = 0;
  for (auto const& r : rows) {
    auto const reply =
        raw_http_exchange(api().port(),
                          "POST /gui/?token=" + api().token() +
                              "&action=add-file HTTP/1.1\r\nHost: 127.0.0.1\r\n" + r.request,
                          std::chrono::seconds(10));
    ASSERT_EQ(reply.status(), 400) << r.what << "\n" << reply.raw;
    std::string const line = reply.status_line();
    auto const failures = add_failures();
    // Each request must add exactly one failure: one after the first row, seven after the last.
    // Stopping on a mismatch also keeps back() off an empty vector.
    ASSERT_EQ(failures.size(), ++notified) << r.what;
    auto const& n = failures.back();
    EXPECT_EQ(n.level, 0) << r.what;
    EXPECT_EQ(n.title, "Torrent Add Failed") << r.what;
    if (r.error >= 0) {
      EXPECT_EQ(line, "HTTP/1.1 400 Invalid Request (" + std::to_string(r.error) + ")") << r.what;
      EXPECT_EQ(n.message, "Error " + std::to_string(r.error)) << r.what;
    } else {
      // The engine's own error value, the same in the reply and the
      // notification.
      EXPECT_NE(line, "HTTP/1.1 400 Invalid Request (0)") << r.what;
      // Cuts out the text between the parentheses: "Invalid Request (27)" would give "27".
      auto const value = line.substr(line.find('(') + 1, line.find(')') - line.find('(') - 1);
      EXPECT_EQ(n.message, "Error " + value) << r.what;
    }
    EXPECT_EQ(reply.header("Content-Length").value_or(""), "0") << r.what;
    EXPECT_EQ(reply.header("Connection").value_or(""), "close") << r.what;
  }
  // None of the rows, not even the one with a recognised torrent part, may leave a torrent in the
  // engine.
  EXPECT_EQ(core().engine().get_torrents().size(), 0u);
}

TEST_F(upload_test, a_read_only_account_gets_a_bare_403) {
  auto const t = make_binary_torrent();
  auto const reply = api().upload(t.torrent_file, core_api::guest());
  EXPECT_EQ(reply.status_line(), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(reply.body(), "");
  // The refusal counts as a denied request, not as a failed add, so no code 9 is logged.
  EXPECT_TRUE(add_failures().empty());
  // An add that was started anyway would finish later, so the engine gets 300 ms before its
  // torrents are counted.
  h.pump_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(core().engine().get_torrents().size(), 0u);
}

TEST_F(upload_test, a_body_of_exactly_10_mib_is_read) {
  core().settings().set_int("gui.show_add_torrent_dialog", 0);
  auto const t = make_binary_torrent();
  std::string const file(t.torrent_file.begin(), t.torrent_file.end());
  // A padding field before the torrent makes the body exactly 10 MiB.
  std::vector<form_part> parts = {{"pad", "pad.bin", "application/zip", ""},
                                  {"torrent_file", "a.torrent", "application/x-bittorrent", file}};
  // Measured with an empty padding field. Filling that field changes no other byte, so a padding
  // of 10485760 minus this size brings the body to the limit exactly.
  std::size_t const bare = multipart_body(upload_boundary, parts).size();
  // Guards the unsigned subtraction below, which would wrap to a huge padding if the form were
  // already larger.
  ASSERT_LT(bare, 10485760u);
  parts[0].content.assign(10485760 - bare, '\0');
  std::string const body = multipart_body(upload_boundary, parts);
  ASSERT_EQ(body.size(), 10485760u);
  auto const reply = api().post("action=add-file", upload_form_type, body);
  // The limit is inclusive: 10485760 bytes pass, and the same body with one more byte gives error
  // 27.
  EXPECT_EQ(reply.status(), 200) << reply.status_line();
  EXPECT_TRUE(wait_added(t).is_valid());

  // One byte more is refused before it is read.
  auto const refused = api().post("action=add-file", upload_form_type, body + "x");
  EXPECT_EQ(refused.status_line(), "HTTP/1.1 400 Invalid Request (27)");
}

TEST_F(upload_test, a_normal_add_notifies_keeps_a_row_is_listed_and_downloads) {
  core().settings().set_int("gui.show_add_torrent_dialog", 0);
  auto const t = make_binary_torrent();
  seeder s;
  s.add(t);

  // The upload may ask for the list in the same request.
  std::string const boundary2 = "b0undary";
  // The first field is a trap in two ways: its type has a parameter, so it must not be taken for
  // the torrent, and its content holds "--b0" after a line break, the beginning of a delimiter
  // line for "b0undary".
  std::string const body = multipart_body(
      boundary2,
      {{"blob", "x.bin", "application/octet-stream; x=1", std::string("\0\r\n--b0\0", 8)},
       {"torrent_file", "a.torrent", "application/x-bittorrent",
        std::string(t.torrent_file.begin(), t.torrent_file.end())},
       {"name", "", "", "trailing field"}});
  auto const reply =
      api().post("action=add-file&list=1", "multipart/form-data; boundary=" + boundary2, body);
  ASSERT_EQ(reply.status(), 200) << reply.raw;
  auto const j = nlohmann::json::parse(reply.body());
  EXPECT_EQ(j["build"], 10202);
  EXPECT_TRUE(j.contains("torrents"));

  auto const th = wait_added(t);
  ASSERT_TRUE(th.is_valid());
  auto const st = th.status();
  EXPECT_EQ(st.save_path, core().settings().get_str("save_path", ""));
  EXPECT_TRUE(st.flags & lt::torrent_flags::auto_managed);
  EXPECT_FALSE(st.flags & lt::torrent_flags::upload_mode);

  // The notification can come after the torrent is already in the engine, so it gets a wait of its
  // own.
  ASSERT_TRUE(pump_until([&] { return !with_code(1).empty(); }));
  auto const added = with_code(1);
  // Exactly one, so a second notification for the same add fails here.
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].level, 2);
  EXPECT_EQ(added[0].title, "Torrent Added");
  EXPECT_EQ(added[0].message, t.spec.name);
  // A successful add names its torrent by the hex key; a refused one leaves the subject empty, as
  // the last test shows.
  EXPECT_EQ(added[0].subject, t.key_hex());
  std::string const stamp = core().store().get_string("last_time_torrent_added", "");
  // The time itself varies, so only the shape is checked: eight characters, a T and six more. The
  // size comes first because stamp[8] needs it.
  ASSERT_EQ(stamp.size(), 15u);
  EXPECT_EQ(stamp[8], 'T');

  // A row in the resume store and an entry in the history.
  std::vector<char> data;
  lt::error_code ec;
  // The resume row is written after the add, so the load is repeated until it succeeds.
  EXPECT_TRUE(pump_until([&] { return core().resume().load_one(t.key(), data, ec); }));
  auto const listed = list_until(
      [&](nlohmann::json const& r) { return !row_of(r, "torrents", t.key_hex()).is_null(); });
  EXPECT_FALSE(row_of(listed, "torrents", t.key_hex()).is_null());

  // No peer is connected until here, so the checks above see the torrent before any data arrives.
  s.connect(th);
  auto const done = list_until(
      [&](nlohmann::json const& r) {
        auto const row = row_of(r, "torrents", t.key_hex());
        // The null test must come first, since indexing a null const json value is undefined. The
        // wait ends when this column reads 1000.
        return !row.is_null() && row[4] == 1000;
      },
      std::chrono::seconds(30));
  // Checked again on the last reply, so that a wait that ran out of time becomes a failure.
  EXPECT_EQ(row_of(done, "torrents", t.key_hex())[4], 1000);
  EXPECT_TRUE(with_code(9).empty());
}

TEST_F(upload_test, curl_uploads_a_torrent_as_a_browser_form_does) {
  core().settings().set_int("gui.show_add_torrent_dialog", 0);
  auto const t = make_binary_torrent();
  temp_dir files;
  save_torrent_file(t, files.path() / "a.torrent");
  // A large field first: curl then waits for "100 Continue" before the body.
  write_text(files.path() / "big.bin", std::string(2 * 1048576, 'z'));
  auto const headers = files.sub("headers.txt");
  auto const body = files.sub("body.txt");
  // With -F curl builds the multipart form itself, boundary and part headers included, so this
  // body owes nothing to multipart_body. -D and -o put the reply's headers and body into separate
  // files.
  int const rc =
      run_program({"curl", "-s", "-u", "admin:secret", "-D", headers, "-o", body, "-F",
                   "pad=@" + files.sub("big.bin"), "-F", "torrent_file=@" + files.sub("a.torrent"),
                   "http://127.0.0.1:" + std::to_string(api().port()) +
                       "/gui/?token=" + api().token() + "&action=add-file&list=1"},
                  std::chrono::seconds(30));
  // Without -f, curl also exits with 0 on an HTTP error, so this proves only that the exchange
  // took place; the status is looked up in the header file.
  ASSERT_EQ(rc, 0);
  // Searched for, not compared at the start, because the header file can also hold the interim
  // "100 Continue" answer ahead of the final one.
  EXPECT_NE(read_text(headers).find("HTTP/1.1 200 OK"), std::string::npos) << read_text(headers);
  // With exceptions switched off, a body that is not JSON gives a discarded value, and the next
  // check can print what was received.
  auto const j = nlohmann::json::parse(read_text(body), nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << read_text(body);
  EXPECT_EQ(j["build"], 10202);
  EXPECT_TRUE(wait_added(t).is_valid());
}

TEST_F(upload_test, start_paused_adds_to_the_download_folder_paused_and_unmanaged) {
  core().settings().set_int("gui.show_add_torrent_dialog", 0);
  core().settings().set_int("start_paused", 1);
  // A folder of its own shows that the upload follows the setting as it stands at that moment.
  temp_dir elsewhere;
  core().settings().set_str("save_path", elsewhere.str());
  auto const t = make_binary_torrent();
  ASSERT_EQ(api().upload(t.torrent_file).status(), 200);
  auto const th = wait_added(t);
  ASSERT_TRUE(th.is_valid());
  auto const st = th.status();
  EXPECT_EQ(st.save_path, elsewhere.str());
  EXPECT_TRUE(st.flags & lt::torrent_flags::paused);
  // Paused alone would not hold: libtorrent's queue may resume a paused torrent that is
  // auto-managed.
  EXPECT_FALSE(st.flags & lt::torrent_flags::auto_managed);
  EXPECT_FALSE(st.flags & lt::torrent_flags::upload_mode);
}

TEST_F(upload_test, adds_the_engine_refuses_notify_and_leave_one_list_message_each) {
  auto const t = make_binary_torrent();
  list(0);
  // Two adds whose info-hash does not match their torrent: the engine
  // refuses them in its add alert.
  for (int i = 0; i < 2; ++i) {
    // Goes to the engine directly with the tag of a normal add, so the failure has to be noticed
    // from the engine's alert and not by the upload request.
    auto p = core().webui().make_add_params(43);
    p.ti = std::make_shared<lt::torrent_info>(*t.ti);
    // The text is exactly 20 characters, the length of a SHA-1 hash.
    p.info_hashes = lt::info_hash_t(lt::sha1_hash("01234567890123456789"));
    core().engine().async_add_torrent(std::move(p));
  }
  // Waits for exactly two, one for each refused add, although both used the same hash.
  ASSERT_TRUE(pump_until([&] { return with_code(9).size() == 2; }));
  for (auto const& n : with_code(9)) {
    EXPECT_EQ(n.level, 0);
    EXPECT_EQ(n.title, "Torrent Add Failed");
    EXPECT_FALSE(n.message.empty());
    EXPECT_EQ(n.subject, "");
  }
  EXPECT_TRUE(with_code(1).empty());
  // The stored time of the last add stays unset, so the default "none" comes back.
  EXPECT_EQ(core().store().get_string("last_time_torrent_added", "none"), "none");
  // Whatever cid the next list sends, it reports both, once.
  auto const first = list(5);
  EXPECT_EQ(first["messages"],
            nlohmann::json::parse(R"([{"code":1,"url":""},{"code":1,"url":""}])"));
  // The list before this one has used the messages up, so even a full list from cid 0 does not
  // repeat them.
  EXPECT_TRUE(list(0)["messages"].is_null());
}

}  // namespace
}  // namespace velmora::test
