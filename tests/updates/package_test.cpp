// Unpacking and checking packages: the confined extractor refuses a whole
// archive at the first entry that could escape or lie, and the signed
// manifest accepts only the exact tree a trusted key signed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "telemetry/update/signed_manifest.hpp"
#include "telemetry/update/zip_extract.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_packages.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// Builds zip archives byte by byte and signs small folder trees, both in temporary directories,
// then runs zip_extract and manifest_verifier over them. The archive tests reuse one archive path
// and one output folder for row after row, so a refused archive has to leave that folder empty or
// the next count goes wrong. The manifest tests sign a tree with one key, disturb it, and read
// is_signed, valid and identity together. Rows are plain tables, and SCOPED_TRACE names the row
// behind a failure.
std::size_t entries_in(fs::path const& folder) {
  std::size_t n = 0;
  // A default-constructed iterator marks the end. Folders count as well as files, so an empty
  // folder left behind fails a check for 0 too.
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it)
    ++n;
  return n;
}

class package_test : public ::testing::Test {
 protected:
  // Has to come first: archive and out are computed from it, and members are initialised in the
  // order they are declared.
  temp_dir dir;
  std::string archive = dir.sub("a.zip");
  std::string out = dir.sub("out", true);
};

TEST_F(package_test, a_good_archive_unpacks_with_private_modes) {
  // The modes are octal Unix modes: 040755 is a folder, 0100644 a regular file, 0 says nothing.
  // Contents and Contents/MacOS have no entries of their own, so the extractor must make them on
  // the way to their files.
  write_raw_zip(archive, {{"helper.app/", "", 040755},
                          {"helper.app/Contents/Info.plist", "plist", 0100644, false},
                          {"helper.app/Contents/MacOS/helper", "#!/bin/sh\n", 0100755},
                          {"loose.txt", std::string(100000, 'x'), 0, false}});
  std::error_code ec;
  // Success returns a new folder directly inside out, not out itself; the empty braces take the
  // default limits.
  std::string const folder = zip_extract(archive, out, {}, ec);
  ASSERT_FALSE(ec) << ec.message();
  fs::path const top(folder);
  EXPECT_EQ(top.parent_path(), fs::path(out));
  EXPECT_EQ(read_text(top / "helper.app/Contents/Info.plist"), "plist");
  EXPECT_EQ(fs::file_size(top / "loose.txt"), 100000u);
  // lstat looks at the entry itself instead of following a link, and 07777 keeps the set-id and
  // sticky bits, so a match with 0700 also shows that none of those is set.
  auto mode = [](fs::path const& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  // Group and other bits from the archive are dropped: 040755 and 0100755 become 0700, 0100644
  // becomes 0600. Folders without an entry get 0700, and a file with mode 0 gets 0600.
  EXPECT_EQ(mode(top), 0700u);
  EXPECT_EQ(mode(top / "helper.app"), 0700u);
  EXPECT_EQ(mode(top / "helper.app/Contents"), 0700u);
  EXPECT_EQ(mode(top / "helper.app/Contents/MacOS/helper"), 0700u);
  EXPECT_EQ(mode(top / "helper.app/Contents/Info.plist"), 0600u);
  EXPECT_EQ(mode(top / "loose.txt"), 0600u);
}

TEST_F(package_test, one_bad_entry_refuses_the_whole_archive_and_leaves_nothing) {
  struct row {
    char const* name;
    std::vector<raw_zip_entry> entries;
    zip_errc expected;
    // Runs on the finished archive, to make its headers disagree with the data; null leaves the
    // archive as written.
    void (*patch)(std::string const&) = nullptr;
    zip_limits limits = {};
  };
  // Goes in front of the bad entry in many rows, so a refusal must also leave no trace of a valid
  // file that came earlier.
  raw_zip_entry const good{"helper.app/Contents/Info.plist", "plist"};
  // One entry over the default limit; exactly, below, sits right on it and must pass.
  std::vector<raw_zip_entry> many;
  for (int i = 0; i < 10001; ++i) many.push_back({"f/" + std::to_string(i), "", 0100644});
  std::vector<raw_zip_entry> exactly;
  for (int i = 0; i < 10000; ++i) exactly.push_back({"f/" + std::to_string(i), "", 0100644});
  // In the mode column 0120777 is a symlink, 0104755 a setuid file, 042755 a setgid folder and
  // 010644 a fifo. "file under a file" has two valid names and fails on writing, since a is
  // already a file when a/b needs it as a folder. In the last row both entries of 800 bytes pass
  // the 1000-byte entry cap, but their sum of 1600 breaks the total.
  row const rows[] = {
      {"parent", {good, {"../x", "x"}}, zip_errc::bad_name},
      {"inner parent", {good, {"helper.app/../../x", "x"}}, zip_errc::bad_name},
      {"absolute", {good, {"/x", "x"}}, zip_errc::bad_name},
      {"backslash", {good, {"a\\x", "x"}}, zip_errc::bad_name},
      {"dot", {good, {"./x", "x"}}, zip_errc::bad_name},
      {"empty part", {good, {"a//x", "x"}}, zip_errc::bad_name},
      {"duplicate", {good, good}, zip_errc::bad_name},
      {"file under a file", {{"a", "x"}, {"a/b", "y"}}, zip_errc::write_failed},
      {"symlink", {good, {"helper.app/link", "/etc/passwd", 0120777}}, zip_errc::special_entry},
      {"setuid", {good, {"helper.app/su", "x", 0104755}}, zip_errc::special_entry},
      {"setgid folder", {{"d/", "", 042755}}, zip_errc::special_entry},
      {"fifo", {{"p", "", 010644}}, zip_errc::special_entry},
      {"encrypted",
       {{"e", "secret"}},
       zip_errc::encrypted,
       [](std::string const& p) { patch_first_entry_flags(p, 1); }},
      {"crc error",
       {{"c", "hello world"}},
       zip_errc::corrupt,
       [](std::string const& p) { patch_first_entry_crc(p, 0x12345678); }},
      {"size says less",
       {{"s", std::string(5000, 's'), 0100644, false}},
       zip_errc::corrupt,
       [](std::string const& p) { patch_first_entry_size(p, 10); }},
      {"size says more",
       {{"s", std::string(5000, 's'), 0100644, false}},
       zip_errc::corrupt,
       [](std::string const& p) { patch_first_entry_size(p, 6000); }},
      {"10,001 entries", many, zip_errc::too_many_entries},
      {"an entry above its cap",
       {{"big", std::string(2000, 'b'), 0100644, false}},
       zip_errc::too_large,
       nullptr,
       {.max_entries = 10, .max_total = 1 << 20, .max_entry = 1000}},
      {"all above the total",
       {{"a", std::string(800, 'a')}, {"b", std::string(800, 'b')}},
       zip_errc::too_large,
       nullptr,
       {.max_entries = 10, .max_total = 1000, .max_entry = 1000}},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    write_raw_zip(archive, r.entries);
    if (r.patch) r.patch(archive);
    std::error_code ec;
    EXPECT_EQ(zip_extract(archive, out, r.limits, ec), "");
    EXPECT_EQ(ec, make_error_code(r.expected)) << ec.message();
    // No row cleans out, so a leftover from one row would also fail the rows after it.
    EXPECT_EQ(entries_in(out), 0u);
  }
  // The count looks inside out only; a "../x" resolved against out would land beside it, here.
  EXPECT_FALSE(fs::exists(dir.sub("x")));

  // Comes after the loop because a successful extraction leaves its folder in out, which would
  // break the counts of 0.
  write_raw_zip(archive, exactly);
  std::error_code ec;
  EXPECT_NE(zip_extract(archive, out, {}, ec), "") << "10,000 entries are allowed";
  EXPECT_FALSE(ec);

  // Begins with the letters of a zip signature but holds no archive, so opening fails before there
  // are entries to judge.
  write_text(archive, "PK not really");
  EXPECT_EQ(zip_extract(archive, out, {}, ec), "");
  EXPECT_EQ(ec, make_error_code(zip_errc::cannot_open));
}

class manifest_test : public ::testing::Test {
 protected:
  // Runs after the members below are initialised, so pkg and key_a are ready. Signing comes last
  // because the manifest describes the tree as it stands at that moment.
  manifest_test() {
    write_text(pkg / "Contents/Info.plist", "plist");
    write_text(pkg / "Contents/MacOS/helper", "binary");
    // A space in the name checks that the manifest keeps such a path in one piece.
    write_text(pkg / "Contents/Resources/a b.txt", "spaces");
    sign_folder(pkg.string(), "2.0.0", key_a);
  }
  temp_dir dir;
  fs::path pkg = dir.path() / "helper.app";
  signing_key key_a, key_b;
  // Trusts key_a alone, which must be declared above it; key_b plays the unknown signer.
  manifest_verifier verifier{{key_a.public_key()}};
};

TEST_F(manifest_test, the_exact_signed_tree_is_valid_with_its_key_as_identity) {
  auto const v = verifier.check(pkg.string(), "2.0.0");
  EXPECT_TRUE(v.is_signed);
  EXPECT_TRUE(v.valid) << v.reason;
  EXPECT_EQ(v.identity, to_hex(key_a.public_key()));
  EXPECT_TRUE(verifier.check(pkg.string(), "").valid) << "an installed package: any version";
  // key_b stands first, so the check has to go on to the second key and report the one that
  // matched.
  manifest_verifier both{{key_b.public_key(), key_a.public_key()}};
  EXPECT_EQ(both.check(pkg.string(), "2.0.0").identity, to_hex(key_a.public_key()));
  EXPECT_EQ(read_text(pkg / "SIGNATURE/manifest.txt").substr(0, 14), "version 2.0.0\n");
}

TEST_F(manifest_test, any_change_or_an_untrusted_key_makes_it_invalid) {
  struct row {
    char const* name;
    void (*change)(fs::path const& pkg, signing_key const& other);
    // is_signed tells whether a signature is there, not whether it holds: a changed tree stays
    // signed, while losing manifest.sig alone makes it unsigned.
    bool still_signed;
    char const* version = "2.0.0";
  };
  // The lambdas capture nothing, since only then do they convert to the plain function pointer in
  // row; the second key comes in as an argument.
  row const rows[] = {
      {"unsigned", [](fs::path const& p, signing_key const&) { fs::remove_all(p / "SIGNATURE"); },
       false},
      {"signature missing",
       [](fs::path const& p, signing_key const&) { fs::remove(p / "SIGNATURE/manifest.sig"); },
       false},
      {"unknown key",
       [](fs::path const& p, signing_key const& k) { sign_folder(p.string(), "2.0.0", k); }, true},
      {"changed byte",
       [](fs::path const& p, signing_key const&) {
         // Same length as "binary", so a comparison of sizes would miss it.
         write_text(p / "Contents/MacOS/helper", "binarY");
       },
       true},
      {"extra file",
       [](fs::path const& p, signing_key const&) { write_text(p / "Contents/extra", "x"); }, true},
      {"missing file",
       [](fs::path const& p, signing_key const&) { fs::remove(p / "Contents/Info.plist"); }, true},
      {"symlink added",
       [](fs::path const& p, signing_key const&) {
         fs::create_symlink("/bin/sh", p / "Contents/sh");
       },
       true},
      {"manifest edited",
       [](fs::path const& p, signing_key const&) {
         auto t = read_text(p / "SIGNATURE/manifest.txt");
         t[t.size() - 2] = 'X';
         write_text(p / "SIGNATURE/manifest.txt", t);
       },
       true},
      {"other version", [](fs::path const&, signing_key const&) {}, true, "2.0.1"},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    // Rebuilt and signed afresh for each row, so that one row's damage cannot explain the next
    // row's result.
    fs::remove_all(pkg);
    write_text(pkg / "Contents/Info.plist", "plist");
    write_text(pkg / "Contents/MacOS/helper", "binary");
    sign_folder(pkg.string(), "2.0.0", key_a);
    r.change(pkg, key_b);
    auto const v = verifier.check(pkg.string(), r.version);
    EXPECT_EQ(v.is_signed, r.still_signed);
    EXPECT_FALSE(v.valid);
    // A failed check names no signer, even where key_a did sign the tree before it was changed.
    EXPECT_EQ(v.identity, "");
  }
  // A build without keys finds nothing valid, not even a good package.
  fs::remove_all(pkg);
  write_text(pkg / "Contents/Info.plist", "plist");
  sign_folder(pkg.string(), "2.0.0", key_a);
  manifest_verifier none{std::vector<ed25519_public_key>{}};
  EXPECT_FALSE(none.has_keys());
  EXPECT_FALSE(none.check(pkg.string(), "2.0.0").valid);
}

TEST(public_keys, parsed_from_the_build_text) {
  std::string const a(64, 'a');
  std::string const b = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
  // Of four items two survive: the blank before b is skipped, "short" has the wrong length, and 64
  // times 'g' has the right length but is not hex.
  auto const keys = parse_public_keys(a + ", " + b + ",short,  " + std::string(64, 'g'));
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(to_hex(keys[0]), a);
  // Upper-case digits are accepted on input, and to_hex writes them back in lower case.
  EXPECT_EQ(to_hex(keys[1]), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  EXPECT_TRUE(parse_public_keys("").empty());
}

}  // namespace
}  // namespace velmora::test
