// The folder-browsing actions end to end through the Linux platform: a test
// tree with hidden entries, links, odd names, sizes beyond 32 bits and an
// application bundle; the picker's arguments; the restart right.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "libtorrent-webui/src/auth/permissions.hpp"
#include "libtorrent-webui/src/browse/action_rights.hpp"
#include "libtorrent-webui/src/browse/browse_actions.hpp"
#include "libtorrent-webui/src/browse/browser.hpp"
#include "libtorrent-webui/src/create/action_args.hpp"
#include "tests/browse/browse_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// The file is created empty and closed first, because resize_file needs an existing file. Growing
// it then gives it the wanted size.
void sized_file(fs::path const& p, std::uintmax_t size) {
  fs::create_directories(p.parent_path());
  { std::ofstream(p, std::ios::binary); }
  fs::resize_file(p, size);  // sparse: no data is written
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the names.
std::vector<std::string> names_of(nlohmann::json const& list) {
  std::vector<std::string> out;
  for (auto const& e : list) out.push_back(e["name"]);
  return out;
}

// Builds a new tree for each test, so a test may add files without disturbing the others.
class browse_test : public ::testing::Test {
 protected:
  // Of these entries, four should be listed as folders (b, C, link_to_b and the accented one) and
  // three as files (a_file.txt, Z.txt and link_to_file). The rest are there to be left out. Tests
  // below rely on these counts, so a new visible entry changes their expected values.
  browse_test() {
    root_ = dir_.path() / "tree";
    fs::create_directories(root_ / "b");
    fs::create_directories(root_ / "C");
    fs::create_directories(root_ / "__MACOSX");
    fs::create_directories(root_ / ".hidden_dir");
    fs::create_directories(root_ / "\xc3\xa9t\xc3\xa9");  // "été"
    write_text(root_ / "a_file.txt", "0123456789");
    write_text(root_ / "Z.txt", "z");
    write_text(root_ / ".hidden_file", "h");
    write_text(root_ / "b" / "inner.txt", "inner");
    fs::create_directory_symlink(root_ / "b", root_ / "link_to_b");
    fs::create_symlink(root_ / "a_file.txt", root_ / "link_to_file");
    // The target is never created, so following this link finds nothing.
    fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  }

  // Runs an action the way a request would and returns its reply. The pointer type has four
  // parameters, so for folder_size_action it picks the overload without bounds; the test of the
  // bounds calls the other one directly.
  nlohmann::json call(
      void (*action)(nlohmann::json&, std::string_view, velmora::permissions_interface const*,
                     tasks_ptr),
      std::string const& args,
      velmora::permissions_interface const* perms = &velmora::full_permissions::instance()) {
    // Starts as an empty object, so an action that writes nothing returns one, which the restart
    // test checks.
    nlohmann::json reply = nlohmann::json::object();
    action(reply, args, perms, &tasks_);
    return reply;
  }

  // The path is escaped so that its characters cannot be read as part of the query's own syntax.
  std::string path_arg(fs::path const& p) const { return "&path=" + escape_arg(p.string()); }

  temp_dir dir_;
  fs::path root_;
  platform_tasks tasks_;
};

// Names are ordered by their lowered bytes. "C" therefore sorts as "c" between "b" and
// "link_to_b", and the accented name comes last because its first byte is 0xc3. Among the files
// "Z.txt" follows "link_to_file", where plain byte order would put it first.
TEST_F(browse_test, folder_contents_lists_folders_and_files_apart_in_name_order) {
  auto const reply =
      call(folder_contents_action, "action=foldercontents" + path_arg(root_) + "&files=1");
  // Only folders under "subfolders" (a link to a folder counts as one),
  // only regular files under "subfiles"; hidden names, __MACOSX and a
  // dangling link nowhere.
  EXPECT_EQ(names_of(reply["subfolders"]),
            (std::vector<std::string>{"b", "C", "link_to_b", "\xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(names_of(reply["subfiles"]),
            (std::vector<std::string>{"a_file.txt", "link_to_file", "Z.txt"}));
  // is_directory follows links, so link_to_b passes too. The rights must be JSON booleans; the
  // text "true" would not compare equal.
  for (auto const& e : reply["subfolders"]) {
    EXPECT_TRUE(fs::is_directory(std::string(e["path"]))) << e.dump();
    EXPECT_FALSE(e.contains("size"));
    EXPECT_EQ(e["read"], true);
    EXPECT_EQ(e["write"], true);
  }
  for (auto const& e : reply["subfiles"]) EXPECT_TRUE(fs::is_regular_file(std::string(e["path"])));
  // Index 0 is a_file.txt by the order checked above, and its ten digits give the size 10.
  EXPECT_EQ(reply["subfiles"][0]["size"], 10);
  EXPECT_EQ(reply["subfiles"][0]["path"], (root_ / "a_file.txt").string());
}

TEST_F(browse_test, folder_contents_flags_choose_the_lists) {
  // Folders are listed by default and files are not; an empty value keeps that default. "1", "t",
  // "TRUE" and "True" switch a list on, while "0", "false" and also "yes" switch it off.
  struct row {
    std::string flags;
    bool folders, files;
  };
  for (auto const& r : std::vector<row>{{"", true, false},
                                        {"&folders=&files=", true, false},
                                        {"&folders=yes", false, false},
                                        {"&files=TRUE", true, true},
                                        {"&folders=0&files=1", false, true},
                                        {"&folders=True&files=t", true, true},
                                        {"&files=false", true, false}}) {
    SCOPED_TRACE(r.flags);
    auto const reply =
        call(folder_contents_action, "action=foldercontents" + path_arg(root_) + r.flags);
    // A list that was not asked for is absent from the reply, not present and empty. The meta part
    // comes in every row, even in "&folders=yes", where both lists are missing.
    EXPECT_EQ(reply.contains("subfolders"), r.folders);
    EXPECT_EQ(reply.contains("subfiles"), r.files);
    EXPECT_TRUE(reply.contains("meta"));
  }
}

TEST_F(browse_test, meta_describes_the_path_and_a_file_path_lists_its_folder) {
  auto reply = call(folder_contents_action, "action=foldercontents" + path_arg(root_));
  // This is a copy, so it has to be taken again after the next call replaces the reply.
  auto meta = reply["meta"];
  EXPECT_EQ(meta["parent"], root_.parent_path().string());
  EXPECT_EQ(meta["is_file"], false);
  EXPECT_EQ(meta["top"], false);
  EXPECT_EQ(meta["read"], true);
  EXPECT_EQ(meta["item_path"], root_.string());
  EXPECT_EQ(meta["item_name"], "tree");
  // The volume holding the tree is one of the mounted volumes.
  ASSERT_TRUE(meta["drive"].is_object());
  EXPECT_TRUE(meta["drive"].contains("root")) << meta.dump();

  fs::path const file = root_ / "b" / "inner.txt";
  // Here the path is a file. The listing is that of the folder holding it, "b", while the meta
  // part still names the file itself.
  reply =
      call(folder_contents_action, "action=foldercontents" + path_arg(file) + "&folders=0&files=1");
  meta = reply["meta"];
  EXPECT_EQ(meta["is_file"], true);
  EXPECT_EQ(meta["item_path"], file.string());
  EXPECT_EQ(meta["item_name"], "inner.txt");
  EXPECT_EQ(names_of(reply["subfiles"]), (std::vector<std::string>{"inner.txt"}));

  // A path that does not exist lists its parent and counts as a file.
  reply = call(folder_contents_action, "action=foldercontents" + path_arg(root_ / "missing"));
  EXPECT_EQ(reply["meta"]["is_file"], true);
  // The four visible folders of the tree, which shows that the parent was listed.
  EXPECT_EQ(reply["subfolders"].size(), 4u);
}

TEST_F(browse_test, root_is_top_of_its_volume) {
  // %2F is an escaped "/", which must be decoded before the path is used.
  auto const reply = call(folder_contents_action, "action=foldercontents&path=%2F");
  EXPECT_EQ(reply["meta"]["top"], true);
  EXPECT_EQ(reply["meta"]["drive"]["root"], "/");
  EXPECT_FALSE(reply["subfolders"].empty());
}

// The switch to a float comes at 4294967295, which is 2^32 - 1: one byte less is still an unsigned
// integer. The three names sort as huge, just_below and limit, which fixes the indexes used below.
TEST_F(browse_test, sizes_from_four_gibibytes_are_floats) {
  fs::path const big = dir_.path() / "big";
  sized_file(big / "huge.bin", 5000000000ULL);
  sized_file(big / "just_below.bin", 4294967294ULL);
  sized_file(big / "limit.bin", 4294967295ULL);
  auto const reply =
      call(folder_contents_action, "action=foldercontents" + path_arg(big) + "&files=1");
  auto const& files = reply["subfiles"];
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0]["name"], "huge.bin");
  EXPECT_TRUE(files[0]["size"].is_number_float());
  EXPECT_EQ(files[0]["size"].get<double>(), 5000000000.0);
  EXPECT_TRUE(files[1]["size"].is_number_unsigned());
  EXPECT_EQ(files[1]["size"].get<std::uint64_t>(), 4294967294ULL);
  EXPECT_TRUE(files[2]["size"].is_number_float());

  auto const size = call(folder_size_action, "action=folder-size" + path_arg(big));
  // The total of a folder stays an unsigned integer even far above that limit: the three files add
  // up to 13589934589.
  EXPECT_TRUE(size["size"].is_number_unsigned());
  EXPECT_EQ(size["size"].get<std::uint64_t>(), 5000000000ULL + 4294967294ULL + 4294967295ULL);
  EXPECT_EQ(size["file_count"], 3);
}

// Everything below one top folder is either counted fully, counted by size only, or skipped, so
// the two numbers in the reply tell the cases apart.
TEST_F(browse_test, folder_size_counts_bundles_by_size_only_and_skips_hidden_and_links) {
  fs::path const top = dir_.path() / "sizes";
  std::uint64_t expected = 0;
  // Odd numbers go into Contents and even ones a level deeper into MacOS. File i holds i bytes, so
  // the bundle adds 1 + 2 + ... + 10 = 55 and a file missed at either level changes the sum.
  for (int i = 1; i <= 10; ++i) {
    fs::path const p =
        top / "Tool.app" / (i % 2 ? "Contents" : "Contents/MacOS") / ("f" + std::to_string(i));
    write_text(p, std::string(static_cast<std::size_t>(i), 'x'));
    expected += static_cast<std::uint64_t>(i);
  }
  write_text(top / "one.bin", std::string(100, 'a'));
  write_text(top / "deep" / "two.bin", std::string(1000, 'b'));
  expected += 1100;
  // The hidden files are 5000 bytes each, larger than everything else together, so counting one of
  // them could not go unnoticed.
  write_text(top / ".hidden", std::string(5000, 'h'));
  write_text(top / ".hid" / "x", std::string(5000, 'h'));
  fs::create_symlink(top / "one.bin", top / "link.bin");
  fs::create_directory_symlink(top / "deep", top / "link_dir");

  auto reply = call(folder_size_action, "action=folder-size" + path_arg(top));
  // Just one.bin and two.bin count as files. The size is 55 + 1100 = 1155, so the bundle's ten
  // files add their bytes but not their number.
  EXPECT_EQ(reply["file_count"], 2);
  EXPECT_EQ(reply["size"], expected);

  // A path to a single file is accepted and measured as that file alone.
  reply = call(folder_size_action, "action=folder-size" + path_arg(top / "one.bin"));
  EXPECT_EQ(reply["file_count"], 1);
  EXPECT_EQ(reply["size"], 100);

  // A missing path is no error: both numbers are 0, and the size keeps its unsigned type. Leaving
  // the argument out altogether gives a message instead.
  reply = call(folder_size_action, "action=folder-size" + path_arg(top / "missing"));
  EXPECT_EQ(reply["file_count"], 0);
  EXPECT_EQ(reply["size"], 0);
  EXPECT_TRUE(reply["size"].is_number_unsigned());

  EXPECT_EQ(call(folder_size_action, "action=folder-size")["message"], "Missing path");
}

TEST_F(browse_test, folder_size_walk_ends_at_its_bounds_with_what_it_counted) {
  // 40 files of 10 bytes in 4 folders: 44 entries in all.
  fs::path const top = dir_.path() / "many";
  for (int d = 0; d < 4; ++d)
    for (int f = 0; f < 10; ++f)
      write_text(top / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), "0123456789");
  // The last row's lambda holds a reference to this counter, so it is declared before the rows and
  // set back to 0 for each of them.
  int stop_asks = 0;
  struct row {
    char const* what;
    folder_size_bounds bounds;
    bool complete;
  };
  // Folders use up the entry bound as well: 4 folders and 40 files fit exactly into 44, and 43
  // cuts the walk short. The other rows have room for all entries and end by time or by the stop
  // question.
  row const rows[] = {
      {"roomy bounds",
       {.max_entries = 44, .max_time = std::chrono::hours(1), .stopping = {}},
       true},
      {"one entry short",
       {.max_entries = 43, .max_time = std::chrono::hours(1), .stopping = {}},
       false},
      {"no time",
       {.max_entries = 1000, .max_time = std::chrono::milliseconds(0), .stopping = {}},
       false},
      {"stopping midway",
       {.max_entries = 1000,
        .max_time = std::chrono::hours(1),
        .stopping = [&stop_asks] { return ++stop_asks > 20; }},
       false},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.what);
    stop_asks = 0;
    nlohmann::json reply = nlohmann::json::object();
    folder_size_action(reply, "action=folder-size" + path_arg(top),
                       &velmora::full_permissions::instance(), &tasks_, r.bounds);
    std::int64_t const files = reply["file_count"];
    // Each file has 10 bytes, so this holds for a partial walk too: count and size must always
    // describe the same files.
    EXPECT_EQ(reply["size"], files * 10);
    // "complete" appears in the reply only to say false; a finished walk leaves it out.
    if (r.complete) {
      EXPECT_EQ(files, 40);
      EXPECT_FALSE(reply.contains("complete"));
    } else {
      EXPECT_LT(files, 40);
      EXPECT_EQ(reply["complete"], false);
    }
  }
  // The lambda first says stop at the 21st question, since 21 > 20. The counter is cleared for
  // each row, so this check needs the stopping row to stay last.
  EXPECT_EQ(stop_asks, 21);  // asked at each entry, and not after it said stop
}

// Existence follows links: the link to "b" exists, the dangling one does not. No path at all also
// gives 0.
TEST_F(browse_test, verify_path_reports_existence) {
  struct row {
    std::string args;
    int exists;
  };
  for (auto const& r : std::vector<row>{{"action=verify-path", 0},
                                        {"action=verify-path" + path_arg(root_), 1},
                                        {"action=verify-path" + path_arg(root_ / "a_file.txt"), 1},
                                        {"action=verify-path" + path_arg(root_ / "link_to_b"), 1},
                                        {"action=verify-path" + path_arg(root_ / "dangling"), 0},
                                        {"action=verify-path" + path_arg(root_ / "missing"), 0}}) {
    auto const reply = call(verify_path_action, r.args);
    EXPECT_EQ(reply["exists"], r.exists) << r.args;
    // The answer must be the number 0 or 1, as a JSON boolean would fail here.
    EXPECT_TRUE(reply["exists"].is_number_integer());
  }
}

TEST_F(browse_test, available_drives_are_the_sorted_volumes) {
  auto const reply = call(available_drives_action, "action=available_drives");
  ASSERT_TRUE(reply["drives"].is_array());
  ASSERT_FALSE(reply["drives"].empty());
  // The volumes are read a second time, after the action, and compared by index. The test
  // therefore needs the mounts to stay the same between the two reads.
  auto const volumes = list_volumes();
  ASSERT_EQ(reply["drives"].size(), volumes.size());
  bool root_seen = false;
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    EXPECT_EQ(reply["drives"][i]["name"], volumes[i].at("name"));
    EXPECT_TRUE(reply["drives"][i]["root"].is_string());
    if (volumes[i].at("root") == "/") root_seen = true;
    if (i > 0) {
      // Asks that no name sorts before the one ahead of it, which still allows two volumes with
      // equal names.
      EXPECT_FALSE(browser_name_less(volumes[i].at("name"), volumes[i - 1].at("name")));
    }
  }
  EXPECT_TRUE(root_seen);
}

TEST_F(browse_test, picker_arguments_become_the_descriptor) {
  tasks_.picked = "/chosen/file.torrent";
  struct row {
    std::string args;
    int type;
    bool torrent_filter;
  };
  // The types are 0 for file, 1 for folder and 2 for save, with file as the default. Argument
  // names match in any letter case, as TYPE shows, and escapes are decoded, so %73ave is "save".
  // Only "torrent" sets a filter; "all" leaves the list empty.
  for (auto const& r :
       std::vector<row>{{"action=show-fs-picker", 0, false},
                        {"action=show-fs-picker&type=", 0, false},
                        {"action=show-fs-picker&type=file&ext=torrent", 0, true},
                        {"action=show-fs-picker&TYPE=folder", 1, false},
                        {"action=show-fs-picker&type=save&ext=all", 2, false},
                        {"action=show-fs-picker&type=%73ave&ext=torren%74", 2, true},
                        // Longer than the reader's 15 characters: absent.
                        {"action=show-fs-picker&type=folderfolderfolder", 0, false}}) {
    SCOPED_TRACE(r.args);
    auto const reply = call(show_fs_picker_action, r.args);
    EXPECT_EQ(reply["path"], "/chosen/file.torrent");
    // Taken after the call has returned and released at the end of the turn, so it is not held
    // while the next call records its picker.
    std::lock_guard lock(tasks_.mutex);
    ASSERT_FALSE(tasks_.pickers.empty());
    EXPECT_EQ(tasks_.pickers.back().type, r.type);
    if (r.torrent_filter) {
      ASSERT_EQ(tasks_.pickers.back().file_types.size(), 1u);
      EXPECT_EQ(tasks_.pickers.back().file_types[0].first, "Torrent");
      EXPECT_EQ(tasks_.pickers.back().file_types[0].second, "torrent");
    } else {
      EXPECT_TRUE(tasks_.pickers.back().file_types.empty());
    }
  }
  // Remembers how often the picker was asked. Unlike the argument's name, its value is
  // case-sensitive, so "Folder" is refused, and the unchanged count shows that it was refused
  // before the picker was reached.
  std::size_t const asked = tasks_.pickers.size();
  EXPECT_EQ(call(show_fs_picker_action, "action=show-fs-picker&type=Folder")["message"],
            "invalid picker type");
  EXPECT_EQ(tasks_.pickers.size(), asked);

  // An empty path stands for a picker closed without a choice and is passed on as it is.
  tasks_.picked.clear();
  EXPECT_EQ(call(show_fs_picker_action, "action=show-fs-picker")["path"], "");
  nlohmann::json reply = nlohmann::json::object();
  // Without a platform object there is nothing to ask, and the reply still has a path, an empty
  // one.
  show_fs_picker_action(reply, "action=show-fs-picker", nullptr, nullptr);
  EXPECT_EQ(reply["path"], "");
}

// The reply is empty whether the restart was allowed or not, so the counter is what tells the two
// apart.
TEST_F(browse_test, restart_needs_the_settings_right) {
  EXPECT_TRUE(
      call(restart_action, "action=restart", &velmora::read_only_permissions::instance()).empty());
  EXPECT_EQ(tasks_.restarts.load(), 0);
  EXPECT_TRUE(
      call(restart_action, "action=restart", &velmora::full_permissions::instance()).empty());
  EXPECT_EQ(tasks_.restarts.load(), 1);
  EXPECT_FALSE(may_reregister(&velmora::read_only_permissions::instance()));
  EXPECT_TRUE(may_reregister(&velmora::localapi_permissions::instance()));
  // Null permissions count as having no rights.
  EXPECT_FALSE(may_restart(nullptr));
}

// The function is a strict "less": names that differ only in the case of ASCII letters are not
// less in either direction, and a name sorts before a longer one that begins with it.
TEST(browse_order, names_compare_by_lowered_bytes) {
  EXPECT_TRUE(browser_name_less("b", "C"));
  EXPECT_FALSE(browser_name_less("C", "b"));
  EXPECT_TRUE(browser_name_less("ab", "abc"));
  EXPECT_FALSE(browser_name_less("ABC", "abc"));
  EXPECT_FALSE(browser_name_less("abc", "ABC"));
  // Bytes above 0x7f are compared as they are (unsigned), after "z".
  EXPECT_TRUE(browser_name_less("z", "\xc3\xa9"));
  EXPECT_TRUE(browser_name_less("\xc3\x89", "\xc3\xa9"));  // "É" is not lowered
  // "_" is 0x5f and "a" is 0x61. In the next check "Z" counts as "z", 0x7a, and so follows "_",
  // though its own byte 0x5a would put it before.
  EXPECT_TRUE(browser_name_less("_", "a"));
  EXPECT_TRUE(browser_name_less("Z", "_") == false);
}

TEST(browse_volumes, the_longest_mount_point_above_a_path_is_its_volume) {
  // The mount points lie inside one another, so several of them can match a path and the longest
  // has to win.
  std::vector<browser_record> const volumes = {
      {{"name", "Computer"}, {"path", "/root"}, {"root", "/"}},
      {{"name", "Backup"}, {"path", "/mnt/backup"}, {"root", "/mnt/backup"}},
      {{"name", "Inner"}, {"path", "/mnt/backup/inner"}, {"root", "/mnt/backup/inner"}},
  };
  struct row {
    std::string path, root;
  };
  // A mount point matches only at a whole path part, so "/mnt/backupx" belongs to "/" and not to
  // "/mnt/backup". A relative path lies under no mount point and gives an empty root.
  for (auto const& r : std::vector<row>{{"/mnt/backup/x/y", "/mnt/backup"},
                                        {"/mnt/backup", "/mnt/backup"},
                                        {"/mnt/backup/", "/mnt/backup"},
                                        {"/mnt/backupx", "/"},
                                        {"/mnt/backup/inner/z", "/mnt/backup/inner"},
                                        {"/home", "/"},
                                        {"/", "/"},
                                        {"relative/path", ""}}) {
    EXPECT_EQ(volume_root_in(r.path, '/', volumes), r.root) << r.path;
  }

  // With both lists switched off, the three leading records remain: the parent, the volume, and
  // the facts about the path itself. The values are still text here, hence "true" in quotes.
  auto meta = list_directory_with("/mnt/backup", false, false, volumes);
  ASSERT_EQ(meta.size(), 3u);
  EXPECT_EQ(meta[0].at("path"), "/mnt");
  EXPECT_EQ(meta[1].at("name"), "Backup");
  EXPECT_EQ(meta[2].at("top"), "true");
  // With a slash at the end the volume is still found, but the path no longer equals the mount
  // point exactly, so "top" is false.
  meta = list_directory_with("/mnt/backup/", false, false, volumes);
  EXPECT_EQ(meta[1].at("name"), "Backup");
  EXPECT_EQ(meta[2].at("top"), "false");
  meta = list_directory_with("/home", false, false, volumes);
  EXPECT_EQ(meta[1].at("name"), "Computer");
  EXPECT_EQ(meta[2].at("top"), "false");
  meta = list_directory_with("relative", false, false, volumes);
  // No volume contains the path, yet its record stays in place, empty, so the facts keep index 2.
  EXPECT_TRUE(meta[1].empty());
  EXPECT_EQ(meta[2].at("top"), "false");
}

TEST(browse_records, listing_records_convert_to_json) {
  auto const j =
      listing_record_json({{"name", "n"}, {"path", "/p/n"}, {"read", "true"}, {"write", "false"}});
  // Compares the whole object, so no "size" may appear when the record has none.
  EXPECT_EQ(j, (nlohmann::json{{"name", "n"}, {"path", "/p/n"}, {"read", true}, {"write", false}}));
  // The size arrives as text and becomes a number, with the same switch to a float at 4294967295
  // as in the listing of real files.
  EXPECT_TRUE(listing_record_json({{"size", "4294967294"}})["size"].is_number_unsigned());
  EXPECT_TRUE(listing_record_json({{"size", "4294967295"}})["size"].is_number_float());
}

}  // namespace
}  // namespace velmora::test
