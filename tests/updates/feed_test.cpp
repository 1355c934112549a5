// Reading the update feed and ordering versions: the items and enclosures
// as the updaters use them, the choice among children by language, and the
// documents that are refused whole (DTDs and entities, non-http addresses).
#include <gtest/gtest.h>

#include <string>

#include "telemetry/update/appcast.hpp"
#include "telemetry/update/version_compare.hpp"

namespace velmora::test {
namespace {

// The prefix is bound to appcast_namespace here, so items must use the same prefix for their
// namespaced names; the default "update" matches the markup in most calls. The channel has its own
// title, so a call with an empty string still gives a well-formed channel.
std::string feed(std::string const& items, std::string const& prefix = "update") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" xmlns:" + prefix +
         "=\"" + std::string(appcast_namespace) + "\"><channel><title>Helper</title>" + items +
         "</channel></rss>\n";
}

TEST(version_order, table) {
  // Each row is checked in both directions, so a pair needs listing once.
  struct row {
    char const* a;
    char const* b;
    int expected;  // sign of a <=> b
  };
  row const rows[] = {
      {"1.0.0", "1.0.0", 0},
      {"1.0", "1.0.0", 0},
      {"1", "1.0.0.0", 0},
      {"1.0.0", "1.0.1", -1},
      {"1.2", "1.10", -1},
      {"2", "10", -1},
      {"1.0.10", "1.0.9", 1},
      {"1.0.1", "1", 1},
      {"007", "7", 0},
      {"1.0b", "1.0a", 1},
      {"1.0.0", "1.0.0b", -1},
      {"1.a", "1.0", 1},
      {"99999999999999999999999", "99999999999999999999998", 1},
      {"", "0", -1},
  };
  for (auto const& r : rows) {
    auto const c = compare_versions(r.a, r.b);
    // Reduced to -1, 0 or 1 so that it can be compared with the table's int and printed on
    // failure.
    int const got = c < 0 ? -1 : c > 0 ? 1 : 0;
    EXPECT_EQ(got, r.expected) << r.a << " vs " << r.b;
    // Swapping the arguments must flip the sign: -1 becomes 1, and 0 stays 0. An order that breaks
    // this could call two versions newer than each other.
    auto const back = compare_versions(r.b, r.a);
    EXPECT_EQ(back < 0 ? -1 : back > 0 ? 1 : 0, -r.expected) << r.b << " vs " << r.a;
  }
  // Older is strict. Equal versions give false, so an offer of the running version is not an
  // update.
  EXPECT_TRUE(version_older("1.0.0", "1.0.1"));
  EXPECT_FALSE(version_older("1.0.1", "1.0.1"));
}

TEST(appcast, items_enclosures_and_children_as_the_updaters_read_them) {
  // The first item carries the awkward cases: padded text, a child of the deltas that is no
  // enclosure, and tags with and without a prefix. The second has an upper-case scheme, which must
  // pass the address check.
  auto const items = parse_appcast(
      feed("<item><title>  Helper 2.1 \n</title><pubDate> Mon, 01 Jan 2024 </pubDate>"
           "<enclosure url=\"https://127.0.0.1:1/helper.zip\" update:shortVersionString=\"2.1.0\""
           " length=\"12\" type=\"application/octet-stream\"/>"
           "<update:deltas><enclosure url=\"https://127.0.0.1/d1\"/><other/>"
           "<enclosure url=\"https://127.0.0.1/d2\"/></update:deltas>"
           "<update:tags><update:critical/><beta/></update:tags></item>"
           "<item><enclosure url=\"HTTP://127.0.0.1/old.zip\" "
           "update:shortVersionString=\"1.0\"/></item>"),
      "en");
  // Fatal, because the lines below dereference the result and take its first element.
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  auto const& first = items->front();
  EXPECT_EQ(first.url(), "https://127.0.0.1:1/helper.zip");
  EXPECT_EQ(first.short_version(), "2.1.0");
  EXPECT_EQ(first.enclosure->at("length"), "12");
  // The title loses its leading spaces, trailing space and newline, while pubDate below keeps its
  // spaces. Trimming therefore does not apply to all texts alike.
  EXPECT_EQ(first.texts.at("title"), "Helper 2.1");
  EXPECT_EQ(first.texts.at("pubDate"), " Mon, 01 Jan 2024 ");
  // Two, not three: the "other" element between the enclosures is skipped and leaves no gap in the
  // indexes.
  ASSERT_EQ(first.deltas.size(), 2u);
  EXPECT_EQ(first.deltas[1].at("url"), "https://127.0.0.1/d2");
  // Tags are element names in document order, and the prefix stays part of the name.
  EXPECT_EQ(first.tags, (std::vector<std::string>{"update:critical", "beta"}));
  EXPECT_EQ((*items)[1].short_version(), "1.0");

  // The namespace counts, not the prefix the document gives it.
  auto const other_prefix = parse_appcast(
      feed("<item><enclosure url=\"http://127.0.0.1/h.zip\" up:shortVersionString=\"3\"/></item>",
           "up"),
      "en");
  ASSERT_TRUE(other_prefix);
  EXPECT_EQ(other_prefix->front().short_version(), "3");
  // The same local name in another namespace is another attribute.
  auto const foreign = parse_appcast(
      "<rss xmlns:update=\"urn:other\"><channel><item><enclosure url=\"http://127.0.0.1/h.zip\" "
      "update:shortVersionString=\"3\"/></item></channel></rss>",
      "en");
  ASSERT_TRUE(foreign);
  // The item is still accepted, since its enclosure has a usable address; the version merely reads
  // as empty.
  EXPECT_EQ(foreign->front().short_version(), "");
}

TEST(appcast, children_of_one_name_are_chosen_by_language) {
  // The enclosure without a language stands second, behind the German one. A fallback that simply
  // took the first child would fail the "ja" row below.
  std::string const two_languages =
      "<item><enclosure xml:lang=\"de\" url=\"http://127.0.0.1/de.zip\" "
      "update:shortVersionString=\"2-de\"/>"
      "<enclosure url=\"http://127.0.0.1/none.zip\" update:shortVersionString=\"2\"/>"
      "<enclosure xml:lang=\"pt-br\" url=\"http://127.0.0.1/br.zip\" "
      "update:shortVersionString=\"2-br\"/>"
      "<enclosure xml:lang=\"fr\" url=\"http://127.0.0.1/fr.zip\" "
      "update:shortVersionString=\"2-fr\"/>"
      "</item>";
  struct row {
    char const* preferred;
    char const* url;
  };
  // For "fr-ca" no enclosure matches in full, so the part before the hyphen, "fr", decides. An
  // empty preference matches nothing and ends at the enclosure without a language.
  row const rows[] = {
      {"de", "http://127.0.0.1/de.zip"},     // exact
      {"pt-br", "http://127.0.0.1/br.zip"},  // exact with region
      {"fr-ca", "http://127.0.0.1/fr.zip"},  // the language part
      {"ja", "http://127.0.0.1/none.zip"},   // none: the one without a language
      {"", "http://127.0.0.1/none.zip"},
  };
  for (auto const& r : rows) {
    // The choice is made while parsing, so the same feed is parsed again for each preference.
    auto const items = parse_appcast(feed(two_languages), r.preferred);
    ASSERT_TRUE(items) << r.preferred;
    EXPECT_EQ(items->front().url(), r.url) << r.preferred;
  }
  // All with languages, none preferred: the first.
  auto const items = parse_appcast(
      feed("<item><title xml:lang=\"de\">Hallo</title><title xml:lang=\"fr\">Salut</title></item>"),
      "ja");
  ASSERT_TRUE(items);
  EXPECT_EQ(items->front().texts.at("title"), "Hallo");
}

TEST(appcast, refused_documents) {
  struct row {
    char const* name;
    std::string xml;
  };
  // One bad enclosure refuses the whole document, even after a good item. The cut at 120
  // characters loses the closing tags. In the nested entities each level multiplies by ten: a is
  // 10 characters, b 100, c 1,000, d 10,000 and e 100,000, so five uses of e would make 500,000.
  row const rows[] = {
      {"not xml", "this is not a feed at all, but it is long enough to be looked at by the parser"},
      {"empty", ""},
      {"other root", "<feed><channel><item/></channel></feed>"},
      {"cut short", feed("<item><enclosure url=\"http://127.0.0.1/a\"/>").substr(0, 120)},
      {"ftp enclosure", feed("<item><enclosure url=\"ftp://127.0.0.1/h.zip\"/></item>")},
      {"file enclosure", feed("<item><enclosure url=\"file:///etc/passwd\"/></item>")},
      {"enclosure without url", feed("<item><enclosure update:shortVersionString=\"9\"/></item>")},
      {"a later bad item", feed("<item><enclosure url=\"http://127.0.0.1/a\"/></item>"
                                "<item><enclosure url=\"javascript:x\"/></item>")},
      {"external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
       "<rss><channel><item><title>&x;</title><enclosure url=\"http://127.0.0.1/a\"/></item>"
       "</channel></rss>"},
      {"billion laughs",
       "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY a \"aaaaaaaaaa\">"
       "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c "
       "\"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
       "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e "
       "\"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">]>"
       "<rss><channel><item><title>&e;&e;&e;&e;&e;</title></item></channel></rss>"},
      {"external DTD",
       "<?xml version=\"1.0\"?><!DOCTYPE rss SYSTEM \"http://127.0.0.1:9/x.dtd\">"
       "<rss><channel><item/></channel></rss>"},
      {"undeclared entity", feed("<item><title>&nope;</title></item>")},
  };
  // Not fatal, so one accepted document does not hide the result of the rows after it.
  for (auto const& r : rows) EXPECT_FALSE(parse_appcast(r.xml, "en")) << r.name;

  // A feed without items is a feed: the updaters say "No appcast found." for
  // both.
  auto const none = parse_appcast(feed(""), "en");
  // A refused document gives no result at all, while a feed without items gives a result holding
  // an empty list.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace velmora::test
