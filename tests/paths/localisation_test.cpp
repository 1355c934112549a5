/*
 * Checks how a text is translated: fnv1a_hex turns the key into 16 hex digits, and a language file
 * holds lines that start with such an identifier, followed by the text. set_language chooses the
 * file and translate looks up the line, giving back the key when there is none. The language is
 * shared by the whole process, so the fixture clears it before and after each test.
 */
#include "core/paths/localisation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/paths/fnv1a.hpp"
#include "tests/support/test_env.hpp"

namespace velmora {

namespace {

using velmora::test::write_text;

TEST(fnv1a, known_vectors) {
  EXPECT_EQ(velmora::fnv1a_hex("abc"), "e71fa2190541574b");
  EXPECT_EQ(velmora::fnv1a_hex(""), "cbf29ce484222325");
  EXPECT_EQ(velmora::fnv1a_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(velmora::fnv1a_64("foobar"), 0x85944171f73967e8ULL);
  // Bytes above 0x7f are hashed as unsigned bytes.
  EXPECT_EQ(velmora::fnv1a_hex("\xff"), "af64724c8602eb6e");
}

TEST(language_tag, shapes) {
  // The last tag has 16 letters, the longest accepted here; the list below refuses the same run
  // with a 17th.
  for (char const* ok : {"de", "zh-cn", "pt_BR", "sr-Latn-RS", "abcdefghijklmnop"})
    EXPECT_TRUE(velmora::is_language_tag(ok)) << ok;
  for (char const* bad :
       {"", "../x", "de/..", "a b", "de.lang", "/etc/passwd", "abcdefghijklmnopq", "..", "de\n"})
    EXPECT_FALSE(velmora::is_language_tag(bad)) << bad;
}

class translate_test : public velmora::test::sandbox_test {
 protected:
  void SetUp() override { set_language(""); }
  void TearDown() override { set_language(""); }
  void write_lang(std::string const& lang, std::string const& text) {
    write_text(sandbox().path() / "resources" / "localization" / (lang + ".lang"), text);
  }
  static std::string id(std::string const& key) { return velmora::fnv1a_hex(key); }
};

TEST_F(translate_test, lines_of_a_language_file) {
  // The rest of a line counts with its leading space.
  std::string const long_4095(4095, 'x');
  std::string const long_4096(4096, 'y');
  // The first line is well formed, but its identifier belongs to no key asked for. The lengths
  // include the space: one plus 4094 characters makes 4095, one plus 4095 makes 4096.
  write_lang("de", "0123456789abcdef Falsch\n" + id("Torrent Added") + " Torrent hinzugefügt\n" +
                       id("Empty") + "\n" + id("Tabbed") + "\tmit Tab\n" + "garbage line with " +
                       id("Later") + " inside\n" + "\n" + id("Later") + " Später\n" +
                       id("Fits exactly") + " " + long_4095.substr(1) + "\n" + id("Too long") +
                       " " + long_4096.substr(1) + "\n" + id("Last") + " ohne Zeilenende");
  set_language("de");

  struct row {
    char const* key;
    std::string expected;
  };
  std::vector<row> const rows = {
      {"Torrent Added", " Torrent hinzugefügt"},  // keeps the separating space
      {"Empty", ""},                              // identifier alone: empty text
      {"Tabbed", "\tmit Tab"},
      {"Later", " Später"},  // a line that only mentions the id further on is skipped
      {"Fits exactly", " " + long_4095.substr(1)},  // 4095 characters fit
      {"Too long", "Too long"},                     // 4096 do not: the key
      {"Last", " ohne Zeilenende"},
      {"Not in the file", "Not in the file"},
  };
  for (auto const& r : rows) EXPECT_EQ(translate(r.key), r.expected) << r.key;
}

TEST_F(translate_test, falls_back_to_the_key) {
  write_lang("de", id("Hello") + " Hallo\n");
  // Language off.
  EXPECT_EQ(translate("Hello"), "Hello");
  // A language without a file.
  set_language("fr");
  EXPECT_EQ(translate("Hello"), "Hello");
  // A language that is not a tag never reaches the file system, even where
  // the path would lead to a real file.
  write_text(sandbox().path() / "resources" / "x.lang", id("Hello") + " Escaped\n");
  // Joined to the localization folder this would name the file just written, so " Escaped" would
  // show that the tag was not checked.
  set_language("../x");
  EXPECT_EQ(translate("Hello"), "Hello");
  set_language("de");
  EXPECT_EQ(translate("Hello"), " Hallo");
}

TEST_F(translate_test, reads_the_file_again_on_every_call) {
  write_lang("de", id("Hello") + " Hallo\n");
  set_language("de");
  EXPECT_EQ(translate("Hello"), " Hallo");
  // Replaces the text without another set_language, so a cached line would still give " Hallo".
  write_lang("de", id("Hello") + " Servus\n");
  EXPECT_EQ(translate("Hello"), " Servus");
}

TEST_F(translate_test, language_is_shared_between_threads) {
  write_lang("de", id("Hello") + " Hallo\n");
  write_lang("fr", id("Hello") + " Bonjour\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // Odd sums choose "de", even ones "fr", so threads 0 and 1 start with different languages.
        // Another thread may switch between this call and translate, so both texts are right, but
        // the bare key or a mixture is not.
        set_language((i + t) % 2 ? "de" : "fr");
        std::string s = translate("Hello");
        EXPECT_TRUE(s == " Hallo" || s == " Bonjour") << s;
      }
    });
  for (auto& th : threads) th.join();
  // After the joins nobody else sets the language, so the outcome is fixed again.
  set_language("fr");
  EXPECT_EQ(velmora::interface_language(), "fr");
  EXPECT_EQ(translate("Hello"), " Bonjour");
}

}  // namespace

}  // namespace velmora
