// The relay client inside the real core: a user name set through the web-UI
// API attaches to the configured relay, relayed requests are answered, and
// quitting ends the channel.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "tests/support/core_api_fixture.hpp"
#include "tests/support/fake_relay.hpp"
#include "tests/support/remote_browser.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {
namespace {

class relay_core_test : public core_api_test {
 protected:
  relay_core_test() {
    cfg().relay_host = "relay.test";
    cfg().relay_port = relay.port();
    cfg().relay_register_host = "register.test";
    cfg().relay_register_port = relay.register_port();
  }

  fake_relay relay{{"127.0.0.2"}};
};

TEST_F(relay_core_test, setting_the_user_name_attaches_and_the_channel_answers) {
  auto unknown = relay_reply::with_status(400, R"({"code":"/api/attach/no_such_user"})");
  relay.on_attach(fake_relay::sequence({unknown, relay_reply::ok()}));
  start_core();
  core().get_resolver()->set_override("relay.test", {boost::asio::ip::make_address("127.0.0.2")});
  core().get_resolver()->set_override("register.test",
                                      {boost::asio::ip::make_address("127.0.0.1")});
  EXPECT_EQ(relay.attaches().size(), 0u);  // no user name yet

  api().call("action=setsetting&s=webui.vlconnect_username&v=alice");
  ASSERT_TRUE(relay.wait_for_channel(1));
  auto const got = relay.attaches();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(relay.registrations().size(), 1u);
  EXPECT_NE(relay.registrations()[0].body.find("&username=alice&"), std::string::npos);
  EXPECT_EQ(got[1].header("Authorization"), "Basic YWxpY2U6cGx1bXZhc2U=");  // alice:plumvase
  EXPECT_NE(got[1].target.find("&p=" + std::to_string(core().engine().listen_port()) + "&"),
            std::string::npos)
      << got[1].target;

  auto const a = relay.exchange("GET /gui/keepalive HTTP/1.1\r\nx-orvik-rid: 1\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200u);
  EXPECT_EQ(a->header("x-orvik-rid"), "1");

  h.destroy();  // quitting closes the channel
  EXPECT_TRUE(relay.wait_for_channel_closed());
}

TEST_F(relay_core_test, a_remote_browser_logs_in_and_reads_the_list_of_the_real_core) {
  relay.on_attach(fake_relay::sequence({relay_reply::ok()}));
  start_core();
  core().get_resolver()->set_override("relay.test", {boost::asio::ip::make_address("127.0.0.2")});
  api().call("action=setsetting&s=webui.vlconnect_password&v=pass%26word");
  api().call("action=setsetting&s=webui.vlconnect_username&v=carol");
  ASSERT_TRUE(relay.wait_for_channel(1));
  auto const send = [&](std::string r) { return relay.exchange(std::move(r)); };

  remote_browser wrong(send);
  EXPECT_FALSE(wrong.login("carol", "password"));
  remote_browser halfway(send);
  ASSERT_TRUE(halfway.stage1());
  ASSERT_EQ(halfway.stage2()->status, 200u);
  EXPECT_EQ(halfway.get("/gui/token.html")->status, 404u);

  remote_browser b(send);
  ASSERT_TRUE(b.login("carol", "pass&word"));
  ASSERT_EQ(b.token().size(), 64u);
  auto const listed = b.api("list=1&cid=0");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200u);
  auto const j = nlohmann::json::parse(listed->body);
  EXPECT_EQ(j.at("build"), 10202);
  EXPECT_TRUE(j.contains("torrents") || j.contains("torrentp")) << listed->body;
  // An action of the real table, through the form.
  auto const got = b.api("", {{"x", "1"}, {"action", "getsettings"}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200u);
  auto const pong = b.api("action=getsettings");
  ASSERT_TRUE(pong);
  EXPECT_TRUE(nlohmann::json::parse(pong->body).contains("settings")) << pong->body;

  h.destroy();
  EXPECT_TRUE(relay.wait_for_channel_closed());
}

}  // namespace
}  // namespace velmora::test
