// Adding torrents by URL: "add-url" called on the web-UI handler over a
// loopback engine and the core's stores (magnet links whose metadata comes
// from a loopback seeder, .torrent files from loopback HTTP and HTTPS
// origins, the add tags and rights); through the API of a real core, the
// failures with their failed-add message; through the shell's entry point
// (add_torrent_url), local paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include <libtorrent/session.hpp>

#include "core/paths/paths.hpp"
#include "libtorrent-webui/src/addurl/url_adder.hpp"
#include "libtorrent-webui/src/create/action_args.hpp"
#include "tests/support/core_api_fixture.hpp"
#include "tests/support/torrent_origin.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/webui_actions.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A torrent over files in content, which the core does not have.
made_torrent make_url_torrent(std::string const& name, std::uint32_t seed,
                              temp_dir const& content) {
  torrent_spec spec;
  // Callers may repeat a name, as the loop over "tag" does; the seed is then what makes the
  // torrents differ, so it has to change with each one.
  spec.name = name;
  spec.seed = seed;
  return make_torrent(content.path(), spec);
}

// Counts over all that the platform has recorded, so the result only grows within a test and
// callers compare it with a running total.
int failed_notifications(recording_platform const& platform) {
  int n = 0;
  for (auto const& note : platform.notifications())
    if (note.title == "Torrent Add Failed") ++n;
  return n;
}

class add_url_test : public core_api_test {
 protected:
  void SetUp() override {
    start_core();
    // With the dialog setting at 1 an added torrent would wait in upload mode; 0 lets the adds go
    // straight through.
    core().settings().set_int("gui.show_add_torrent_dialog", 0);
  }

  made_torrent make(std::string const& name) { return make_url_torrent(name, ++seed_, content_); }
  // The URL is escaped so that its own "&" and "=" stay inside the value; a magnet link's further
  // parameters would otherwise be read as the action's. The extra text is appended as it is, so it
  // can bring parameters of its own, such as "&quiet=1".
  nlohmann::json add_url(std::string const& url, std::string const& extra = {},
                         std::string const& headers = core_api::admin()) {
    return api().call("action=add-url&url=" + escape_arg(url) + extra, headers);
  }
  // The failed-add messages of the lists until one names url.
  bool failed_add_listed(std::string const& url) {
    auto const reply = list_until(
        [&](nlohmann::json const& r) {
          if (!r["messages"].is_array()) return false;
          for (auto const& m : r["messages"]) {
            // Compares the whole object, so a message with a further member, or with a login left
            // in its URL, does not match.
            if (m == nlohmann::json({{"code", 1}, {"url", url}})) return true;
          }
          return false;
        },
        20s);
    return reply["messages"].is_array() && !reply["messages"].empty();
  }
  // The qualification is needed: inside the class the member's name hides the free function.
  int failed_notifications() { return test::failed_notifications(h.platform); }

  std::uint32_t seed_ = 300;
};

// The same adds, with "add-url" called on the handler.
class add_url_call_test : public sandbox_test {
 protected:
  // Members are constructed before this body runs, so the settings can already be used here.
  add_url_call_test() { actions_.settings().set_int("gui.show_add_torrent_dialog", 0); }

  made_torrent make(std::string const& name) { return make_url_torrent(name, ++seed_, content_); }
  nlohmann::json add_url(std::string const& url, std::string const& extra = {},
                         permissions_interface const& perms = full_permissions::instance()) {
    return actions_.call("action=add-url&url=" + escape_arg(url) + extra, perms);
  }
  lt::torrent_handle find(made_torrent const& t) { return actions_.engine().find_torrent(t.key()); }
  // Pumps until the engine has the torrent; its handle.
  lt::torrent_handle wait_added(made_torrent const& t) {
    // Stays an invalid handle if the wait runs out, so callers test is_valid() before they use the
    // result.
    lt::torrent_handle th;
    actions_.pump_until([&] {
      th = find(t);
      return th.is_valid();
    });
    return th;
  }
  int failed_notifications() { return test::failed_notifications(actions_.platform); }

  webui_actions actions_;
  temp_dir content_;  // the seeders' data
  std::uint32_t seed_ = 300;
};

TEST_F(add_url_call_test, magnet_gets_its_metadata_from_the_seeder) {
  seeder s;
  auto const t = make("magnet");
  s.add(t);
  // The "x.pe" parameter names the seeder as a peer, so it is found without a tracker or DHT.
  std::string const magnet = t.magnet() + "&x.pe=127.0.0.1:" + std::to_string(s.port());
  EXPECT_EQ(add_url(magnet), nlohmann::json({{"build", 10202}}));
  auto const th = wait_added(t);
  ASSERT_TRUE(th.is_valid());
  // Both conditions matter: metadata alone would not show that the files' data came over as well.
  EXPECT_TRUE(wait_for_status(
      th, [](lt::torrent_status const& st) { return st.has_metadata && st.is_seeding; }, 30s));
  // Null for as long as a torrent has no metadata, hence the assertion before it is dereferenced.
  auto const ti = th.torrent_file();
  ASSERT_TRUE(ti);
  EXPECT_EQ(ti->name(), "magnet");
  EXPECT_EQ(ti->total_size(), t.ti->total_size());
}

TEST_F(add_url_call_test, add_tags_url_before_s_and_rights) {
  struct row {
    int dialog_setting;
    std::string extra;  // after the URL
    bool dialog;        // waits for the add dialog (upload mode)
  };
  // Only "true" and "T" silence the dialog here; "1" and an empty value do not. With the setting
  // at 0 there is no dialog whatever "quiet" says.
  row const rows[] = {
      {1, "", true},         {1, "&quiet=true", false}, {1, "&quiet=T", false},
      {1, "&quiet=1", true}, {1, "&quiet=", true},      {0, "&quiet=1", false},
      {0, "", false},
  };
  for (auto const& r : rows) {
    actions_.settings().set_int("gui.show_add_torrent_dialog", r.dialog_setting);
    // Each round needs a torrent of its own, or wait_added would find the one from the round
    // before with its old flags.
    auto const t = make("tag");
    add_url(t.magnet(), r.extra);
    auto const th = wait_added(t);
    ASSERT_TRUE(th.is_valid()) << r.extra;
    // Read once, without more pumping, so the mode has to be in place by the time the engine lists
    // the torrent.
    bool const upload_mode = static_cast<bool>(th.flags() & lt::torrent_flags::upload_mode);
    EXPECT_EQ(upload_mode, r.dialog) << r.dialog_setting << r.extra;
  }

  // "url" wins over "s"; "s" alone works.
  auto const a = make("url-wins");
  auto const b = make("s-loses");
  auto const c = make("s-alone");
  // Here "s" stands first in the query, so "url" wins by its name and not by its position.
  actions_.call("action=add-url&s=" + escape_arg(b.magnet()) + "&url=" + escape_arg(a.magnet()));
  actions_.call("action=add-url&s=" + escape_arg(c.magnet()));
  EXPECT_TRUE(wait_added(a).is_valid());
  EXPECT_TRUE(wait_added(c).is_valid());
  // Looked up only after the other two have arrived, which gives a wrongly added torrent time to
  // show up.
  EXPECT_FALSE(find(b).is_valid());

  // Without the add right nothing is fetched or added.
  torrent_origin origin;
  auto const d = make("guest");
  origin.serve("/guest.torrent", d.torrent_file);
  add_url(d.magnet(), "", read_only_permissions::instance());
  add_url(origin.url("/guest.torrent"), "", read_only_permissions::instance());
  // The predicate is never true, so this pumps for the full 500 ms; an add that must not happen
  // can only be shown by waiting.
  actions_.pump_until([] { return false; }, 500ms);
  EXPECT_FALSE(find(d).is_valid());
  // The right is checked before the download: a refusal after fetching the file would leave a
  // request here.
  EXPECT_EQ(origin.request_count(), 0u);
}

TEST_F(add_url_call_test, torrent_files_from_http_and_through_a_redirect_to_https) {
  torrent_origin plain;
  torrent_origin secure(true);
  // The HTTPS origin's certificate comes from its own CA, which has to be trusted before the
  // redirect is followed. The current options are copied and one field changed, so the others keep
  // their values.
  actions_.webui().url_downloads().set_options([&] {
    auto o = actions_.webui().url_downloads().options();
    o.tls.extra_ca_pem = secure.ca_pem();
    return o;
  }());

  auto const t1 = make("over-http");
  plain.serve("/one.torrent", t1.torrent_file);
  add_url(plain.url("/one.torrent?x=1"));
  EXPECT_TRUE(wait_added(t1).is_valid());
  // Also guards request(0) below, which needs a recorded request.
  ASSERT_TRUE(plain.wait_for_requests(1, 5s));
  // rfind with position 0 tests for a prefix; the URL's query has to reach the origin unchanged.
  EXPECT_EQ(plain.request(0).rfind("GET /one.torrent?x=1 HTTP/1.1\r\n", 0), 0u) << plain.request(0);

  auto const t2 = make("over-https");
  secure.serve("/two.torrent", t2.torrent_file);
  plain.redirect("/moved", secure.url("/two.torrent"));
  add_url(plain.url("/moved"));
  // The plain origin only redirects, so the torrent can arrive only if the download goes on from
  // HTTP to HTTPS.
  EXPECT_TRUE(wait_added(t2).is_valid());
  EXPECT_EQ(failed_notifications(), 0);
}

TEST_F(add_url_test, failures_leave_a_failed_add_message_with_the_url) {
  torrent_origin origin;
  torrent_origin untrusted(true);  // its CA is not handed to the core
  auto o = core().webui().url_downloads().options();
  // Makes the stalled "/silent" download fail well within the 20 s that failed_add_listed waits.
  o.io_timeout = 500ms;
  core().webui().url_downloads().set_options(o);
  origin.serve_text("/missing", 404, "not here");
  origin.serve_huge("/huge", 11 * 1024 * 1024);
  origin.serve_text("/page", 200, "<html>not a torrent</html>");
  origin.stall("/silent");
  // A redirect may not lead to another scheme either. The message names the URL that was sent, not
  // the redirect's target.
  origin.redirect("/ftp", "ftp://127.0.0.1/x.torrent");
  untrusted.serve("/x.torrent", make("untrusted").torrent_file);
  auto const local = make("local");
  fs::path const local_file = sandbox().path() / "local.torrent";
  save_torrent_file(local, local_file);

  // User information in a URL is cut from the message every account sees.
  auto with_login = [](std::string url) { return url.insert(url.find("://") + 3, "user:pw@"); };
  struct row {
    std::string sent, listed;
  };
  row const rows[] = {
      {origin.url("/missing"), origin.url("/missing")},
      {with_login(origin.url("/missing")), origin.url("/missing")},
      {origin.url("/huge"), origin.url("/huge")},
      {origin.url("/page"), origin.url("/page")},
      {origin.url("/silent"), origin.url("/silent")},
      {origin.url("/ftp"), origin.url("/ftp")},
      {untrusted.url("/x.torrent"), untrusted.url("/x.torrent")},
      // The web UI may not name files of this machine, nor other schemes.
      {"file://" + local_file.string(), "file://" + local_file.string()},
      {"ftp://127.0.0.1/x.torrent", "ftp://127.0.0.1/x.torrent"},
      {"ftp://a:b@c@127.0.0.1/x.torrent", "ftp://127.0.0.1/x.torrent"},
      {"magnet:?xt=urn:btih:nothex", "magnet:?xt=urn:btih:nothex"},
  };
  int expected_notes = 0;
  for (auto const& r : rows) {
    add_url(r.sent);
    ++expected_notes;
    EXPECT_TRUE(failed_add_listed(r.listed)) << r.sent;
    // Each failure must raise a notification besides the listed message. The count is cumulative,
    // so the third row waits for at least three.
    EXPECT_TRUE(wait_until([&] { return failed_notifications() >= expected_notes; }, 5s)) << r.sent;
  }
  // Read with the guest's headers, since the messages are shown to read-only accounts too.
  EXPECT_EQ(api().get("list=1", core_api::guest()).body().find("pw@"), std::string::npos);
  EXPECT_FALSE(find(local).is_valid());
  EXPECT_EQ(core().engine().get_torrents().size(), 0u);
  // Failed downloads must also leave the pending list, including the one that timed out.
  EXPECT_EQ(core().webui().url_downloads().pending(), 0u);
}

TEST_F(add_url_test, the_shell_adds_local_paths_with_spaces_and_non_ascii_names) {
  fs::path const folder = sandbox().path() / "my torrents \xc3\xa9";
  fs::create_directories(folder);
  auto const t = make("local-path");
  // A space, "#" and "%" have meanings in a URL, so this name is found only if the text is taken
  // as a plain path and not decoded.
  fs::path const file = folder / "a b \xc3\xbc #1%.torrent";
  save_torrent_file(t, file);
  core().add_torrent_url(file.string());
  EXPECT_TRUE(wait_added(t).is_valid());

  // A relative path is taken from the working folder.
  auto const r = make("relative");
  save_torrent_file(r, folder / "rel.torrent");
  auto const cwd = fs::current_path();
  fs::current_path(folder);
  core().add_torrent_url("rel.torrent");
  // The working folder belongs to the whole process and is put back before the torrent is awaited,
  // so add_torrent_url has to resolve the relative name during the call.
  fs::current_path(cwd);
  EXPECT_TRUE(wait_added(r).is_valid());

  // A missing file is a failed add.
  std::string const missing = (folder / "gone.torrent").string();
  core().add_torrent_url(missing);
  // Exactly one: the two adds before this must not have reported a failure.
  EXPECT_TRUE(wait_until([&] { return failed_notifications() == 1; }, 5s));

  // With the add dialog on and no web UI showing, the shell opens it.
  core().settings().set_int("gui.show_add_torrent_dialog", 1);
  auto const m = make("dialog");
  core().add_torrent_url(m.magnet());
  EXPECT_TRUE(wait_added(m).is_valid());
  EXPECT_TRUE(pump_until([&] { return !h.platform.launched_bases().empty(); }, 20s));
  // The launched address has to carry the port the server really bound.
  EXPECT_EQ(h.platform.launched_bases().front(),
            "http://127.0.0.1:" + std::to_string(core().server().bound_port()));
}

TEST_F(add_url_test, quitting_with_a_download_under_way_neither_hangs_nor_reports_it) {
  torrent_origin origin;
  origin.stall("/slow.torrent");
  add_url(origin.url("/slow.torrent"));
  // Waits until the origin has the request, so the core is destroyed in the middle of a transfer
  // and not before it starts.
  ASSERT_TRUE(origin.wait_for_requests(1, 5s));
  EXPECT_EQ(core().webui().url_downloads().pending(), 1u);
  auto const t0 = std::chrono::steady_clock::now();
  // The core is gone after this, so only the platform's records are read below.
  h.destroy();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  // A download cut off by quitting is not a failed add, so the user is told nothing.
  EXPECT_EQ(failed_notifications(), 0);
}

// Schemes match in any case, but a leading space makes the source "other". A file URL gives a path
// only with an empty host or "localhost"; another host, another scheme or an encoded NUL gives an
// empty string, which callers must take as a refusal.
TEST(url_source, schemes_and_file_urls) {
  EXPECT_EQ(source_of("HTTP://a"), url_source::http);
  EXPECT_EQ(source_of("https://a"), url_source::http);
  EXPECT_EQ(source_of("Magnet:?xt=1"), url_source::magnet);
  EXPECT_EQ(source_of("file:///x"), url_source::file);
  EXPECT_EQ(source_of("ftp://x"), url_source::other);
  EXPECT_EQ(source_of(" http://x"), url_source::other);
  EXPECT_EQ(path_of_file_url("file:///a%20b/%c3%a9.torrent"), "/a b/\xc3\xa9.torrent");
  EXPECT_EQ(path_of_file_url("file://localhost/x"), "/x");
  EXPECT_EQ(path_of_file_url("file://host/x"), "");
  EXPECT_EQ(path_of_file_url("file:///a%00b"), "");
  EXPECT_EQ(path_of_file_url("http:///x"), "");
}

}  // namespace
}  // namespace velmora::test
