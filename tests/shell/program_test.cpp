// The real program, with its own HOME and XDG folders: on a virtual display
// (Xvfb) it takes the instance, opens the web UI through a private page (no
// login on any command line), takes a later launch's magnet link, and stops
// in order on SIGTERM. Without a display, what the desktop hands it (xdg-open
// of a magnet link through its handler entry, a relative .torrent path from
// another folder) shows in the web UI's list over HTTP, and the web UI's
// settings reach the desktop's handler and autostart entries. A .torrent
// handed over is downloaded from a seeder on 127.0.0.1 while the torrent
// snapshot the program prints shows it downloading, then seeding; magnet
// links handed over are announced as "Torrent Added" at a fake notification
// server.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/shell/auto_launcher.hpp"
#include "app/shell/default_handler.hpp"
#include "core/base/version.hpp"
#include "tests/support/fake_notification_server.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/probe_process.hpp"
#include "tests/support/program_env.hpp"
#include "tests/support/torrent_factory.hpp"
#include "tests/support/torrent_origin.hpp"
#include "tests/shell/shell_env.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/webui_api.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

std::string file_text(std::filesystem::path const& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The command line of every process of this test's own session (its
// environment names the sandbox, as the program's and its children's do)
// that holds text. Other programs on a shared machine are not this test's.
std::vector<std::string> command_lines_with(std::string const& text, temp_dir const& sandbox) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto const& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string const cmd = file_text(e.path() / "cmdline");
    if (cmd.find(text) == std::string::npos) continue;
    if (file_text(e.path() / "environ").find(sandbox.str()) == std::string::npos) continue;
    found.push_back(e.path().string() + ": " + cmd);
  }
  return found;
}

class ProgramTest : public shell_env_test {
 protected:
  // The program's environment on display `display`, with xdg-open replaced
  // by a recorder that appends its arguments, a line each, to `opened`.
  std::map<std::string, std::string> desktop_env(std::string const& display,
                                                 std::string const& opened) {
    std::string const bin = sandbox().sub("bin", true);
    write_text(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + opened + "\"\n");
    std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
    auto program_env = program_env_in(sandbox(), env());
    program_env["DISPLAY"] = ":" + display;
    program_env["PATH"] = bin + ":" + std::string(std::getenv("PATH"));
    return program_env;
  }

  // Whether the recorder's first line became whole (it ends in a line
  // break) within `bound`.
  static bool wait_for_opener(std::string const& opened, std::chrono::seconds bound) {
    return wait_until(
        [&] {
          if (!std::filesystem::exists(opened)) return false;
          auto const text = read_text(opened);
          return !text.empty() && text.back() == '\n';
        },
        bound);
  }
};

TEST_F(ProgramTest, OnADisplayItOpensAPrivatePageTakesLaterLaunchesAndStopsOnTerm) {
  probe_process xvfb({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"},
                     sandbox().path(), env());
  auto display = xvfb.wait_line("");
  ASSERT_TRUE(display) << xvfb.stderr_text();

  // xdg-open stands in as a recorder of its arguments.
  std::string const opened = sandbox().sub("opened.txt");
  auto const program_env = desktop_env(*display, opened);

  probe_process program({VELMORA_PROGRAM}, sandbox().path(), program_env);
  ASSERT_TRUE(program.wait_line("Desktop:", 120s)) << program.stderr_text();
  // The recorder's line is whole once it ends in a line break.
  ASSERT_TRUE(wait_for_opener(opened, 60s));
  std::string const first = read_text(opened);
  EXPECT_TRUE(first.starts_with("file://" + env().at("XDG_RUNTIME_DIR") + "/velmora/webui-"))
      << first;
  EXPECT_EQ(first.find("localauth"), std::string::npos) << first;
  EXPECT_EQ(command_lines_with("localauth=", sandbox()), std::vector<std::string>{});

  probe_process second(
      {VELMORA_PROGRAM, "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"},
      sandbox().path(), program_env);
  EXPECT_EQ(second.wait_exit(120s), 0) << second.stderr_text();
  EXPECT_TRUE(second.lines().empty());  // no core, no output of its own

  ::kill(program.pid(), SIGTERM);
  EXPECT_TRUE(program.wait_line("Stopped.", 120s)) << program.stderr_text();
  EXPECT_EQ(program.wait_exit(120s), 0);
  auto const prefs =
      nlohmann::json::parse(read_text(env().at("XDG_CONFIG_HOME") + "/velmora/defaults.json"));
  EXPECT_EQ(prefs.value("AppRunningFirstTime", true), false);
  // The private pages go with the program.
  for (auto const& e :
       std::filesystem::directory_iterator(env().at("XDG_RUNTIME_DIR") + "/velmora"))
    EXPECT_FALSE(e.path().filename().string().starts_with("webui-")) << e.path();
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(ProgramTest, WhatTheDesktopHandsOverShowsInTheListAndTheSettingsReachTheDesktop) {
  // A later start: no first-run registration, so the handler comes from the
  // web UI's setting alone.
  write_text(env().at("XDG_CONFIG_HOME") + "/velmora/defaults.json",
             R"({"AppRunningFirstTime":false})");
  auto program_env = program_env_in(sandbox(), env());
  program_env["DISPLAY"] = "";
  program_env["WAYLAND_DISPLAY"] = "";
  probe_process program({VELMORA_PROGRAM}, sandbox().path(), program_env);
  // Without a display the address with its login is only in the private
  // page, whose path the program prints.
  auto const page_line = program.wait_line("Web UI page: ", 120s);
  ASSERT_TRUE(page_line) << program.stderr_text();
  auto const link = link_in_page(page_line->substr(std::string("Web UI page: ").size()));
  ASSERT_TRUE(link.starts_with("http://127.0.0.1:")) << link;
  // The login appears in no line the program printed.
  auto const login_at = link.find("localauth=") + 10;
  std::string const login = link.substr(login_at, link.find('&', login_at) - login_at);
  ASSERT_GE(login.size(), 8u) << link;
  for (auto const& line : program.lines()) EXPECT_EQ(line.find(login), std::string::npos) << line;
  webui_api api(link);
  ASSERT_TRUE(api.has_token());

  // The web UI's handler setting makes the desktop name the program.
  EXPECT_EQ(api.call("action=reregister")["reregister"]["result"], "success");
  EXPECT_EQ(api.call("action=check_registration")["check"]["result"], "registered");
  probe_process query({"xdg-mime", "query", "default", "x-scheme-handler/magnet"}, sandbox().path(),
                      program_env);
  ASSERT_EQ(query.wait_line("", 60s), "velmora.desktop") << query.stderr_text();
  ASSERT_EQ(query.wait_exit(60s), 0) << query.stderr_text();

  // xdg-open finds the program through that entry (its generic path, which
  // needs only some display name; no desktop session, no bus) and starts it
  // with the link: that launch hands it over and exits.
  std::string const magnet_hex = "0123456789abcdef0123456789abcdef01234567";
  auto open_env = program_env;
  open_env["DISPLAY"] = ":2345";
  open_env["XDG_CURRENT_DESKTOP"] = "";
  open_env["DESKTOP_SESSION"] = "";
  open_env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + sandbox().sub("no-bus");
  probe_process opener({"xdg-open", "magnet:?xt=urn:btih:" + magnet_hex}, sandbox().path(),
                       open_env);
  EXPECT_EQ(opener.wait_exit(120s), 0) << opener.stderr_text();

  // A relative path from another folder.
  auto const made = make_torrent(sandbox().sub("content", true));
  std::string const elsewhere = sandbox().sub("elsewhere", true);
  save_torrent_file(made, elsewhere + "/x.torrent");
  probe_process second({VELMORA_PROGRAM, "./x.torrent"}, elsewhere, program_env);
  EXPECT_EQ(second.wait_exit(120s), 0) << second.stderr_text();

  std::string list;
  bool const listed = wait_until(
      [&] {
        auto const j = api.call("list=1");
        list = lower(j.dump());
        return list.find(magnet_hex) != std::string::npos &&
               list.find(lower(made.key_hex())) != std::string::npos;
      },
      120s);
  EXPECT_TRUE(listed) << list.substr(0, 2000) << "\n" << program.stderr_text();

  // The autostart setting adds and removes the entry; an entry removed on
  // the desktop turns the setting off within about a second.
  ASSERT_NE(api.call("action=setsetting&s=autostart&v=1"), nullptr);
  EXPECT_TRUE(auto_launcher::is_auto_start_enabled());
  EXPECT_EQ(api.setting("autostart"), "true");
  std::filesystem::remove(auto_launcher::entry_path());
  EXPECT_TRUE(wait_until([&] { return api.setting("autostart") == "false"; }, 60s));
  ASSERT_NE(api.call("action=setsetting&s=autostart&v=1"), nullptr);
  EXPECT_TRUE(std::filesystem::exists(auto_launcher::entry_path()));
  ASSERT_NE(api.call("action=setsetting&s=autostart&v=0"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(auto_launcher::entry_path()));
  EXPECT_EQ(api.setting("autostart"), "false");

  EXPECT_EQ(command_lines_with("localauth=", sandbox()), std::vector<std::string>{});
  ::kill(program.pid(), SIGTERM);
  EXPECT_TRUE(program.wait_line("Stopped.", 120s)) << program.stderr_text();
  EXPECT_EQ(program.wait_exit(120s), 0);
}

// A tracker's compact answer naming one peer on 127.0.0.1.
std::string announce_reply(int peer_port) {
  std::string peers = {'\x7f',
                       '\x00',
                       '\x00',
                       '\x01',
                       static_cast<char>((peer_port >> 8) & 0xff),
                       static_cast<char>(peer_port & 0xff)};
  return "d8:intervali1800e5:peers6:" + peers + "e";
}

// Where a torrent's name is in a snapshot line: "downloading", "seeding" or
// "" (absent, or not a snapshot).
std::string section_of(std::string const& line, std::string const& name) {
  auto const j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return {};
  for (char const* section : {"downloading", "seeding"}) {
    for (auto const& row : j.value(section, nlohmann::json::array()))
      if (row.is_object() && row.value("name", "") == name) return section;
  }
  return {};
}

TEST_F(ProgramTest, AHandedTorrentDownloadsWhileTheSnapshotFollowsItAndHandedMagnetsAreAnnounced) {
  private_session_bus();
  fake_notification_server notifications(false);
  ASSERT_TRUE(notifications.owned());

  // A single file slowed down at the seeder, so the download spans several
  // of the program's snapshot refreshes.
  seeder seed;
  seed.limit_upload(48 * 1024);
  torrent_origin services;
  services.serve_text("/announce", 200, announce_reply(seed.port()));
  torrent_spec spec;
  spec.name = "lifecycle-payload.bin";
  spec.files = {{"", 320 * 1024 + 17}};
  spec.trackers = {services.url("/announce")};
  auto const made = make_torrent(sandbox().sub("seed", true), spec);
  seed.add(made);
  std::string const torrent_file = sandbox().sub("in", true) + "/x.torrent";
  save_torrent_file(made, torrent_file);

  auto program_env = program_env_in(sandbox(), env());
  std::string const downloads = program_env.at("VELMORA_DOWNLOADS_DIR");
  program_env["VELMORA_UPDATE_FEED_URL"] = services.url("/update/update.json");
  program_env["VELMORA_CFU_URL"] = services.url("/checkupdate.php");
  program_env["VELMORA_COLLECT_URL"] = services.url("/collect");
  program_env["VELMORA_BENCH_URL"] = services.url("");
  program_env["DISPLAY"] = "";
  program_env["WAYLAND_DISPLAY"] = "";

  probe_process program({VELMORA_PROGRAM}, sandbox().path(), program_env);
  auto const page_line = program.wait_line("Web UI page: ", 120s);
  ASSERT_TRUE(page_line) << program.stderr_text();
  webui_api api(link_in_page(page_line->substr(std::string("Web UI page: ").size())));
  ASSERT_TRUE(api.has_token());
  // Adds start at once (no add dialog in the web UI to wait for), and are
  // announced.
  ASSERT_NE(api.call("action=setsetting&s=gui.show_add_torrent_dialog&v=0"), nullptr);
  probe_process handed({VELMORA_PROGRAM, torrent_file}, sandbox().path(), program_env);
  EXPECT_EQ(handed.wait_exit(120s), 0) << handed.stderr_text();

  // The snapshot lines: downloading first, then seeding (complete).
  std::vector<std::string> seen;
  auto const deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto const line =
        program.wait_line("{\"downloading\"", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  deadline - std::chrono::steady_clock::now()));
    if (!line) break;
    auto const where = section_of(*line, spec.name);
    if (!where.empty() && (seen.empty() || seen.back() != where)) seen.push_back(where);
    if (where == "seeding") break;
  }
  ASSERT_EQ(seen, (std::vector<std::string>{"downloading", "seeding"})) << [&] {
    std::string why = "snapshot sections of the torrent, in order; at the loopback services:\n";
    for (std::size_t i = 0; i < services.request_count(); ++i)
      why += "  " + services.request(i).substr(0, 160) + "\n";
    why += "output:\n";
    for (auto const& l : program.lines()) why += "  " + l.substr(0, 300) + "\n";
    return why + program.stderr_text();
  }();
  EXPECT_EQ(read_text(downloads + "/" + spec.name), read_text(made.save_path + "/" + spec.name));

  auto announced = [&](std::string const& name) {
    for (auto const& c : notifications.calls())
      if (c.method == "Notify" && c.summary == "Torrent Added" &&
          c.body.find(name) != std::string::npos)
        return true;
    return false;
  };
  EXPECT_TRUE(wait_until([&] { return announced(spec.name); }, 60s));

  // xdg-open finds the program through the handler entry of the first
  // start (its generic path: a display name, no desktop session, no bus).
  ASSERT_TRUE(
      wait_until([] { return default_handler::is_app_default_handler_torrent_and_magnet(); }, 60s));
  auto open_env = program_env;
  open_env["DISPLAY"] = ":2345";
  open_env["XDG_CURRENT_DESKTOP"] = "";
  open_env["DESKTOP_SESSION"] = "";
  open_env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + sandbox().sub("no-bus");
  probe_process opener(
      {"xdg-open", "magnet:?xt=urn:btih:1111111111111111111111111111111111111111&dn=via-xdg-open"},
      sandbox().path(), open_env);
  EXPECT_EQ(opener.wait_exit(120s), 0) << opener.stderr_text();
  EXPECT_TRUE(wait_until([&] { return announced("via-xdg-open"); }, 60s)) << program.stderr_text();

  probe_process second(
      {VELMORA_PROGRAM,
       "magnet:?xt=urn:btih:2222222222222222222222222222222222222222&dn=via-launch"},
      sandbox().path(), program_env);
  EXPECT_EQ(second.wait_exit(120s), 0) << second.stderr_text();
  EXPECT_TRUE(wait_until([&] { return announced("via-launch"); }, 60s)) << program.stderr_text();

  ::kill(program.pid(), SIGTERM);
  EXPECT_TRUE(program.wait_line("Stopped.", 120s)) << program.stderr_text();
  EXPECT_EQ(program.wait_exit(120s), 0) << program.stderr_text();
}

TEST_F(ProgramTest, AFirstStartRegistersAndALaterOneRegistersNothing) {
  auto program_env = program_env_in(sandbox(), env());
  program_env["DISPLAY"] = "";
  program_env["WAYLAND_DISPLAY"] = "";
  auto const prefs_file = env().at("XDG_CONFIG_HOME") + "/velmora/defaults.json";
  {
    probe_process program({VELMORA_PROGRAM}, sandbox().path(), program_env);
    ASSERT_TRUE(program.wait_line("Web UI page: ", 120s)) << program.stderr_text();
    EXPECT_TRUE(auto_launcher::is_auto_start_enabled());
    EXPECT_TRUE(wait_until(
        [] { return default_handler::is_app_default_handler_torrent_and_magnet(); }, 60s));
    auto const prefs = nlohmann::json::parse(read_text(prefs_file));
    EXPECT_EQ(prefs.value("CurrentVersion", ""), std::string(version::full));
    EXPECT_EQ(prefs.value("AppRunningFirstTime", true), true);  // until the first orderly quit
    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.wait_exit(120s), 0) << program.stderr_text();
    EXPECT_EQ(nlohmann::json::parse(read_text(prefs_file)).value("AppRunningFirstTime", true),
              false);
  }
  // The user removed both entries meanwhile: a later start puts neither back.
  std::filesystem::remove(auto_launcher::entry_path());
  std::filesystem::remove(default_handler::entry_path());
  {
    probe_process program({VELMORA_PROGRAM}, sandbox().path(), program_env);
    ASSERT_TRUE(program.wait_line("Web UI page: ", 120s)) << program.stderr_text();
    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.wait_exit(120s), 0) << program.stderr_text();
  }
  EXPECT_FALSE(std::filesystem::exists(auto_launcher::entry_path()));
  EXPECT_FALSE(std::filesystem::exists(default_handler::entry_path()));
}

TEST_F(ProgramTest, ATermWhileAPickerWaitsAnswersNoPathAndExits) {
  probe_process xvfb({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"},
                     sandbox().path(), env());
  auto display = xvfb.wait_line("");
  ASSERT_TRUE(display) << xvfb.stderr_text();
  std::string const opened = sandbox().sub("opened.txt");
  auto const program_env = desktop_env(*display, opened);

  probe_process program({VELMORA_PROGRAM}, sandbox().path(), program_env);
  ASSERT_TRUE(wait_for_opener(opened, 120s)) << program.stderr_text();
  std::string page = read_text(opened);
  page =
      page.substr(std::string("file://").size(), page.find('\n') - std::string("file://").size());
  webui_api api(link_in_page(page));
  ASSERT_TRUE(api.has_token()) << page;

  auto reply = std::async(std::launch::async,
                          [&] { return api.call("action=show-fs-picker&type=file&ext=torrent"); });
  ASSERT_TRUE(program.wait_line("File picker shown", 60s)) << program.stderr_text();
  ::kill(program.pid(), SIGTERM);
  ASSERT_EQ(reply.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(reply.get().dump().find(".torrent"), std::string::npos);
  EXPECT_EQ(program.wait_exit(120s), 0) << program.stderr_text();
}

}  // namespace
}  // namespace velmora::test
