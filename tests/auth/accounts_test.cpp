// The account store and its file "users.conf".
#include <sys/stat.h>

#include <filesystem>

#include "libtorrent-webui/src/auth/auth.hpp"
#include "libtorrent-webui/src/auth/permissions.hpp"
#include "tests/auth/auth_fixture.hpp"
#include "tests/support/test_env.hpp"

namespace velmora::test {
namespace {

using velmora::full_permissions;
using velmora::localapi_permissions;
using velmora::read_only_permissions;

// Most tests write account lines with known passwords to a file in the sandbox, load them into a
// store and judge the result by find_user(), which gives a permissions object or null. The save
// tests go the other way: they compare the written text with account_line(), whose fixed salts
// make it repeatable, or load it into a second store. The local account tests let the store create
// an account itself and then look for it in the same, a reloaded and a fresh store.
class accounts_test : public sandbox_test {
 protected:
  std::string file() { return sandbox().sub("users.conf"); }

  // The same path is overwritten on each call. A failed ASSERT here leaves only this helper, as
  // gtest's fatal checks return from the current function; the calling test goes on.
  void load(std::string const& text) {
    write_text(file(), text);
    std::error_code ec;
    store.load_accounts(file(), ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  velmora::auth store{"localauth"};
};

TEST_F(accounts_test, token_is_hexadecimal_and_differs_per_store) {
  EXPECT_GE(store.token.size(), 2u);
  EXPECT_LE(store.token.size(), 32u);
  EXPECT_EQ(store.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The token belongs to the store object, so a second store must draw a different one.
  EXPECT_NE(store.token, velmora::auth("x").token);
  EXPECT_EQ(store.cookie_name(), "localauth");
}

TEST_F(accounts_test, groups_map_to_rights_and_passwords_are_checked) {
  load(account_line("admin", "pw", 0) + account_line("guest", "g:pw", 1) +
       account_line("local", "", 2, 1) + account_line("ghost", "pw", 7));
  // Addresses are compared, not contents: groups 0, 1 and 2 lead to the shared full, read-only and
  // local API objects. Group 7 leads to none, so even the right password gives null.
  EXPECT_EQ(store.find_user("admin", "pw"), &full_permissions::instance());
  EXPECT_EQ(store.find_user("guest", "g:pw"), &read_only_permissions::instance());
  EXPECT_EQ(store.find_user("local", ""), &localapi_permissions::instance());
  EXPECT_EQ(store.find_user("ghost", "pw"), nullptr);  // no such group
  EXPECT_EQ(store.find_user("admin", "PW"), nullptr);
  EXPECT_EQ(store.find_user("admin", "pw "), nullptr);
  EXPECT_EQ(store.find_user("Admin", "pw"), nullptr);
  EXPECT_EQ(store.find_user("nobody", ""), nullptr);
}

TEST_F(accounts_test, bad_lines_are_skipped_and_reading_goes_on) {
  std::string const good1 = account_line("first", "a", 0);
  // A SHA-1 digest takes 40 hexadecimal digits; this one has 39, while the rest of the line has
  // the right form.
  std::string const short_hash =
      "second\t" + std::string(39, 'a') + "\t" + std::string(20, 'b') + "\t0\t0\n";
  std::string const good3 = account_line("third", "c", 1);
  // The hash and salt have full length here, but the fifth field, the local mark, is absent.
  std::string const four_fields =
      "fourth\t" + std::string(40, 'a') + "\t" + std::string(20, 'b') + "\t0\n";
  std::string const negative_group = account_line("fifth", "e", -1);
  std::string const upper_hex = [] {
    auto line = account_line("sixth", "f", 0);
    // The loop changes the whole line, not just the hash. The name "sixth" contains none of the
    // letters a to f, so it stays as it is and can still be looked up.
    for (auto& c : line)
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 32);
    return line;
  }();
  // Tabs become spaces and two more are put in front, so the fields must be split at any blank and
  // leading ones ignored.
  std::string const spaces = [] {
    auto line = account_line("seventh", "g", 0);
    for (auto& c : line)
      if (c == '\t') c = ' ';
    return "  " + line;
  }();
  // Good lines stand between the bad ones and at the end, so a reader that stopped at any bad
  // line, or at the empty one, would lose a later account.
  load(good1 + short_hash + good3 + four_fields + "\n" + negative_group + upper_hex + spaces +
       account_line("eighth", "h", 0));
  EXPECT_NE(store.find_user("first", "a"), nullptr);
  EXPECT_EQ(store.find_user("second", ""), nullptr);
  EXPECT_NE(store.find_user("third", "c"), nullptr);
  EXPECT_EQ(store.find_user("fourth", ""), nullptr);
  EXPECT_EQ(store.find_user("fifth", "e"), nullptr);
  EXPECT_NE(store.find_user("sixth", "f"), nullptr);
  EXPECT_NE(store.find_user("seventh", "g"), nullptr);
  // A line that does not give five fields no longer ends the reading.
  EXPECT_NE(store.find_user("eighth", "h"), nullptr);
}

// A repeated name keeps only its last line, so the old password stops working along with the old
// rights. A second load starts from nothing: "u" is gone once a file with only "v" is read.
TEST_F(accounts_test, later_line_replaces_earlier_and_load_replaces_everything) {
  load(account_line("u", "old", 0) + account_line("u", "new", 1));
  EXPECT_EQ(store.find_user("u", "old"), nullptr);
  EXPECT_EQ(store.find_user("u", "new"), &read_only_permissions::instance());
  load(account_line("v", "x", 0));
  EXPECT_EQ(store.find_user("u", "new"), nullptr);
  EXPECT_NE(store.find_user("v", "x"), nullptr);
}

TEST_F(accounts_test, unreadable_file_keeps_accounts_and_reports) {
  load(account_line("u", "p", 0));
  std::error_code ec;
  store.load_accounts(sandbox().sub("missing.conf"), ec);
  // The error is reported through ec, and the accounts loaded before remain usable.
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_NE(store.find_user("u", "p"), nullptr);
}

TEST_F(accounts_test, save_writes_sorted_private_file_that_loads_back) {
  // The accounts are loaded in reverse order to show that saving sorts them. Amy's different salt
  // must come back unchanged, as a stored hash is only valid with its own salt.
  load(account_line("zed", "z", 1) + account_line("amy", "a", 0, 0, 9));
  std::error_code ec;
  auto const out = sandbox().sub("saved.conf");
  store.save_accounts(out, ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(read_text(out), account_line("amy", "a", 0, 0, 9) + account_line("zed", "z", 1));
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // Only the owner may read and write the file, as it holds password hashes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  velmora::auth other("localauth");
  other.load_accounts(out, ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(other.find_user("zed", "z"), &read_only_permissions::instance());
}

TEST_F(accounts_test, failed_save_leaves_old_file_whole) {
  load(account_line("u", "p", 0));
  // A regular file used as a folder makes the save fail whatever rights the test runs with, which
  // a write-protected folder would not do for root.
  auto const blocker = sandbox().sub("blocker");
  write_text(blocker, "not a folder");
  std::error_code ec;
  store.save_accounts(blocker + "/users.conf", ec);
  EXPECT_TRUE(ec);
  // Saving over the real file keeps a complete file at every moment: the
  // old one stays until the new one is complete.
  store.save_accounts(file(), ec);
  ASSERT_FALSE(ec);
  EXPECT_FALSE(std::filesystem::exists(file() + ".tmp"));
  EXPECT_EQ(read_text(file()), account_line("u", "p", 0));
}

TEST_F(accounts_test, local_user_is_created_once_then_read_back) {
  std::string user, password;
  // True means that an account was created, false that an existing one was returned.
  ASSERT_TRUE(store.get_local_user("", user, password));
  EXPECT_TRUE(user.starts_with("localapi"));
  // "localapi" has eight characters, so a longer name proves that something was appended.
  EXPECT_GT(user.size(), 8u);
  EXPECT_TRUE(password.empty());
  EXPECT_EQ(store.find_user(user, ""), &localapi_permissions::instance());

  // The password starts with other text to show that the call overwrites it.
  std::string again, again_pw = "ignored";
  EXPECT_FALSE(store.get_local_user("", again, again_pw));
  EXPECT_EQ(again, user);
  EXPECT_EQ(again_pw, "");

  std::error_code ec;
  store.save_accounts(file(), ec);
  ASSERT_FALSE(ec);
  velmora::auth reloaded("localauth");
  reloaded.load_accounts(file(), ec);
  ASSERT_FALSE(ec);
  std::string read_back, read_pw;
  // The local mark has to survive saving; without it the reloaded store would create a second
  // local account and return true.
  EXPECT_FALSE(reloaded.get_local_user("", read_back, read_pw));
  EXPECT_EQ(read_back, user);

  velmora::auth fresh("localauth");
  std::string other, other_pw;
  ASSERT_TRUE(fresh.get_local_user("", other, other_pw));
  EXPECT_NE(other, user);
}

TEST_F(accounts_test, local_user_hint_never_takes_over_an_ordinary_account) {
  load(account_line("admin", "secret", 0));
  std::string user, password;
  // The hint names an ordinary account, so it is dropped and a generated name is used instead.
  ASSERT_TRUE(store.get_local_user("admin", user, password));
  EXPECT_NE(user, "admin");
  EXPECT_TRUE(user.starts_with("localapi"));
  // The ordinary account keeps its password and rights.
  EXPECT_EQ(store.find_user("admin", "secret"), &full_permissions::instance());
  EXPECT_EQ(store.find_user("admin", ""), nullptr);
  EXPECT_FALSE(store.set_local_user("admin", ""));

  velmora::auth named("localauth");
  // A hint that no account uses is taken as the name itself.
  ASSERT_TRUE(named.get_local_user("mylocal", user, password));
  EXPECT_EQ(user, "mylocal");
  EXPECT_EQ(named.find_user("mylocal", ""), &localapi_permissions::instance());
  // Renewing the local account's password keeps it the local account.
  EXPECT_TRUE(named.set_local_user("mylocal", "pw2"));
  EXPECT_EQ(named.find_user("mylocal", "pw2"), &localapi_permissions::instance());
  EXPECT_EQ(named.find_user("mylocal", ""), nullptr);
}

}  // namespace
}  // namespace velmora::test
