// The text builders of the detail panes and the folder opener's command.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "libtorrent-webui/src/details/detail_texts.hpp"
#include "libtorrent-webui/src/details/folder_opener.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using pi = lt::peer_info;

TEST(peer_flags_text, letters_in_order) {
  struct row {
    lt::peer_flags_t flags;
    lt::peer_source_flags_t source;
    char const* text;
  };
  row const rows[] = {
      // Interested both ways, unchoked both ways, outgoing, from PEX, RC4.
      {pi::remote_interested | pi::interesting | pi::local_connection | pi::rc4_encrypted, pi::pex,
       "UD XE"},
      {pi::remote_interested | pi::choked | pi::interesting | pi::remote_choked |
           pi::local_connection,
       {},
       "ud "},
      // Nobody interested, nobody choking: "?" and "K".
      {pi::local_connection, {}, "?K "},
      // Choked and choking but not interested: nothing for either.
      {pi::choked | pi::remote_choked | pi::local_connection, {}, " "},
      {pi::choked | pi::remote_choked | pi::optimistic_unchoke | pi::snubbed, {}, "OS I"},
      {pi::choked | pi::remote_choked, pi::dht | pi::pex | pi::lsd, " IHXL"},
      {pi::choked | pi::remote_choked | pi::local_connection | pi::rc4_encrypted |
           pi::plaintext_encrypted,
       {},
       " E"},
      {pi::choked | pi::remote_choked | pi::local_connection | pi::plaintext_encrypted |
           pi::on_parole | pi::utp_socket,
       {},
       " eFP"},
  };
  for (auto const& r : rows) {
    lt::peer_info p;
    p.flags = r.flags;
    p.source = r.source;
    EXPECT_EQ(peer_flags_text(p), r.text) << r.text;
  }
}

TEST(detail_numbers, endpoints_priorities_and_file_indexes) {
  EXPECT_EQ(endpoint_text({lt::make_address("127.0.0.1"), 6881}), "127.0.0.1:6881");
  EXPECT_EQ(endpoint_text({lt::make_address("::1"), 80}), "[::1]:80");
  EXPECT_EQ(endpoint_text({lt::make_address("fe80::1:2"), 65535}), "[fe80::1:2]:65535");

  int const shown[] = {0, 1, 1, 1, 2, 2, 3, 3};
  for (int p = 0; p < 8; ++p)
    EXPECT_EQ(web_priority(lt::download_priority_t(static_cast<std::uint8_t>(p))), shown[p]) << p;
  EXPECT_EQ(engine_priority(3), lt::download_priority_t(6));
  EXPECT_EQ(engine_priority(0), lt::download_priority_t(0));
  EXPECT_EQ(engine_priority(129), lt::download_priority_t(2));  // both in 8 bits
  EXPECT_EQ(web_priority(engine_priority(3)), 3);

  struct row {
    char const* args;
    std::vector<std::int64_t> indexes;
  };
  row const rows[] = {
      {"action=setprio&p=1&f=0&f=2x&f=5", {0, 5}},
      {"&f=&f", {0}},
      {"&f=", {0}},
      {"&f=-1&f=+2&f=3", {-1, 2, 3}},
      {"f=1&f=2", {2}},
      {"&f=1 &f=7", {7}},
      {"&file=3", {}},
  };
  for (auto const& r : rows) EXPECT_EQ(file_index_args(r.args), r.indexes) << r.args;
}

TEST(folder_opener, one_file_uri_argument_for_an_absolute_directory) {
  test::temp_dir dir;
  struct row {
    std::string name;
    std::string encoded;
  };
  row const rows[] = {
      {"plain", "plain"},
      {"-rf \"x\"; rm y", "-rf%20%22x%22%3b%20rm%20y"},
      {"caf\xc3\xa9 $(id)", "caf%c3%a9%20%24(id)"},
  };
  for (auto const& r : rows) {
    fs::create_directories(dir.path() / r.name);
    auto const cmd = open_folder_command((dir.path() / r.name).string());
    ASSERT_TRUE(cmd) << r.name;
    ASSERT_EQ(cmd->size(), 2u);
    EXPECT_EQ((*cmd)[0], "xdg-open");
    EXPECT_EQ((*cmd)[1], "file://" + dir.path().string() + "/" + r.encoded) << r.name;
  }
  // A relative folder is made absolute; files and missing folders are not
  // opened.
  auto const here = open_folder_command(".");
  ASSERT_TRUE(here);
  EXPECT_EQ((*here)[1].rfind("file:///", 0), 0u);
  std::ofstream(dir.path() / "file.txt") << "x";
  EXPECT_FALSE(open_folder_command((dir.path() / "file.txt").string()));
  EXPECT_FALSE(open_folder_command((dir.path() / "missing").string()));
  EXPECT_FALSE(open_folder_command(""));
}

TEST(folder_opener, spawns_without_a_shell) {
  test::temp_dir dir;
  auto const marker = dir.path() / "made by touch";
  // Passed as one argument: a shell would have split it.
  EXPECT_TRUE(spawn_program({"touch", marker.string()}));
  for (int i = 0; i < 500 && !fs::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_FALSE(spawn_program({"velmora-no-such-program-x"}));
  EXPECT_FALSE(spawn_program({}));
}

// The program blocks and ignores signals for its own threads; the opener
// starts clean: nothing blocked, nothing ignored.
TEST(folder_opener, the_opener_starts_with_default_signals) {
  test::temp_dir dir;
  auto const copy = dir.path() / "status";
  sigset_t usr1, before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
  auto const old_usr2 = std::signal(SIGUSR2, SIG_IGN);
  // cp reads its own status: the child's signal state.
  bool const spawned = spawn_program({"cp", "/proc/self/status", copy.string()});
  std::signal(SIGUSR2, old_usr2);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(spawned);

  auto field = [&](std::string const& name) {
    std::ifstream in(copy);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
    return std::string();
  };
  // cp writes the copy in one go; wait for its last line.
  test::wait_until([&] { return !field("nonvoluntary_ctxt_switches").empty(); });
  // The standard signals 1 to 31 (the C library keeps two real-time ones
  // of its own, which its spawn leaves as they are).
  auto standard = [](std::string const& mask) {
    return std::stoull(mask, nullptr, 16) & 0x7fffffffull;
  };
  auto const blocked = field("SigBlk"), ignored = field("SigIgn");
  ASSERT_FALSE(blocked.empty());
  ASSERT_FALSE(ignored.empty());
  EXPECT_EQ(standard(blocked), 0u) << blocked;
  EXPECT_EQ(standard(ignored), 0u) << ignored;
}

}  // namespace
}  // namespace velmora
