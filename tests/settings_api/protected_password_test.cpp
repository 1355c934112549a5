// The remote-access password in the settings store: kept in a 0600 file of
// its own, never in "settings.dat", and moved out of an older
// "settings.dat" that still holds it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>

#include "core/base/atomic_file.hpp"
#include "core/settings/save_settings.hpp"
#include "tests/support/loopback_session.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

std::string contents(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(protected_password, set_read_saved_apart_and_moved_out_of_old_files) {
  temp_dir dir;
  auto ses = make_loopback_session();
  fs::path const file = dir.path() / "settings.dat";

  // An older file with the password among the program settings.
  lt::entry old = lt::entry::dictionary_type();
  old["webui.vlconnect_password"] = "old-secret";
  old["language"] = "de";
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), old);
  ASSERT_FALSE(write_file_atomically(file.string(), buf));

  velmora::save_settings store(*ses, file.string());
  std::error_code ec;
  store.load(ec);
  EXPECT_EQ(store.get_str("language", ""), "de");
  EXPECT_EQ(store.get_str("webui.vlconnect_password", "none"), "old-secret");
  fs::path const secret = store.secret_path();
  EXPECT_EQ(secret.parent_path(), dir.path());
  struct stat st {};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<std::string> seen;
  store.set_str_callback(
      [&](std::string const& name, std::string const&) { seen.push_back(name); });
  store.set_str("webui.vlconnect_password", "new-secret");
  store.save(ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(store.get_str("webui.vlconnect_password", ""), "new-secret");
  EXPECT_EQ(contents(secret), "new-secret");
  std::string const saved = contents(file);
  EXPECT_EQ(saved.find("secret"), std::string::npos);
  EXPECT_EQ(saved.find("vlconnect_password"), std::string::npos);
  EXPECT_EQ(seen, std::vector<std::string>{"webui.vlconnect_password"});

  // set_many keeps it apart too; with nothing stored the default answers.
  velmora::setting_value const values[] = {{"webui.vlconnect_password", std::string("batch")},
                                           {"language", std::string("fr")}};
  store.set_many(values);
  EXPECT_EQ(contents(secret), "batch");
  EXPECT_EQ(store.get_str("language", ""), "fr");
  fs::remove(secret);
  EXPECT_EQ(store.get_str("webui.vlconnect_password", "dflt"), "dflt");
}

}  // namespace
}  // namespace velmora::test
