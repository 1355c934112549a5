// The core across restarts: a truncated finished file, and a process killed
// in the middle of a download.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "core/engine/add_tags.hpp"
#include "core/paths/paths.hpp"
#include "core/resume/missing_files_aborter.hpp"

#include <libtorrent/error_code.hpp>
#include <libtorrent/hasher.hpp>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include "tests/support/core_harness.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/torrent_factory.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {
namespace {

// The pieces of a single-file torrent whose data on disk hashes right.
std::vector<int> pieces_on_disk(made_torrent const& t, std::filesystem::path const& file) {
  std::vector<int> out;
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buf;
  for (auto const i : t.ti->piece_range()) {
    buf.resize(static_cast<std::size_t>(t.ti->piece_size(i)));
    in.seekg(static_cast<std::streamoff>(static_cast<int>(i)) * t.ti->piece_length());
    if (!in.read(buf.data(), static_cast<std::streamsize>(buf.size()))) break;
    if (lt::hasher(buf).final() == t.ti->hash_for_piece(i)) out.push_back(static_cast<int>(i));
  }
  return out;
}

class restart_test : public sandbox_test {
 protected:
  core_harness h;

  lt::torrent_handle add(made_torrent const& t) {
    auto p = t.params_in(downloads_folder_path());
    p.userdata = make_client_data(tag_normal_add);
    return h.core().engine().add_torrent(std::move(p));
  }
  lt::torrent_handle only_torrent() {
    auto list = h.core().engine().get_torrents();
    return list.empty() ? lt::torrent_handle{} : list.front();
  }
};

TEST_F(restart_test, truncated_file_pauses_the_torrent_instead_of_downloading_again) {
  temp_dir seed_dir;
  torrent_spec spec;
  spec.files = {{"a.bin", 100000}, {"b.bin", 50000}};
  auto t = make_torrent(seed_dir.path(), spec);
  {
    seeder s;
    s.add(t);
    h.create();
    auto th = add(t);
    s.connect(th);
    ASSERT_TRUE(h.pump_until([&] { return th.status().is_seeding; }, std::chrono::seconds(30)));
    h.destroy();
  }
  auto victim = std::filesystem::path(downloads_folder_path()) / t.spec.name / "a.bin";
  ASSERT_TRUE(std::filesystem::exists(victim));
  std::filesystem::resize_file(victim, 1000);

  h.create();
  ASSERT_TRUE(h.pump_until([&] {
    auto th = only_torrent();
    if (!th.is_valid()) return false;
    auto st = th.status();
    return (st.flags & lt::torrent_flags::paused) && !(st.flags & lt::torrent_flags::auto_managed);
  }));
  h.pump_until([] { return false; }, std::chrono::milliseconds(500));
  auto st = only_torrent().status();
  EXPECT_EQ(st.total_payload_download, 0);
  EXPECT_EQ(std::filesystem::file_size(victim), 1000u);  // nothing written to it
  auto reason = h.core().resume().aborter()->stop_reason(only_torrent());
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(*reason, lt::errors::mismatching_file_size);
}

// A child process runs the core and is killed with SIGKILL while it
// downloads; the next start finds the torrent again.
TEST_F(restart_test, kill_during_download_loses_no_torrent) {
  temp_dir seed_dir;
  torrent_spec spec;
  spec.files = {{"", 4 * 1024 * 1024}};
  spec.piece_size = 64 * 1024;
  auto t = make_torrent(seed_dir.path(), spec);
  seeder s;
  s.add(t);
  s.limit_upload(256 * 1024);
  int const seed_port = s.port();

  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: only async-signal-safe exits from here on failure.
    try {
      core_harness child;
      child.create();
      auto p = t.params_in(downloads_folder_path());
      p.userdata = make_client_data(tag_normal_add);
      auto th = child.core().engine().add_torrent(std::move(p));
      th.connect_peer({lt::make_address("127.0.0.1"), static_cast<std::uint16_t>(seed_port)});
      child.pump_until([] { return false; }, std::chrono::seconds(60));
    } catch (...) {
    }
    ::_exit(0);
  }
  // Kill it once some whole pieces are on disk (or after a bound).
  auto part = std::filesystem::path(downloads_folder_path()) / t.spec.name;
  wait_until([&] { return pieces_on_disk(t, part).size() >= 2; }, std::chrono::seconds(30));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);

  // What the killed run wrote stays: the next start verifies the files that
  // changed after the last save instead of downloading them again.
  auto const written = pieces_on_disk(t, part);
  ASSERT_FALSE(written.empty());
  h.create();
  EXPECT_TRUE(h.core().resume().last_run_unclean());
  ASSERT_TRUE(h.pump_until([&] { return only_torrent().is_valid(); }));
  auto th = only_torrent();
  ASSERT_TRUE(h.pump_until(
      [&] {
        auto const st = th.status();
        return st.state != lt::torrent_status::checking_files &&
               st.state != lt::torrent_status::checking_resume_data;
      },
      std::chrono::seconds(30)));
  auto const st = th.status();
  for (int i : written) EXPECT_TRUE(st.pieces.get_bit(lt::piece_index_t(i))) << "piece " << i;
  s.connect(th);
  EXPECT_TRUE(h.pump_until([&] { return th.status().is_seeding; }, std::chrono::seconds(60)));
}

TEST_F(restart_test, orderly_stop_removes_the_run_marker) {
  auto const marker = data_file_path("resume.dat.running");
  h.create();
  EXPECT_FALSE(h.core().resume().last_run_unclean());
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  h.destroy();
  EXPECT_FALSE(std::filesystem::exists(marker));
  h.create();
  EXPECT_FALSE(h.core().resume().last_run_unclean());
  h.destroy();
}

}  // namespace
}  // namespace velmora::test
