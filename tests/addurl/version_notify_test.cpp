// "getversion" and "notify" called on the web-UI handler over a loopback
// engine and the core's stores.
#include <gtest/gtest.h>

#include <libtorrent/session.hpp>

#include "tests/support/test_env.hpp"
#include "tests/support/webui_actions.hpp"

namespace velmora::test {
namespace {

class version_notify_test : public sandbox_test {
 protected:
  webui_actions actions_;
  velmora_webui& webui() { return actions_.webui(); }
};

TEST_F(version_notify_test, version_has_seven_members_then_eight) {
  // Called with read-only rights: the version is open to accounts that may change nothing.
  auto v = actions_.call("action=getversion", read_only_permissions::instance())["version"];
  ASSERT_TRUE(v.is_object());
  // "new_version" is left out, not sent empty, until set_new_version has been called.
  EXPECT_EQ(v.size(), 7u) << v;
  EXPECT_EQ(v["major_version"], 1);
  EXPECT_EQ(v["minor_version"], 2);
  EXPECT_EQ(v["product_code"], "server");
  EXPECT_EQ(v["vlweb_version"], webui().version());
  EXPECT_EQ(v["peer_id"], webui().peer_id());
  // A BitTorrent peer id has 20 bytes, which makes 40 characters in hex.
  EXPECT_EQ(v["peer_id"].get<std::string>().size(), 40u);
  // Compared with the engine's live settings, so the reply has to report what peers and trackers
  // are told.
  EXPECT_EQ(v["user_agent"],
            actions_.engine().get_settings().get_str(lt::settings_pack::user_agent));
  EXPECT_FALSE(v["engine_version"].get<std::string>().empty());

  webui().set_new_version("1.6.0.7000");
  v = actions_.call("action=getversion")["version"];
  EXPECT_EQ(v.size(), 8u);
  EXPECT_EQ(v["new_version"], "1.6.0.7000");
}

TEST_F(version_notify_test, notify_reads_its_parameters_and_posts) {
  struct row {
    std::string args;
    std::string result;
    std::string message;  // exact, or the start of the task handler's text
    bool posted;
  };
  // The two titles sit on either side of the limit: 300 characters are refused, 299 pass.
  std::string const long_title(300, 't');
  std::string const max_title(299, 't');
  // Parameter names match in any case, as the row with "L", "TI", "M" and "C" shows. An unknown
  // level or code fails although every required parameter is there.
  row const rows[] = {
      {"&l=i&ti=T&m=M", "failure", "Can't find required parameter 'c'", false},
      {"&ti=T&m=M&c=1", "failure", "Can't find required parameter 'l'", false},
      {"&l=i&ti=" + long_title + "&m=M&c=1", "failure", "Parameter 'ti' value is too long", false},
      {"&l=i&ti=" + max_title + "&m=M&c=1", "success", "", true},
      {"&l=w&ti=Hello+there&m=caf%C3%A9&c=3", "success", "", true},
      {"&L=e&TI=T&M=M&C=2&th=abc&ca=cat&ln=lab", "success", "", true},
      {"&l=x&ti=T&m=M&c=1", "failure", "", false},
      {"&l=i&ti=T&m=M&c=99", "failure", "", false},
  };
  std::size_t posted = 0;
  for (auto const& r : rows) {
    auto const n = actions_.call("action=notify" + r.args)["notification"];
    EXPECT_EQ(n["result"], r.result) << r.args;
    // An empty expected message means two things: on success the reply's message must be empty, on
    // failure it must hold some text that the row does not spell out.
    if (!r.message.empty() || r.result == "success") {
      EXPECT_EQ(n["message"], r.message) << r.args;
    } else {
      EXPECT_FALSE(n["message"].get<std::string>().empty()) << r.args;
    }
    if (r.posted) ++posted;
    // The total is checked after every row, so a refused call that still posted is caught at its
    // own row.
    EXPECT_EQ(actions_.platform.notifications().size(), posted) << r.args;
  }
  auto const notes = actions_.platform.notifications();
  // Three rows post, in table order: the 299-character title, "Hello there" and the upper-case
  // names, so index 1 is the second of them.
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[1].title, "Hello there");
  EXPECT_EQ(notes[1].message, "caf\xc3\xa9");
  EXPECT_EQ(notes[1].code, 3);
  // The subject comes from "th" and is empty when that is not given.
  EXPECT_EQ(notes[1].subject, "");
  EXPECT_EQ(notes[2].subject, "abc");
}

}  // namespace
}  // namespace velmora::test
