// The platform services object: the web UI's address for each kind of
// launch (and parts that are not UTF-8), slots without a function object,
// and listings that fail.
#include <gtest/gtest.h>

#include "app/platform/platformapi.hpp"
#include "core/base/version.hpp"
#include "tests/support/log_capture.hpp"

namespace velmora::test {
namespace {

// Each row gets a new platform object, logger and list of opened addresses, so nothing carries
// over. The query parts come in a fixed order: version, first run, media, login. A bad part costs
// only itself, and the address is still opened.
TEST(PlatformApi, TheWebUiAddressCarriesVersionFirstRunMediaAndLogin) {
  // The "&" belongs to the version part, so an address whose login was dropped ends in it.
  std::string const v = "v=" + std::string(version::full) + "&";
  std::string const base = "http://127.0.0.1:8";
  std::string const hash = std::string(40, 'a');
  struct row {
    std::string user, password, media;
    bool first_run;
    std::string expected;  // after base + "/gui/index.html?"
    char const* warning;   // nullptr: none
  };
  // The bad inputs are bytes that UTF-8 does not allow: 0xff and 0xfe, a lead byte with nothing
  // after it, and an encoded surrogate. Either half of the login being malformed drops both
  // halves. The last row shows that valid two-byte and three-byte characters pass through
  // unescaped.
  std::vector<row> const rows{
      {"u", "p", "", false, v + "localauth=u:p", nullptr},
      {"u", "p", "", true, v + "firstrun=1&localauth=u:p", nullptr},
      {"u", "p", hash, true, v + "firstrun=1&media=" + hash + "&localauth=u:p", nullptr},
      {"u", "p", hash, false, v + "media=" + hash + "&localauth=u:p", nullptr},
      {"u", "p", "\xff\xfe", false, v + "localauth=u:p", "Couldn't set media infohash"},
      {"\xc3", "p", "", false, v, "Couldn't set authentication parameter"},
      {"u", "\xed\xa0\x80", "", false, v, "Couldn't set authentication parameter"},
      {"\xc3\xa9", "p\xe2\x82\xac", "", false, v + "localauth=\xc3\xa9:p\xe2\x82\xac", nullptr},
  };
  for (auto const& r : rows) {
    platformapi p;
    std::vector<std::wstring> opened;
    p.set_on_open_url([&](std::wstring const& url) { opened.push_back(url); });
    log_capture log("LaunchWebUI");
    p.launch_web_ui(r.user, r.password, base, r.media, log.logger(), true, r.first_run);
    // Must stop the test here: front() on an empty list is undefined.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(wide_to_utf8(opened.front()), base + "/gui/index.html?" + r.expected) << r.expected;
    if (r.warning) {
      // Exactly one warning for a bad part, and in the other branch no line at all.
      EXPECT_EQ(log.count_containing(std::string("warning ") + r.warning), 1) << r.warning;
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
    // The login is never in a log line.
    EXPECT_EQ(log.count_containing("localauth"), 0);
  }
}

TEST(PlatformApi, UnsetSlotsAnswerNothingAndListingsSwallowFailures) {
  platformapi p;
  // These four calls have no result to check; they pass by returning with no slot set and, for the
  // launch, with a null logger.
  p.set_autostart(true);
  p.launch_web_ui("u", "p", "http://127.0.0.1:1", "", nullptr, false, false);
  p.restart_for_update();
  p.clear_notifications();
  EXPECT_EQ(p.generate_uuid(), "");
  EXPECT_FALSE(p.notify(2, "t", "m", 0, "", "c", "l"));
  EXPECT_FALSE(p.is_default_handler(nullptr));
  EXPECT_FALSE(p.make_default_handler(nullptr));
  EXPECT_EQ(p.pick_path({0, {}}), "");
  EXPECT_TRUE(p.list_directory("/", true, true).empty());
  EXPECT_TRUE(p.list_volumes().empty());

  // The flags reach the listing in the slot's order (folders, files).
  std::vector<std::string> asked;
  p.set_on_list_directory([&](std::string const& path, bool folders, bool files) {
    // Recorded before the throw, so the failing call is listed as well: (true, false) on "/ok"
    // gives "/ok folders", and (false, true) on "/unreadable" gives "/unreadable files".
    asked.push_back(path + (folders ? " folders" : "") + (files ? " files" : ""));
    if (path == "/unreadable") throw std::runtime_error("denied");
    return std::vector<browser_record>{{{"name", "x"}}};
  });
  EXPECT_EQ(p.list_directory("/ok", true, false).size(), 1u);
  EXPECT_TRUE(p.list_directory("/unreadable", false, true).empty());
  EXPECT_EQ(asked, (std::vector<std::string>{"/ok folders", "/unreadable files"}));

  // 32 uppercase hex digits without dashes, and a second call gives another value.
  auto const id = random_uuid_hex();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(id, random_uuid_hex());
}

TEST(PlatformApi, WideTextRoundTripsAndRefusesMalformedUtf8) {
  struct row {
    std::string in;
    bool ok;
  };
  // The valid rows cover characters of one to four bytes. The refused ones are an overlong form, a
  // surrogate, a code point above U+10FFFF, a sequence cut short and a continuation byte on its
  // own.
  std::vector<row> const rows{{"plain", true},
                              {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xac", true},
                              {"\xc0\xaf", false},
                              {"\xed\xa0\x80", false},
                              {"\xf4\x90\x80\x80", false},
                              {"\xe2\x82", false},
                              {"\x80", false}};
  for (auto const& r : rows) {
    auto const w = utf8_to_wide(r.in);
    // Text and error go together: a refused input has no text and a non-empty error, so a caller
    // can tell it from an empty string.
    EXPECT_EQ(w.text.has_value(), r.ok) << r.in;
    if (w.text)
      EXPECT_EQ(wide_to_utf8(*w.text), r.in);
    else
      EXPECT_FALSE(w.error.empty());
  }
}

}  // namespace
}  // namespace velmora::test
