// The rights table: the actions that read this machine's folders, read or
// change what every account's web UI shares, or reach other hosts, asked
// over HTTP of a real core by each kind of caller (a full account, a
// read-only one, a guest that may only look at the torrent list, and no
// credentials), each checked by what it did, against what that kind may do.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "core/paths/paths.hpp"
#include "libtorrent-webui/src/create/action_args.hpp"
#include "tests/support/chosen_permissions.hpp"
#include "tests/support/core_api_fixture.hpp"

namespace velmora::test {
namespace {

enum kind : std::size_t { full, read_only, guest, nobody, kinds };
constexpr std::array<char const*, kinds> kind_names = {"full", "read-only", "guest",
                                                       "no credentials"};

constexpr rights guest_rights = [] {
  rights r = no_rights;
  r.list = true;
  r.getsettings = true;
  r.status = true;
  return r;
}();

// The group the guest account's line names: the first after the three
// fixed ones.
constexpr int guest_group = 3;

class rights_table_test : public core_api_test {
 protected:
  void SetUp() override {
    start_core(core_test_account_line("visitor", "visitor", guest_group));
    ASSERT_EQ(core().authentication().add_group(guest_rights_), guest_group);
  }

  static std::string credentials(kind k) {
    switch (k) {
      case full: return core_api::admin();
      case read_only: return core_api::guest();
      case guest: return basic_credentials("visitor", "visitor");
      default: return {};
    }
  }

  // A request with the kind's credentials and the session token.
  raw_reply send(kind k, std::string const& method, std::string const& target,
                 std::string const& body = {}) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          credentials(k) + "X-Vlweb-Token: " + api().token() + "\r\n";
    if (method == "PUT") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return raw_http_exchange(api().port(), request + "\r\n" + body);
  }
  // A query-API action; its reply, or null when it was not answered with 200.
  nlohmann::json action(kind k, std::string const& query) {
    auto const reply = api().get(query, credentials(k));
    if (reply.status() != 200) return nullptr;
    return nlohmann::json::parse(reply.body(), nullptr, false);
  }
  bool set_setting(kind k, std::string const& name, std::string const& value) {
    return !action(k, "action=setsetting&s=" + name + "&v=" + escape_arg(value)).is_null();
  }

  // A store row written by the full account.
  void admin_put(std::string const& key, std::string const& value) {
    ASSERT_EQ(send(full, "PUT", key, value).status(), 200);
  }
  int admin_get_status(std::string const& key) { return send(full, "GET", key).status(); }

  // A program setting kept as text: did the kind's value land?
  std::function<bool(kind)> text_setting(std::string name, char const* store_key) {
    return [this, name, store_key](kind k) {
      std::string const value = std::string("from-") + kind_names[k];
      set_setting(k, name, value);
      return core().settings().get_str(store_key, "") == value;
    };
  }
  // An on/off program setting: did the kind turn it over?
  std::function<bool(kind)> flag_setting(std::string name, char const* store_key,
                                         std::int64_t def) {
    return [this, name, store_key, def](kind k) {
      bool const before = core().settings().get_int(store_key, def) != 0;
      set_setting(k, name, before ? "0" : "1");
      return (core().settings().get_int(store_key, def) != 0) != before;
    };
  }

  chosen_permissions const guest_rights_{guest_rights};
};

TEST_F(rights_table_test, each_action_for_each_kind_of_caller) {
  std::string const folder = sandbox().path().string();
  admin_put("/store/shared", "shared value");

  struct row {
    char const* action;
    std::function<bool(kind)> done;   // asks as the kind; whether it took effect
    std::array<bool, kinds> allowed;  // full, read-only, guest, no credentials
  };
  row const rows[] = {
      {"GET /store",
       [&](kind k) {
         auto const r = send(k, "GET", "/store/shared");
         return r.status() == 200 && r.body() == "shared value";
       },
       {true, true, false, false}},
      {"PUT /store",
       [&](kind k) {
         std::string const key = std::string("/store/put-") + std::to_string(k);
         send(k, "PUT", key, "written");
         return admin_get_status(key) == 200;
       },
       {true, false, false, false}},
      {"DELETE /store",
       [&](kind k) {
         std::string const key = std::string("/store/delete-") + std::to_string(k);
         admin_put(key, "doomed");
         send(k, "DELETE", key);
         return admin_get_status(key) == 404;
       },
       {true, false, false, false}},
      {"setsetting webui.cookie",
       text_setting("webui.cookie", "vl_webui_cookie"),
       {true, false, false, false}},
      {"setsetting language", text_setting("language", "language"), {true, false, false, false}},
      {"setsetting autostart",
       flag_setting("autostart", "autostart", 0),
       {true, false, false, false}},
      {"setsetting wallet.enable",
       flag_setting("wallet.enable", "wallet.enable", 1),
       {true, false, false, false}},
      {"setsetting gui.show_add_torrent_dialog",
       flag_setting("gui.show_add_torrent_dialog", "gui.show_add_torrent_dialog", 1),
       {true, false, false, false}},
      {"setsetting webvui.add_torrent_new_tab",
       flag_setting("webvui.add_torrent_new_tab", "add_torrent_new_tab", 1),
       {true, false, false, false}},
      {"foldercontents",
       [&](kind k) {
         auto const r = action(k, "action=foldercontents&files=1&path=" + escape_arg(folder));
         return r.is_object() && r.contains("meta");
       },
       {true, false, false, false}},
      {"verify-path",
       [&](kind k) {
         auto const r = action(k, "action=verify-path&path=" + escape_arg(folder));
         return r.is_object() && r.contains("exists");
       },
       {true, false, false, false}},
      {"folder-size",
       [&](kind k) {
         auto const r = action(k, "action=folder-size&path=" + escape_arg(folder));
         return r.is_object() && r.contains("size");
       },
       {true, false, false, false}},
      // Nothing listens on the target's port: a forward that is let through
      // ends as a bad gateway, a refused one as forbidden before any connect.
      {"/http_proxy",
       [&](kind k) {
         auto const r = send(k, "GET", "/http_proxy/127.0.0.1/x");
         EXPECT_TRUE(r.status() == 502 || r.status() == 403) << r.raw;
         return r.status() != 403;
       },
       {true, true, false, false}},
  };

  for (auto const& r : rows) {
    // The refused kinds first, so that an effect seen is the kind's own.
    for (kind k : {nobody, guest, read_only, full}) {
      EXPECT_EQ(r.done(k), r.allowed[k]) << r.action << " by " << kind_names[k];
    }
  }
}

}  // namespace
}  // namespace velmora::test
