// The create-torrent action against a real loopback session: argument
// checks, destinations, the content of the written torrent, the add that
// seeds it, a second session that downloads it, rights, and a failing
// creation that leaves an existing ".torrent" alone.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "core/engine/add_tags.hpp"
#include "libtorrent-webui/src/auth/permissions.hpp"
#include "libtorrent-webui/src/create/action_args.hpp"
#include "libtorrent-webui/src/create/content_folder.hpp"
#include "libtorrent-webui/src/create/create_torrent_action.hpp"
#include "tests/support/loopback_session.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/torrent_factory.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// Runs the create-torrent action inside the test against a real session on loopback, then checks
// the JSON reply, the file written and the torrents the session holds. Arguments are built as a
// query string, with paths escaped by arg, and go through run, which supplies the session, the
// account and the stop callback. added finds the new torrent in the session by the hash read from
// the file. The download test adds a second session that fetches the content from the first, which
// proves that the torrent and the seeding both work.
std::string read_bytes(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Handed to the action as its source of add parameters. The save path is a stopgap that the action
// must replace with the content's folder, while the tag in userdata must come through unchanged.
// The torrent is auto-managed and not paused here, so a test with start=0 can see both flags
// turned round.
lt::add_torrent_params normal_add_params() {
  lt::add_torrent_params p;
  p.save_path = ".";
  p.userdata = make_client_data(tag_normal_add);
  p.flags = lt::torrent_flags::update_subscribe | lt::torrent_flags::auto_managed;
  return p;
}

// Each test gets a fresh session, so an empty torrent list means that the action added nothing.
class create_torrent_test : public sandbox_test {
 protected:
  create_torrent_test() : client_(make_loopback_session()) {}

  // The action has finished when this returns, so the reply can be checked at once. It begins as
  // an empty object, and an account without rights leaves it so.
  nlohmann::json run(
      std::string const& args,
      velmora::permissions_interface const* perms = &velmora::full_permissions::instance(),
      std::function<bool()> stopping = {}) {
    nlohmann::json reply = nlohmann::json::object();
    create_torrent_env env{*client_, normal_add_params, std::move(stopping)};
    create_torrent_action(reply, args, perms, env);
    return reply;
  }

  std::string root() const { return sandbox().str(); }

  // Waits until the client holds the torrent of the file at dest.
  lt::torrent_handle added(fs::path const& dest) {
    // Throws if the file is missing or is no torrent, so call this after the reply has said
    // "completed".
    lt::torrent_info const ti(dest.string());
    lt::torrent_handle h;
    // The outcome of the wait is not looked at: after a timeout the handle returned is still
    // invalid, and the callers assert on that. The v1 hash will do, since the torrents made here
    // have no v2 part.
    wait_until([&] {
      h = client_->find_torrent(ti.info_hashes().v1);
      return h.is_valid();
    });
    return h;
  }

  std::unique_ptr<lt::session> client_;
};

// Paths go into a query string, where a bare "&" would end the value and a "+" would turn into a
// blank.
std::string arg(std::string_view v) { return escape_arg(v); }

TEST_F(create_torrent_test, argument_checks_answer_their_message_and_add_nothing) {
  write_text(sandbox().path() / "src" / "one.bin", "content");
  write_text(sandbox().path() / "hidden_only" / ".a", "x");
  // The file "c" is not hidden itself but lies in a hidden folder, so "hidden_only" has nothing to
  // share, and neither has ".b" when it is named as the source.
  write_text(sandbox().path() / "hidden_only" / ".b" / "c", "x");
  // The folder already ends in ".torrent", so no suffix is added and the destination is this very
  // folder.
  fs::create_directories(sandbox().path() / "dir.torrent");
  std::string const src = arg(sandbox().sub("src"));
  std::string const out = arg(sandbox().sub("out.torrent"));
  struct row {
    std::string args;
    std::string message;
  };
  // The destination is either torrent or the pair torrent_path and torrent_file. Half a pair
  // beside torrent is a conflict, and half a pair alone counts as missing. In the source
  // comparison "/same" becomes "/same.torrent" first and so equals the source. The last row
  // expects the system's own text, because the action does not create missing parent folders.
  std::vector<row> const rows = {
      {"action=create-torrent&torrent=" + out + "&torrent_file=x&files=" + src,
       "Only use torrent or (torrent_path and torrent_file)"},
      {"action=create-torrent&torrent=" + out + "&torrent_path=/tmp&torrent_file=x&files=" + src,
       "Only use torrent or (torrent_path and torrent_file)"},
      {"action=create-torrent&torrent_path=/tmp&files=" + src,
       "Missing torrent or (torrent_path and torrent_file)"},
      {"action=create-torrent&files=" + src, "Missing torrent or (torrent_path and torrent_file)"},
      {"action=create-torrent&torrent=" + out, "Missing file path"},
      // The suffix is added before the comparison with the source.
      {"action=create-torrent&torrent=" + arg(root() + "/same") +
           "&files=" + arg(root() + "/same.torrent"),
       "Torrent file can't be torrent source"},
      {"action=create-torrent&torrent=" + arg(root() + "/dir.torrent") + "&files=" + src,
       "Torrent file can't be existing directory"},
      {"action=create-torrent&torrent=" + out + "&files=" + arg(sandbox().sub("hidden_only")),
       "No files specified"},
      {"action=create-torrent&torrent=" + out + "&files=" + arg(root() + "/hidden_only/.b"),
       "No files specified"},
      {"action=create-torrent&torrent=" + arg(root() + "/missing/folder/x.torrent") +
           "&files=" + src,
       std::error_code(ENOENT, std::generic_category()).message()},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.args);
    auto const reply = run(r.args);
    // A reply without a message reads as empty text and fails the comparison instead of throwing.
    EXPECT_EQ(reply.value("message", ""), r.message);
    EXPECT_FALSE(reply.contains("completed"));
  }
  EXPECT_FALSE(fs::exists(sandbox().path() / "out.torrent"));
  EXPECT_TRUE(client_->get_torrents().empty());
}

TEST_F(create_torrent_test, destination_forms_name_the_same_file) {
  write_text(sandbox().path() / "data" / "one.bin", std::string(50000, 'q'));
  std::string const src = arg(sandbox().sub("data/one.bin"));
  fs::create_directories(sandbox().path() / "a" / "b");
  struct row {
    std::string dest_args;
    fs::path expected;
  };
  // Path and file name are joined by one slash, whether or not the path ends in one. The suffix is
  // added unless the name already has it, and letter case counts: "z.TORRENT" becomes
  // "z.TORRENT.torrent".
  std::vector<row> const rows = {
      {"&torrent_path=" + arg(root() + "/a/b") + "&torrent_file=x",
       sandbox().path() / "a/b/x.torrent"},
      {"&torrent_path=" + arg(root() + "/a/b/") + "&torrent_file=y.torrent",
       sandbox().path() / "a/b/y.torrent"},
      {"&torrent=" + arg(root() + "/a/z.TORRENT"), sandbox().path() / "a/z.TORRENT.torrent"},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.dest_args);
    // The rows share one source and one session, so the later ones add content the session already
    // holds. They must still answer "completed".
    auto const reply = run("action=create-torrent" + r.dest_args + "&files=" + src + "&start=0");
    EXPECT_EQ(reply.value("completed", false), true) << reply.dump();
    EXPECT_TRUE(fs::is_regular_file(r.expected));
  }
}

// One way of sharing and what the torrent must then say. extra_args is appended as it stands, so
// it has to begin with "&" and be escaped already.
struct share_case {
  std::string label;
  bool folder;
  std::string extra_args;
  std::string expected_comment;
  bool expected_private;
};

// GoogleTest finds this by argument lookup and prints the label in place of the raw bytes of the
// struct.
void PrintTo(share_case const& c, std::ostream* os) { *os << c.label; }

class create_and_download_test : public create_torrent_test,
                                 public ::testing::WithParamInterface<share_case> {};

TEST_P(create_and_download_test, created_torrent_seeds_and_a_second_session_downloads_it) {
  auto const& c = GetParam();
  fs::path const data = sandbox().path() / "data";
  std::string source;
  std::vector<std::string> expected_files;
  if (c.folder) {
    // The sizes do not fall on 16 KiB blocks, so files end in the middle of one, and the empty
    // file must still be listed in the torrent.
    write_files(data / "share", {{"a.bin", 100000}, {"sub/b.bin", 40001}, {"sub/empty.bin", 0}}, 7);
    // Hidden names at any depth stay out of the torrent.
    write_text(data / "share" / ".DS_Store", "finder");
    write_text(data / "share" / "sub" / ".secret", "x");
    write_text(data / "share" / ".git" / "config", "x");
    source = (data / "share").string() + "/";  // a trailing slash changes nothing
    expected_files = {"share/a.bin", "share/sub/b.bin", "share/sub/empty.bin"};
  } else {
    write_files(data, {{"single.bin", 300007}}, 9);
    source = (data / "single.bin").string();
    expected_files = {"single.bin"};
  }
  fs::path const dest = sandbox().path() / "out" / "made.torrent";
  // The action would fail with "no such file" if this folder were missing.
  fs::create_directories(dest.parent_path());
  // One tracker is escaped and the other is plain, and both must come out the same way. The key
  // "t" is repeated, once for each tracker.
  std::string const args = "action=create-torrent&torrent=" + arg(dest.string()) +
                           "&files=" + arg(source) +
                           "&t=http%3A%2F%2F127.0.0.1%3A9%2Fannounce&t=http://127.0.0.1:9/second" +
                           "&url_seed=http://127.0.0.1:9/web/" + c.extra_args;
  auto const reply = run(args);
  ASSERT_EQ(reply.value("completed", false), true) << reply.dump();

  lt::torrent_info const ti(dest.string());
  EXPECT_TRUE(ti.info_hashes().has_v1());
  EXPECT_FALSE(ti.info_hashes().has_v2());
  std::vector<std::string> names;
  for (auto const f : ti.files().file_range()) {
    // Pad files are filler that aligns the real files to pieces, not content of the share.
    if (ti.files().pad_file_at(f)) continue;
    names.push_back(ti.files().file_path(f, ""));
  }
  // The order of files inside the torrent is not under test; expected_files is already written in
  // sorted order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, expected_files);
  ASSERT_EQ(ti.trackers().size(), 2u);
  EXPECT_EQ(ti.trackers()[0].url, "http://127.0.0.1:9/announce");
  // Each tracker gets a tier of its own in the order given, so the second is a fallback for the
  // first.
  EXPECT_EQ(ti.trackers()[0].tier, 0);
  EXPECT_EQ(ti.trackers()[1].url, "http://127.0.0.1:9/second");
  EXPECT_EQ(ti.trackers()[1].tier, 1);
  ASSERT_EQ(ti.web_seeds().size(), 1u);
  EXPECT_EQ(ti.web_seeds()[0].url, "http://127.0.0.1:9/web/");
  // The name serves as the comment when no comment is given. With both, as in the single-file
  // case, the comment wins.
  EXPECT_EQ(ti.comment(), c.expected_comment);
  // An empty "priv=" still switches the flag on, as arg_to_bool takes an empty value for true.
  EXPECT_EQ(ti.priv(), c.expected_private);
  EXPECT_TRUE(ti.creator().empty());

  // The client seeds the content where it lies.
  auto const seed = added(dest);
  ASSERT_TRUE(seed.is_valid());
  // The save path is the parent of the source, because the file names in the torrent already begin
  // with "share/": data/ plus share/a.bin gives the original file.
  EXPECT_EQ(seed.status().save_path, data.string() + "/");
  EXPECT_EQ(add_tag_of(seed.userdata()), normal_add_value);
  // The session has to check the content on disk before it seeds, and it gets there only if every
  // piece matches the hashes just written.
  ASSERT_TRUE(wait_for_status(
      seed, [](lt::torrent_status const& s) { return s.is_seeding; }, std::chrono::seconds(30)));

  auto downloader = make_loopback_session();
  lt::add_torrent_params p;
  p.ti = std::make_shared<lt::torrent_info>(dest.string());
  p.save_path = sandbox().sub("downloaded", true);
  // Without these flags the download starts at once and does not wait for the session's queue.
  p.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  auto h = downloader->add_torrent(std::move(p));
  // The seeding session is named directly as a peer, so the download does not depend on a tracker
  // answering.
  h.connect_peer(
      {lt::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(listen_port(*client_))});
  ASSERT_TRUE(wait_for_status(
      h, [](lt::torrent_status const& s) { return s.is_seeding; }, std::chrono::seconds(60)));
  for (auto const& name : expected_files)
    EXPECT_EQ(read_bytes(sandbox().path() / "downloaded" / name), read_bytes(data / name)) << name;
}

// The folder case gives a name and no comment; the file case gives both, plus the private flag.
// "%20" and "+" both have to be read as a blank.
INSTANTIATE_TEST_SUITE_P(
    shares, create_and_download_test,
    ::testing::Values(share_case{"folder", true, "&name=My%20share", "My share", false},
                      share_case{"single_file", false,
                                 "&comment=Made+here&name=ignored&priv=", "Made here", true}),
    [](auto const& tc) { return tc.param.label; });

TEST_F(create_torrent_test, start_zero_adds_the_torrent_paused) {
  write_text(sandbox().path() / "data" / "f.bin", std::string(20000, 'z'));
  fs::path const dest = sandbox().path() / "p.torrent";
  auto const reply = run("action=create-torrent&torrent=" + arg(dest.string()) +
                         "&files=" + arg(sandbox().sub("data/f.bin")) + "&start=0");
  ASSERT_EQ(reply.value("completed", false), true) << reply.dump();
  auto const h = added(dest);
  ASSERT_TRUE(h.is_valid());
  auto const flags = h.flags();
  EXPECT_TRUE(flags & lt::torrent_flags::paused);
  // Pausing alone would not hold: the session may start an auto-managed torrent by itself.
  EXPECT_FALSE(flags & lt::torrent_flags::auto_managed);
}

TEST_F(create_torrent_test, read_only_account_is_refused_without_a_trace) {
  write_text(sandbox().path() / "data" / "f.bin", "payload");
  fs::path const dest = sandbox().path() / "r.torrent";
  std::string const args = "action=create-torrent&torrent=" + arg(dest.string()) +
                           "&files=" + arg(sandbox().sub("data/f.bin"));
  auto const reply = run(args, &velmora::read_only_permissions::instance());
  // A refusal carries no message at all, unlike the failed argument checks.
  EXPECT_TRUE(reply.empty()) << reply.dump();
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_TRUE(client_->get_torrents().empty());
  // No account is treated like one without the right.
  EXPECT_TRUE(run(args, nullptr).empty());
  // The same rule can be asked without running the action; the local API account has the right.
  EXPECT_FALSE(may_create_torrent(&velmora::read_only_permissions::instance()));
  EXPECT_TRUE(may_create_torrent(&velmora::localapi_permissions::instance()));
}

TEST_F(create_torrent_test, existing_torrent_file_survives_a_failing_creation) {
  fs::path const dest = sandbox().path() / "keep.torrent";
  // This text is no valid torrent, so any change to the file shows at once.
  write_text(dest, "the old torrent");
  write_text(sandbox().path() / "hidden" / ".only", "x");
  // 3 MiB gives the hashing enough work to ask several times whether it should stop.
  write_files(sandbox().path() / "data", {{"big.bin", 3 * 1024 * 1024}}, 3);

  // Nothing to share.
  auto reply = run("action=create-torrent&torrent=" + arg(dest.string()) +
                   "&files=" + arg(sandbox().sub("hidden")));
  EXPECT_EQ(reply.value("message", ""), "No files specified");
  EXPECT_EQ(read_text(dest), "the old torrent");

  // Hashing stopped half-way (the program stops).
  std::atomic<int> asked{0};
  // The callback answers false twice and true from the third call on, so the creation is under way
  // when it is told to stop.
  reply = run("action=create-torrent&torrent=" + arg(dest.string()) +
                  "&files=" + arg(sandbox().sub("data")),
              &velmora::full_permissions::instance(), [&] { return ++asked > 2; });
  // The wording is left open here; what counts is that some message is given.
  EXPECT_FALSE(reply.value("message", "").empty()) << reply.dump();
  EXPECT_FALSE(reply.contains("completed"));
  // Shows that the stop answer was really reached, so the failure cannot have come from an earlier
  // check.
  EXPECT_GT(asked.load(), 2);
  EXPECT_EQ(read_text(dest), "the old torrent");
  // A creation that stops must not leave a partial file beside the destination.
  EXPECT_FALSE(fs::exists(dest.string() + ".tmp"));
  EXPECT_TRUE(client_->get_torrents().empty());

  // A good creation replaces it.
  reply = run("action=create-torrent&torrent=" + arg(dest.string()) +
              "&files=" + arg(sandbox().sub("data")));
  ASSERT_EQ(reply.value("completed", false), true) << reply.dump();
  // The file now parses as a torrent, which the old text could not, and it takes its name from the
  // source folder.
  lt::torrent_info const ti(dest.string());
  EXPECT_EQ(ti.name(), "data");
}

// One trailing separator is dropped, then the path is cut after the last one left. "/data/folder/"
// becomes "/data/folder" and gives "/data/", while "/data/folder//" keeps one separator and gives
// "/data/folder/". A lone "/" is empty after the first step, and so is the result. A backslash
// counts as a separator too.
TEST(create_content_folder, is_the_parent_ignoring_one_trailing_separator) {
  struct row {
    std::string in, out;
  };
  for (auto const& r : std::vector<row>{{"", ""},
                                        {"/", ""},
                                        {"name", ""},
                                        {"/data/folder", "/data/"},
                                        {"/data/folder/", "/data/"},
                                        {"/data/folder//", "/data/folder/"},
                                        {"/file", "/"},
                                        {"a\\b", "a\\"}}) {
    EXPECT_EQ(content_folder_of(r.in), r.out) << r.in;
  }
}

}  // namespace
}  // namespace velmora::test
