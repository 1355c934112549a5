// The shell's preferences, the autostart entry and the default handler, in
// the test's own HOME and XDG folders (the handler with the real xdg-mime).
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "app/shell/auto_launcher.hpp"
#include "app/shell/default_handler.hpp"
#include "app/shell/defaults_store.hpp"
#include "app/shell/desktop_entry.hpp"
#include "tests/support/probe_process.hpp"
#include "tests/shell/shell_env.hpp"

namespace velmora::test {
namespace {

using PreferencesTest = shell_env_test;

// Checks the stored preferences, the autostart entry and the default handler by calling them and
// then reading the files they leave in the fixture's folders. defaults_store keeps its keys in one
// JSON file that several processes may write, while auto_launcher and default_handler write
// desktop entries whose Exec line goes through the quoting functions tested here too. Tests often
// write a file by hand between two calls, which works because the answers come from the file as it
// is at that moment.
unsigned mode_of(std::filesystem::path const& p) {
  // Zeroed, so that a path that does not exist gives mode 0 and fails the comparison.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(PreferencesTest, AbsentKeysAnswerTheirDefaultsAndStoredOnesTheirValues) {
  auto store = defaults_store::shared();
  EXPECT_TRUE(store.is_app_running_first_time());
  // get tells an absent key from a stored one, while the named getters turn absence into a
  // default, here true for the first run.
  EXPECT_EQ(store.get("AppRunningFirstTime"), std::nullopt);
  EXPECT_EQ(store.current_version(), "");
  EXPECT_EQ(store.tutorial_version(), std::nullopt);
  EXPECT_FALSE(store.is_app_in_background());
  EXPECT_FALSE(store.is_oskel_app_migrated());

  // This is the call that stores false under AppRunningFirstTime, as the new reader finds below.
  store.update_settings_for_app_terminate();
  store.set_current_version("1.5.0.6261");
  store.set_is_app_in_background(true);
  store.set_tutorial_version("3");
  auto again = defaults_store::shared();  // a fresh reader sees the file
  EXPECT_FALSE(again.is_app_running_first_time());
  EXPECT_EQ(again.get("AppRunningFirstTime"), nlohmann::json(false));
  EXPECT_EQ(again.current_version(), "1.5.0.6261");
  EXPECT_TRUE(again.is_app_in_background());
  EXPECT_EQ(again.tutorial_version(), "3");
  EXPECT_EQ(mode_of(store.file()), 0600u);
  EXPECT_EQ(mode_of(store.file().parent_path()), 0700u);
}

TEST_F(PreferencesTest, ACorruptFileIsKeptAsBadAndTheStoreStartsEmpty) {
  auto store = defaults_store::shared();
  std::filesystem::create_directories(store.file().parent_path());
  // The closing bracket is missing, so the text is not even valid JSON.
  write_text(store.file(), R"(["not", "an object")");
  // Reading only falls back to the defaults; the bad file is moved aside by the first write, whose
  // message is captured below.
  EXPECT_TRUE(store.is_app_running_first_time());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(store.set("CurrentVersion", "2"));
  std::string const err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("kept as defaults.json.bad"), std::string::npos) << err;
  std::filesystem::path bad = store.file();
  // The += extends the file name, where / would have named an entry inside it.
  bad += ".bad";
  EXPECT_EQ(read_text(bad), R"(["not", "an object")");
  EXPECT_EQ(nlohmann::json::parse(read_text(store.file())),
            nlohmann::json({{"CurrentVersion", "2"}}));
}

TEST_F(PreferencesTest, TwoProcessesWritingAHundredKeysEachLoseNone) {
  std::vector<std::unique_ptr<probe_process>> writers;
  for (std::string prefix : {"a", "b"}) {
    auto env_map = env();
    env_map["VELMORA_PROBE_DEFAULTS_KEYS"] = prefix;
    // Both writers are started before either is waited for, so their writes can overlap.
    writers.push_back(std::make_unique<probe_process>(std::vector<std::string>{VELMORA_SHELL_PROBE},
                                                      sandbox().path(), env_map));
  }
  for (auto& w : writers) ASSERT_EQ(w->wait_exit(std::chrono::seconds(120)), 0) << w->stderr_text();
  auto const j = nlohmann::json::parse(read_text(defaults_store::shared().file()));
  // Two prefixes with 100 keys each. If one process wrote back a copy it had read before the
  // other's change, keys would be missing here.
  EXPECT_EQ(j.size(), 200u);
  for (int i = 0; i < 100; ++i) {
    // The key "a7" must hold 7; the fallback -1 equals no expected value, so a lost key fails.
    EXPECT_EQ(j.value("a" + std::to_string(i), -1), i);
    EXPECT_EQ(j.value("b" + std::to_string(i), -1), i);
  }
}

TEST_F(PreferencesTest, TheOlderClientsPropertyListTellsWhetherItWasMigrated) {
  auto const plist = defaults_store::config_home() / "com.kelvasse.Velmora.plist";
  auto store = defaults_store::shared();
  EXPECT_FALSE(store.is_oskel_app_migrated());
  // Here a line break and spaces stand between the key and its value, in the next text nothing
  // does; both forms must be understood.
  write_text(plist, "<plist><dict>\n<key>AppMigrated</key>\n  <true/>\n</dict></plist>\n");
  EXPECT_TRUE(store.is_oskel_app_migrated());
  write_text(plist, "<plist><dict><key>AppMigrated</key><false/></dict></plist>");
  EXPECT_FALSE(store.is_oskel_app_migrated());
}

TEST(DesktopEntry, ExecArgumentsRoundTripThroughTheQuoting) {
  // The paths hold characters that have a meaning inside an Exec line: spaces, quotes,
  // backslashes, dollar signs, backticks and percent signs.
  for (std::string path : {"/usr/bin/velmora", "/opt/My Apps/velmora", "/a/\"q\"/b",
                           "/a/back\\slash", "/a/$HOME/`x`", "/a/100%/v", "/ü/ß p"}) {
    auto exec = desktop_exec_argument(path);
    ASSERT_TRUE(exec) << path;
    // The appended %U must come back as an argument of its own, apart from any percent sign in the
    // path.
    EXPECT_EQ(desktop_exec_arguments(*exec + " %U"), (std::vector<std::string>{path, "%U"}))
        << *exec;
  }
  // A desktop entry holds one key per line, so a path with a line break is refused.
  EXPECT_EQ(desktop_exec_argument("/a\nb"), std::nullopt);
  EXPECT_EQ(*desktop_exec_argument("/opt/My Apps/v"), "\"/opt/My Apps/v\"");
  // One backslash becomes four: it is doubled for the quoted argument, and both are doubled again
  // for the entry's string value.
  EXPECT_EQ(*desktop_exec_argument("/a/back\\slash"), "\"/a/back\\\\\\\\slash\"");
}

TEST_F(PreferencesTest, AutostartOnTwiceLeavesOneEntryAndHiddenOrDisabledEntriesCountAsOff) {
  EXPECT_FALSE(auto_launcher::is_auto_start_enabled());
  ASSERT_TRUE(auto_launcher::ensure_auto_start(true));
  ASSERT_TRUE(auto_launcher::ensure_auto_start(true));
  auto const folder = auto_launcher::entry_path().parent_path();
  // Counts the files in the folder, so a second entry under another name would show.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
  EXPECT_TRUE(auto_launcher::is_auto_start_enabled());
  auto keys = desktop_entry_keys(read_text(auto_launcher::entry_path()));
  EXPECT_EQ(desktop_exec_arguments(keys["Exec"]),
            std::vector<std::string>{program_path().string()});

  for (std::string line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    // The file exists in both cases, so the answer has to come from its keys and not from its
    // presence.
    write_text(auto_launcher::entry_path(),
               "[Desktop Entry]\nType=Application\nExec=x\n" + line + "\n");
    EXPECT_FALSE(auto_launcher::is_auto_start_enabled()) << line;
  }
  // Turning on replaces such an entry with a working one.
  ASSERT_TRUE(auto_launcher::ensure_auto_start(true));
  EXPECT_TRUE(auto_launcher::is_auto_start_enabled());
  ASSERT_TRUE(auto_launcher::ensure_auto_start(false));
  // Turning autostart off deletes the entry instead of marking it hidden.
  EXPECT_FALSE(std::filesystem::exists(auto_launcher::entry_path()));
  EXPECT_FALSE(auto_launcher::is_auto_start_enabled());
}

TEST_F(PreferencesTest, BecomingTheHandlerMakesXdgMimeNameUsForBothTypes) {
  EXPECT_FALSE(default_handler::is_app_default_handler_torrent_and_magnet());
  ASSERT_TRUE(default_handler::set_default_app_for_torrent_extension_and_magnet());
  EXPECT_EQ(default_handler::handler_for_scheme("magnet"), "velmora.desktop");
  // The extension is asked for in capitals and must still find the handler.
  EXPECT_EQ(default_handler::handler_for_extension("TORRENT"), "velmora.desktop");
  EXPECT_TRUE(default_handler::is_app_default_handler_torrent_and_magnet());
  // Taking over magnet links must not claim other schemes as well.
  EXPECT_FALSE(default_handler::is_app_default_handler_for_scheme("http"));
  auto keys = desktop_entry_keys(read_text(default_handler::entry_path()));
  EXPECT_EQ(keys["MimeType"], "application/x-bittorrent;x-scheme-handler/magnet;");
  // Unlike the autostart entry, this one ends in %U, through which the desktop passes the files or
  // links to open.
  EXPECT_EQ(desktop_exec_arguments(keys["Exec"]),
            (std::vector<std::string>{program_path().string(), "%U"}));
}

TEST(DefaultHandler, AcceptsTorrentComponentsAndMagnetTextsInAnyCase) {
  struct row {
    char const* text;
    bool accepted;
  };
  // A path component must be the whole word, so "/x/torrent" passes and "/x/a.torrent" does not.
  // For a magnet text the first six letters are enough: "magnet" passes, "magne" is one short.
  for (auto const& r : std::vector<row>{{"magnet:?xt=urn:btih:ab", true},
                                        {"MaGnEt:?x", true},
                                        {"magnet", true},
                                        {"/x/torrent", true},
                                        {"/x/TORRENT", true},
                                        {"torrent", true},
                                        {"/x/a.torrent", false},
                                        {"magne", false},
                                        {"", false},
                                        {"http://h/a.torrent", false}}) {
    EXPECT_EQ(default_handler::can_accept_file(r.text), r.accepted) << r.text;
  }
}

}  // namespace
}  // namespace velmora::test
