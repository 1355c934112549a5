// The full list's rows are written as text one row at a time: the reply
// over HTTP is byte for byte the document the list makes, for names and
// folders that need escaping, and a row that cannot be written fails the
// reply as the document's text always did.
#include "libtorrent-webui/src/auth/permissions.hpp"
#include "libtorrent-webui/src/server/webui_server.hpp"
#include "libtorrent-webui/src/webui/api_reply.hpp"
#include "libtorrent-webui/src/webui/velmora_webui.hpp"
#include "tests/history/history_fixture.hpp"
#include "tests/support/http_client.hpp"

namespace velmora::test {
namespace {

class list_text_test : public history_test {
 protected:
  list_text_test() {
    make_history();
    // No account store: everybody has full rights, the token is empty.
    webui_ = std::make_unique<velmora::velmora_webui>(*ses_, nullptr, nullptr, nullptr, nullptr,
                                                      history_.get(), nullptr);
    server_ = std::make_unique<webui_server>(nullptr);
    server_->add_handler(webui_.get());
    server_->start(0, std::nullopt, 2);
  }
  ~list_text_test() override {
    server_.reset();
    webui_.reset();
  }

  void add(std::string const& name, std::string const& folder) {
    auto p = params_for(fake_torrent(name, 40000 + static_cast<std::int64_t>(added_)), {});
    p.save_path = folder;
    ses_->async_add_torrent(std::move(p));
    ++added_;
  }

  // Every added torrent listed, with its status after one state update.
  void list_all() {
    ASSERT_TRUE(pump_until([&] { return entry_count() == added_; }, 60s));
    state_update();
  }

  // The reply's text as the list's document gives it (or the failure body).
  std::string document_body(std::string const& query) {
    nlohmann::json reply = nlohmann::json::object();
    reply["build"] = 10202;
    webui_->list(reply, query, &velmora::full_permissions::instance());
    try {
      return api_reply_text(reply);
    } catch (nlohmann::json::exception const& e) {
      return std::string("{ \"message\": \"exception: ") + e.what() + "\" }";
    }
  }

  raw_reply http_list(std::string const& query) {
    return raw_http_exchange(static_cast<std::uint16_t>(server_->bound_port()),
                             "GET /gui/?token=&" + query +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 "Authorization: Basic YTpi\r\n\r\n",
                             30s);
  }

  std::unique_ptr<velmora::velmora_webui> webui_;
  std::unique_ptr<webui_server> server_;
  std::size_t added_ = 0;
};

TEST_F(list_text_test, the_full_list_over_http_is_the_lists_document_byte_for_byte) {
  std::string const plain = sandbox().sub("Downloads", true);
  std::string const odd = sandbox().sub(
      "F\xc3\xa4"
      "cher \"quoted\" \\ back",
      true);
  struct row {
    std::string name;
    std::string folder;
  };
  std::vector<row> const rows = {
      {"plain", plain},
      {"with \"quotes\" and \\ backslash", plain},
      {"\xc3\x9c"
       "n\xc3\xaf"
       "c\xc3\xb6"
       "d\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xac",
       odd},
      {"tab\there", odd},
      {std::string(300, 'x'), plain},
      {"</script><b>", odd},
  };
  // No torrent yet: an empty list.
  auto const empty = http_list("list=1");
  ASSERT_EQ(empty.status(), 200) << empty.raw;
  EXPECT_EQ(empty.body(), document_body("list=1"));

  for (auto const& r : rows) add(r.name, r.folder);
  // Enough further rows that the text outgrows its first estimate.
  for (int i = 0; i < 200; ++i)
    add("filler " + std::to_string(i) + std::string(i % 37, 'y'), plain);
  list_all();
  auto const full = http_list("list=1");
  ASSERT_EQ(full.status(), 200) << full.raw.substr(0, 300);
  std::string const expected = document_body("list=1");
  EXPECT_EQ(full.body(), expected);
  EXPECT_EQ(full.header("Content-Length"), std::to_string(expected.size()));
  auto const parsed = nlohmann::json::parse(full.body(), nullptr, false);
  ASSERT_TRUE(parsed.is_object() && parsed.contains("torrents") && parsed.contains("torrentc"))
      << full.body().substr(0, 300);
  EXPECT_EQ(parsed["torrents"].size(), added_);
  // An incremental list is written as before.
  std::string const cid = std::to_string(parsed["torrentc"].get<int>() - 1);
  EXPECT_EQ(http_list("list=1&cid=" + cid).body(), document_body("list=1&cid=" + cid));
}

TEST_F(list_text_test, a_row_that_is_not_valid_utf8_fails_the_reply_as_before) {
  add("fine", sandbox().sub("Downloads", true));
  add("bad folder", sandbox().sub("bad\xff", true));
  list_all();
  auto const reply = http_list("list=1");
  ASSERT_EQ(reply.status(), 200);
  std::string const expected = document_body("list=1");
  EXPECT_TRUE(expected.starts_with("{ \"message\": \"exception: ")) << expected;
  EXPECT_EQ(reply.body(), expected);
}

}  // namespace
}  // namespace velmora::test
