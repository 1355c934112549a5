/*
 * Pins the exact text that reports are made of: query strings, labels, ids, the user agent,
 * request heads, JSON bodies and endpoint URLs. Most tests run a table of inputs through one
 * function, while those for browser and platform names build their own XDG directories and
 * environment so the machine's settings stay out. The pieces build on one another: query encoding
 * shapes the legacy and analytics payloads, and the default browser's name ends up in the user
 * agent.
 */
#include <gtest/gtest.h>

#include "net/request_writer.hpp"
#include "net/url.hpp"
#include "telemetry/analytics/analytics_reporter.hpp"
#include "telemetry/reports/report_payloads.hpp"
#include "telemetry/reports/report_platform.hpp"
#include "telemetry/reports/report_query.hpp"
#include "telemetry/reports/report_request.hpp"
#include "telemetry/reports/utf8_check.hpp"
#include "telemetry/update/default_browser.hpp"
#include "tests/paths/scoped_env.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

#include "core/paths/platform_info.hpp"
#include "telemetry/reports/report_endpoints.hpp"

namespace velmora {
namespace {

TEST(report_query, build_skips_empty_values_and_encodes_everything_reserved) {
  struct row {
    query_params params;
    std::string query;
  };
  // Keys come out in sorted order however the row lists them. Letters, digits and "-", "_", ".",
  // "~" stay as they are, and a space becomes %20, not "+". Encoding CR and LF keeps a label from
  // breaking out of its line in a request.
  row const rows[] = {
      {{}, ""},
      {{{"a", ""}, {"b", ""}}, ""},
      {{{"b", "2"}, {"a", "1"}, {"c", ""}}, "a=1&b=2"},
      {{{"v", "1.5.0.6261"}, {"t", "event"}, {"x", "A-z_0~"}}, "t=event&v=1.5.0.6261&x=A-z_0~"},
      {{{"cid", "a&b=c"}}, "cid=a%26b%3Dc"},
      {{{"el", "50%#?"}}, "el=50%25%23%3F"},
      {{{"el", "line\r\nX-Forged: 1"}}, "el=line%0D%0AX-Forged%3A%201"},
      {{{"el", "caf\xC3\xA9"}}, "el=caf%C3%A9"},
      {{{"el", "http://127.0.0.1:19575/gui/"}}, "el=http%3A%2F%2F127.0.0.1%3A19575%2Fgui%2F"},
  };
  for (auto const& r : rows) {
    EXPECT_EQ(build_query(r.params), r.query);
    EXPECT_EQ(build_url_query(r.params), r.query.empty() ? "" : "?" + r.query);
    // Whatever the values hold, parsing gives the same parameters back.
    query_params kept;
    // Empty values are never written, so parsing cannot give them back and they must be left out
    // of the expected map. For b=2, a=1 and an empty c, kept holds just a and b.
    for (auto const& [k, v] : r.params)
      if (!v.empty()) kept[k] = v;
    EXPECT_EQ(parse_query("?" + r.query), kept) << r.query;
  }
}

TEST(report_query, parse_splits_before_it_decodes) {
  struct row {
    std::string text;
    query_params params;
  };
  // Both "?" and "&" separate items, so "x?a=1?b=2" drops "x" and yields a and b. An item without
  // "=" or with an empty value is dropped, but an empty key is kept. The last duplicate wins, and
  // a broken escape stays as written. Decoding comes after splitting, so %3F and %26 inside a
  // value do not cut it short.
  row const rows[] = {
      {"a=1&b=2", {{"b", "2"}}},  // the text before the first separator is ignored
      {"?a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"x?a=1?b=2", {{"a", "1"}, {"b", "2"}}},
      {"?a&b=&=c&d=4", {{"", "c"}, {"d", "4"}}},
      {"?a=1&a=2", {{"a", "2"}}},
      {"?el=a%3Fb%26c%3Dd&ev=1", {{"el", "a?b&c=d"}, {"ev", "1"}}},
      {"?bad=%zz%4", {{"bad", "%zz%4"}}},
      {"", {}},
  };
  for (auto const& r : rows) EXPECT_EQ(parse_query(r.text), r.params) << r.text;
}

TEST(report_query, the_local_login_leaves_a_label) {
  struct row {
    char const* label;
    char const* kept;
  };
  // The parameter name is compared after decoding and without regard to case, so "local%61uth" and
  // "LocalAuth" go too, while the longer "localauthx" stays. A "?" or "#" with nothing left behind
  // it is removed as well, and so is a user:password@ part before the host.
  row const rows[] = {
      {"http://127.0.0.1:19575/gui/?localauth=user:password", "http://127.0.0.1:19575/gui/"},
      {"http://127.0.0.1:19575/gui/?a=1&localauth=user:password&b=2",
       "http://127.0.0.1:19575/gui/?a=1&b=2"},
      {"http://h/gui/?localauth=u:p&b=2", "http://h/gui/?b=2"},
      {"http://h/gui/#localauth=u:p", "http://h/gui/"},
      {"http://h/gui/?x=1#LocalAuth=u:p", "http://h/gui/?x=1"},
      {"http://h/gui/?local%61uth=u:p", "http://h/gui/"},
      {"http://user:password@h:1/x?y=2", "http://h:1/x?y=2"},
      {"vlweb_startup", "vlweb_startup"},
      {"http://h/gui/?localauthx=1", "http://h/gui/?localauthx=1"},
  };
  for (auto const& r : rows) EXPECT_EQ(without_local_login(r.label), r.kept) << r.label;
}

TEST(report_text, utf8_validity) {
  struct row {
    std::string text;
    bool valid;
  };
  // Valid limits are paired with their invalid neighbours: ED 9F BF is U+D7FF and ED A0 80 is the
  // first surrogate, F4 8F BF BF is the last code point and F4 90 80 80 is one past it.
  row const rows[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\xED\x9F\xBF", true},      // U+D7FF
      {"\xC3", false},             // cut off
      {"\xE2\x82", false},
      {"\xFF", false},
      {"\xC0\xAF", false},  // overlong
      {"\xC1\xBF", false},
      {"\xE0\x80\xAF", false},
      {"\xF0\x8F\xBF\xBF", false},
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},
      {"a\xC3\xA9\xC3", false},
  };
  for (auto const& r : rows)
    EXPECT_EQ(is_valid_utf8(r.text), r.valid) << testing::PrintToString(r.text);
}

TEST(report_text, local_id_of_a_zero_uid) {
  // A fixed uid pins the derivation: any change to it would give the same uid a different id.
  EXPECT_EQ(analytics_reporter::local_id_of({}), "da62e8b7a6588f68651e606d790da4cba3cb4b96");
}

TEST(report_text, browser_names_and_the_mimeapps_order) {
  // The .app or .desktop suffix is cut off and "Google " is removed, even in the middle of a name.
  EXPECT_EQ(browser_name_from_file("Google Chrome.app"), "Chrome");
  EXPECT_EQ(browser_name_from_file("firefox-esr.desktop"), "firefox-esr");
  EXPECT_EQ(browser_name_from_file("org.Google Chrome.desktop"), "org.Chrome");
  EXPECT_EQ(browser_name_from_file(""), "");

  test::temp_dir dir;
  test::scoped_env env;
  // All five variables are set, so no list file or desktop name of the machine running the test
  // takes part.
  env.set("XDG_CONFIG_HOME", dir.sub("config"));
  env.set("XDG_CONFIG_DIRS", dir.sub("etc") + ":" + dir.sub("etc2"));
  env.set("XDG_DATA_HOME", dir.sub("data"));
  env.set("XDG_DATA_DIRS", dir.sub("share"));
  env.set("XDG_CURRENT_DESKTOP", "GNOME:Unity");
  // Directories rank from the user's config through the system config to the data directories,
  // which add "applications/". Within a directory the desktops' files come first, in lower case
  // and in the order of XDG_CURRENT_DESKTOP, then the plain one. Five directories with three names
  // give fifteen paths.
  EXPECT_EQ(mimeapps_files(),
            (std::vector<std::string>{
                dir.sub("config/gnome-mimeapps.list"), dir.sub("config/unity-mimeapps.list"),
                dir.sub("config/mimeapps.list"), dir.sub("etc/gnome-mimeapps.list"),
                dir.sub("etc/unity-mimeapps.list"), dir.sub("etc/mimeapps.list"),
                dir.sub("etc2/gnome-mimeapps.list"), dir.sub("etc2/unity-mimeapps.list"),
                dir.sub("etc2/mimeapps.list"), dir.sub("data/applications/gnome-mimeapps.list"),
                dir.sub("data/applications/unity-mimeapps.list"),
                dir.sub("data/applications/mimeapps.list"),
                dir.sub("share/applications/gnome-mimeapps.list"),
                dir.sub("share/applications/unity-mimeapps.list"),
                dir.sub("share/applications/mimeapps.list")}));
  // None of the listed files exists yet, and missing files lead to an empty result, not an error.
  EXPECT_EQ(default_browser(), "");

  auto defaults = [](std::string const& lines) { return "[Default Applications]\n" + lines; };
  // This file is in the lowest ranked directory and the "http" one below ranks higher, so the
  // expected result needs a search of every file for "https" before "http" is tried.
  test::write_text(dir.sub("share/applications/mimeapps.list"),
                   defaults("x-scheme-handler/https=system.desktop\n"));
  test::write_text(dir.sub("etc/mimeapps.list"),
                   defaults("x-scheme-handler/http=plain-http.desktop\n"));
  EXPECT_EQ(default_browser(), "system.desktop");  // "https" anywhere wins over "http"
  // An entry under [Added Associations] does not count, nor does the one for text/html. In the
  // "https" list the empty item before the first semicolon is skipped and the next one is taken.
  test::write_text(dir.sub("config/mimeapps.list"),
                   "[Added Associations]\nx-scheme-handler/https=added.desktop\n" +
                       defaults("text/html=html.desktop\nx-scheme-handler/https=;Google "
                                "Chrome.desktop;other.desktop\n"));
  EXPECT_EQ(default_browser(), "Google Chrome.desktop");
  EXPECT_EQ(default_browser_name(), "Chrome");
  // The desktop's own file outranks mimeapps.list in the same directory, so it wins over the entry
  // just written there.
  test::write_text(dir.sub("config/unity-mimeapps.list"),
                   defaults("x-scheme-handler/https=unity.desktop\n"));
  EXPECT_EQ(default_browser(), "unity.desktop");
}

TEST(report_text, user_agent_and_platform) {
  EXPECT_EQ(architecture_name("aarch64"), "arm64");
  EXPECT_EQ(architecture_name("x86_64"), "x86_64");
  EXPECT_TRUE(macos_product_version().starts_with("macOS"));
  EXPECT_EQ(macos_product_version(), "macOS" + os_version_string());

  test::temp_dir dir;
  test::scoped_env env;
  for (char const* v : {"XDG_CONFIG_DIRS", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CURRENT_DESKTOP"})
    env.set(v, dir.sub("none"));
  env.set("XDG_CONFIG_HOME", dir.sub("config"));
  // LANGUAGE takes precedence over LC_ALL in gettext, so it is cleared to let LC_ALL decide. The
  // agent then shows pt_BR.UTF-8 as "pt-br", with the character set dropped.
  env.set("LANGUAGE", std::nullopt);
  env.set("LC_ALL", "pt_BR.UTF-8");
  test::write_text(dir.sub("config/mimeapps.list"),
                   "[Default Applications]\nx-scheme-handler/https=Google Chrome.desktop\n");
  std::string os = os_version_string();
  // The agent writes the system version with underscores, so 10.15.7 would read 10_15_7.
  std::replace(os.begin(), os.end(), '.', '_');
  EXPECT_EQ(make_user_agent(),
            "Mozilla/5.0 (Mac OS X " + os + "; vlweb 1.5.0.6261; pt-br) Chrome/1.0.0");
}

TEST(report_text, request_head_with_and_without_a_port) {
  struct row {
    char const* url;
    char const* method;
    std::string body;
    std::string head;
  };
  // The Host header leaves out the port when it is the scheme's default, 80 for http and 443 for
  // https, even if the URL spells it out. Port 8080 stays. Content-Length is sent even when the
  // body is empty.
  row const rows[] = {
      {"http://127.0.0.1/checkupdate.php?h=1", "GET", "",
       "GET /checkupdate.php?h=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: UA\r\nAccept-Encoding: "
       "gzip\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n"},
      {"https://127.0.0.1:443/update/update.json", "GET", "",
       "GET /update/update.json HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: UA\r\nAccept-Encoding: "
       "gzip\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n"},
      {"http://127.0.0.1:8080/e?i=4103", "POST", "",
       "POST /e?i=4103 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: UA\r\nAccept-Encoding: "
       "gzip\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n"},
      {"http://127.0.0.1:80/collect", "POST", "v=1",
       "POST /collect HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: UA\r\nAccept-Encoding: gzip\r\n"
       "Content-Length: 3\r\nConnection: close\r\n\r\n"},
  };
  for (auto const& r : rows) {
    std::error_code ec;
    auto u = net::parse_url(r.url, ec);
    // Ends the test on a URL that does not parse, before it is dereferenced below.
    ASSERT_TRUE(u) << r.url;
    auto req = make_report_request(r.method, *u, r.body, "UA");
    // A false result means that the request is valid.
    EXPECT_FALSE(net::validate_request(req)) << r.url;
    EXPECT_EQ(net::serialize_head(req), r.head);
  }
}

TEST(report_payloads, bench_body_members_and_redaction) {
  struct row {
    nlohmann::json event;
    std::string expected_members;  // the event's own members in the body, "" for none
    bool built;
  };
  // Invalid UTF-8 in a top-level string is replaced by a marker, but inside a nested object it
  // makes the whole body empty. A null event adds no members and still gives a body, whereas an
  // array gives none.
  row const rows[] = {
      {{{"action", "v3.1.5.0.6261.vlweb.process_startup"}},
       R"("action":"v3.1.5.0.6261.vlweb.process_startup")",
       true},
      {{{"a", "\xC3"}, {"b", "\xFF"}, {"c", "\xC3\xA9"}},
       R"("a":"invalid_utf8_redacted","b":"invalid_utf8_redacted","c":"é")",
       true},
      {nullptr, "", true},
      {{{"cl", "mine"}}, "", true},  // replaces the fixed member
      {{{"n", {{"deep", "\xC3"}}}}, "", false},
      {nlohmann::json::array({1}), "", false},
  };
  for (auto const& r : rows) {
    bench_ping_payload p("http://127.0.0.1/e?i=4103", "web_mac_startup", r.event);
    p.set_client_id("H1");
    std::string const body = p.body();
    if (!r.built) {
      // The replacing handler is needed because a plain dump() throws on invalid UTF-8, which
      // would hide the failure message.
      EXPECT_EQ(body, "") << r.event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      continue;
    }
    auto j = nlohmann::json::parse(body);
    EXPECT_EQ(j["h"], "H1");
    EXPECT_EQ(j["cl"], r.event.contains("cl") ? "mine" : "vlweb");
    EXPECT_EQ(j["ostype"], "macos");
    EXPECT_EQ(j["v"], 44046453);
    EXPECT_EQ(j["rev"], 6261);
    EXPECT_EQ(j["eventName"], "web_mac_startup");
    EXPECT_EQ(j["osarch"], os_architecture());
    EXPECT_EQ(j["osv"], macos_product_version());
    EXPECT_TRUE(j["cts"].is_number_integer());
    if (!r.expected_members.empty()) {
      // The trailing comma shows that the event's own members come first and the fixed ones
      // follow.
      EXPECT_TRUE(body.starts_with("{" + r.expected_members + ",")) << body;
    }
  }
  // The client hash is shared: one ping's id shows in a ping built later.
  bench_ping_payload first("", "a", nullptr), second("", "b", nullptr);
  first.set_client_id("H2");
  EXPECT_EQ(nlohmann::json::parse(second.body())["h"], "H2");
}

TEST(report_payloads, cfu_and_ga_parameters) {
  cfu_legacy_payload cfu("http://127.0.0.1/checkupdate.php", "", "L");
  std::string const osv = percent_encode(macos_product_version());
  // There is no "h" while the client id is empty, because empty values are skipped. Once the id is
  // set below, "h" takes its sorted place between "cl" and "iid".
  EXPECT_EQ(cfu.url(), "http://127.0.0.1/checkupdate.php?cl=vlweb_mac&iid=L&osv=" + osv +
                           "&prodv=1.5.0.6261&v=44046453");
  cfu.set_client_id("C");
  EXPECT_EQ(cfu.body(), "?cl=vlweb_mac&h=C&iid=L&osv=" + osv + "&prodv=1.5.0.6261&v=44046453");
  EXPECT_EQ(cfu_legacy_payload("", "C", "L").url(), "");  // endpoint off

  // With 101 as the sample percentage "sf" is left out, while 100 below is sent as sf=100. This
  // event gets ev=1 and ni=1, and the one with kind 1 and value 7 gets 0 for both, so "ev" does
  // not repeat the value passed in.
  ga_payload ga("http://127.0.0.1/collect", "UA-1", "", 101,
                {.kind = 0, .category = "c", .action = "a", .label = "l", .value = 0});
  EXPECT_EQ(ga.body(), "an=vlweb&av=1.5.0.6261&ea=a&ec=c&el=l&ev=1&ni=1&t=event&tid=UA-1&v=1");
  ga.set_client_id("C");
  // This body has no leading "?", unlike the legacy one. Without it the parser would ignore
  // everything before the first "&".
  auto q = parse_query("?" + ga.body());
  EXPECT_EQ(q["cid"], "C");
  ga_payload sampled("", "UA-1", "C", 100,
                     {.kind = 1, .category = "c", .action = "a", .label = "l", .value = 7});
  q = parse_query("?" + sampled.body());
  EXPECT_EQ(q["sf"], "100");
  EXPECT_EQ(q["ev"], "0");
  EXPECT_EQ(q["ni"], "0");
}

TEST(report_endpoints, malformed_overrides_turn_their_endpoint_off) {
  config c;
  c.legacy_cfu_url = "http://127.0.0.1:1/checkupdate.php";
  c.collect_url = "not a url";
  c.bench_url = "ftp://b{id}.example";
  c.ga_tracking_id = "UA-9";
  test::log_capture log("analytics_reporter");
  // One bad override does not affect the others: the legacy URL is kept, while the collect and
  // bench URLs become empty and log one error apiece.
  auto e = report_endpoints::from_config(c, log.logger().get());
  EXPECT_EQ(e.legacy_cfu, c.legacy_cfu_url);
  EXPECT_EQ(e.collect, "");
  EXPECT_EQ(e.bench_url(4103), "");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "error report endpoint VELMORA_COLLECT_URL is malformed; its reports are off\n",
                "error report endpoint VELMORA_BENCH_URL is malformed; its reports are off\n"}));
  // {id} is replaced by the argument, 65, and {build} by 6261. The final slash is not doubled when
  // "/e?i=65" is added, and the port is kept.
  c.bench_url = "http://b{id}-{build}.bench.example:81/";
  EXPECT_EQ(report_endpoints::from_config(c, log.logger().get()).bench_url(65),
            "http://b65-6261.bench.example:81/e?i=65");
}

}  // namespace
}  // namespace velmora
