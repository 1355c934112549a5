// Remote login over the relayed channel: the three stages against an
// independent browser, the known answers, the bad values a browser may
// send, and the sessions that a failed or unfinished login leaves.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/remote/login_fixture.hpp"

namespace velmora::test {
namespace {

std::string const N_decimal =
    "1676094344103350613451395237643500902601355253298139045574209303098008658594735515315515238000"
    "13916"
    "5738918647899347470390105463284808489795166376737766056103746694262147761978284926913845194532"
    "18253"
    "7027880222332056836358316269133571549419141299854895226299025407683684094822482906410369676593"
    "89658"
    "897350067939";

TEST_F(login_test, stage_one_answers_the_group_and_the_salt_with_a_new_cookie_each_time) {
  open();
  std::vector<std::string> cookies;
  for (int i = 0; i < 2; ++i) {
    auto const a = relay.exchange("GET /gui/srp/?user=whoever HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200u);
    EXPECT_EQ(a->header("Content-Type"), "text/html");
    // Compact, decimal, N of 309 digits, g = 2, the salt without its zero byte.
    EXPECT_EQ(a->body, "[\"" + N_decimal + "\",\"2\",\"" + vectors::salt + "\"]");
    auto const cookie = a->header("Set-Cookie").value_or("");
    ASSERT_EQ(cookie.size(), std::string("GUID=; path=/").size() + 16) << cookie;
    EXPECT_TRUE(cookie.starts_with("GUID=") && cookie.ends_with("; path=/")) << cookie;
    EXPECT_EQ(cookie.substr(5, 16).find_first_of("+/="), std::string::npos)
        << cookie;  // URL-safe, no padding
    cookies.push_back(cookie);
  }
  EXPECT_EQ(N_decimal.size(), 309u);
  EXPECT_NE(cookies[0], cookies[1]);
}

TEST_F(login_test, login_matches_the_known_answers_and_opens_the_session) {
  open();
  auto b = browser();
  ASSERT_TRUE(b.stage1());
  EXPECT_EQ(b.salt(), vectors::salt);
  auto const two = b.stage2();
  ASSERT_TRUE(two);
  EXPECT_EQ(two->status, 200u);
  EXPECT_EQ(b.A(), vectors::A);
  EXPECT_EQ(two->body, std::string("[\"") + vectors::B + "\"]");
  auto const three = b.stage3(vectors::user, vectors::password);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->status, 200u) << three->body;
  EXPECT_EQ(b.M1(), vectors::M);
  EXPECT_EQ(three->body, std::string("[\"") + vectors::HAMK + "\"]");
  EXPECT_TRUE(b.hamk_verified());
  EXPECT_EQ(b.token().size(), 64u);
  // Nothing of the login reaches the log.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(login_test, a_proof_with_a_leading_zero_byte_is_accepted) {
  open();
  auto b = browser();
  std::vector<std::uint8_t> a;
  std::string const hex = vectors::zero_led_a_hex;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    a.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  b.set_private(a);
  ASSERT_TRUE(b.stage1());
  ASSERT_TRUE(b.stage2());
  auto const three = b.stage3(vectors::user, vectors::password);
  ASSERT_TRUE(three);
  EXPECT_EQ(b.M1(), vectors::zero_led_M);
  EXPECT_LT(b.M1().size(), 48u);  // below 2^152: the first byte is zero
  EXPECT_EQ(three->status, 200u) << three->body;
  EXPECT_EQ(three->body, std::string("[\"") + vectors::zero_led_HAMK + "\"]");
  EXPECT_TRUE(b.hamk_verified());
}

TEST_F(login_test, a_wrong_password_is_refused_and_the_session_is_gone) {
  open();
  auto b = browser();
  ASSERT_TRUE(b.stage1());
  ASSERT_TRUE(b.stage2());
  auto const three = b.stage3(vectors::user, "wrong horse");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->status, 400u);
  EXPECT_EQ(three->body, "Invalid SRP proof");
  EXPECT_FALSE(b.hamk_verified());
  auto const again = b.stage3(vectors::user, vectors::password);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404u);
  EXPECT_EQ(again->body, "User session not found");
  auto const page = b.get("/gui/token.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 404u);
}

TEST_F(login_test, bad_values_get_clear_answers_and_the_channel_goes_on) {
  open();
  std::string const N = N_decimal;
  // 3·N, and a number of 161 bytes.
  std::string const threeN =
      "50282830323100518403541857129305027078040657598944171367226279092940259757842065459465457140"
      "0041749"
      "72167559436980424111703163898544254693854991302132981683112400827864432859348547807415355835"
      "9654761"
      "10836406669961705090749488074007146482574238995646856788970762230510522844674487192311090297"
      "8168976"
      "692050203817";
  std::string const big =  // 2^1280: 161 bytes
      "20815864389328798163850480654728171077230524494533409610638224700807216119346720596024478883"
      "4646483"
      "69684843227908562015582767132496646929816279813211354641525848259018778440691546366699323167"
      "1009459"
      "18841095379622423387354295096957733925002768876520583464697770622321657076833170056511209332"
      "4496637"
      "81837603694136444406281042053396870977465916057756101739472373801429441421111406337458176";
  struct row {
    char const* name;
    std::string stage;  // "pub" or "verify"
    std::string value;
    unsigned status;
    std::string body;
    bool removed;  // the session is gone afterwards
  };
  std::vector<row> const rows = {
      {"A = 0", "pub", "0", 400, "Invalid user public key", true},
      {"A = N", "pub", N, 400, "Invalid user public key", true},
      {"A = 3N", "pub", threeN, 400, "Invalid user public key", true},
      {"A of 161 bytes", "pub", big, 400, "Invalid user public key (too big)", true},
      {"A not a number (A stays 0)", "pub", "x12", 400, "Invalid user public key", true},
      {"proof of 161 bits", "verify", "1461501637330902918203684832716283019655932542976", 400,
       "Invalid proof (wrong length)", true},
      {"proof not a number", "verify", "x", 400, "Invalid SRP proof", true},
      {"proof with a sign", "verify", "-1", 400, "Invalid SRP proof", true},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    auto b = browser();
    ASSERT_TRUE(b.stage1());
    if (r.stage == "verify") {
      ASSERT_EQ(b.stage2()->status, 200u);
    }
    auto const a =
        r.stage == "pub" ? b.stage2(r.value) : b.stage3(vectors::user, vectors::password, r.value);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, r.status);
    EXPECT_EQ(a->body, r.body);
    auto const after = b.stage3(vectors::user, vectors::password, "1");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, r.removed ? 404u : 400u) << after->body;
  }
  // 2^160 needs 161 bits; 2^160 - 1 does not (and is merely wrong).
  auto b = browser();
  ASSERT_TRUE(b.stage1());
  ASSERT_TRUE(b.stage2());
  auto const max = b.stage3(vectors::user, vectors::password,
                            "1461501637330902918203684832716283019655932542975");
  EXPECT_EQ(max->body, "Invalid SRP proof");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(login_test, cookies_name_the_session) {
  open();
  // Without a cookie header, stages 2 and 3 and session requests answer "No GUID".
  auto none = browser();
  ASSERT_TRUE(none.stage1());
  none.set_cookie(std::nullopt);
  for (auto const& a : {none.stage2(), none.stage3(vectors::user, vectors::password, "1"),
                        std::optional<channel_answer>(none.get("/gui/token.html")->raw)}) {
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 400u);
    EXPECT_EQ(a->body, "No GUID");
  }
  // "a=1; GUID=x" is read like a query string: the GUID is the empty one,
  // and a login under it works as any other.
  auto other = browser();
  ASSERT_TRUE(other.stage1());
  other.set_cookie("a=1; GUID=x");
  ASSERT_EQ(other.stage2()->status, 200u);
  auto empty = browser();
  ASSERT_TRUE(empty.stage1());
  empty.set_cookie("GUID=");
  auto const three = empty.stage3(vectors::user, vectors::password, "123");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->status, 400u);  // not 404: "a=1; GUID=x" made the session of the empty GUID
  EXPECT_EQ(three->body, "Invalid SRP proof");
}

TEST_F(login_test, the_first_two_stages_alone_open_nothing) {
  open();
  auto b = browser();
  ASSERT_TRUE(b.stage1());
  ASSERT_EQ(b.stage2()->status, 200u);
  // The session exists but has no key yet: a zero key must not serve it.
  for (auto const* target : {"/gui/token.html", "/gui/?list=1"}) {
    auto const a = b.get(target);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 404u) << target;
    EXPECT_EQ(a->raw.body, "User session not found") << target;
    EXPECT_EQ(a->raw.header("X-kv-seq"), std::nullopt) << target;
  }
  ASSERT_TRUE(b.stage3(vectors::user, vectors::password));
  ASSERT_TRUE(b.hamk_verified());
  EXPECT_EQ(b.token().size(), 64u);
  // A logged-in session that starts the second stage again keeps its key
  // until its next third stage.
  ASSERT_EQ(b.stage2()->status, 200u);
  auto const page = b.get("/gui/token.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200u);
  EXPECT_NE(page->body.find(b.token()), std::string::npos);
}

TEST_F(login_test, without_a_password_nobody_logs_in) {
  settings.set_str("webui.vlconnect_password", "");
  open();
  auto b = browser();
  ASSERT_TRUE(b.stage1());
  auto const two = b.stage2();
  ASSERT_TRUE(two);
  EXPECT_EQ(two->status, 500u);
  EXPECT_EQ(two->body, "Failed to generate verifier");
  // With v = b = 0, B would be 1 and the host key H(PAD(1)) for any A: a
  // proof made from that key must not log in.
  auto const three =
      b.stage3(vectors::user, "", b.proof_for(vectors::user, "1", remote_browser::unit_key()));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->status, 500u);
  EXPECT_EQ(three->body, "Could not compute host key");
  auto const page = b.get("/gui/token.html");
  EXPECT_EQ(page->status, 404u);
  // Once a password is set, the next login works.
  settings.set_str("webui.vlconnect_password", vectors::password);
  auto c = browser();
  EXPECT_TRUE(c.login(vectors::user, vectors::password));
}

TEST_F(login_test, a_changed_password_counts_from_the_next_second_stage) {
  open();
  auto b = browser();
  ASSERT_TRUE(b.stage1());
  ASSERT_TRUE(b.stage2());
  settings.set_str("webui.vlconnect_password", "new one");
  ASSERT_TRUE(b.stage3(vectors::user, vectors::password));
  EXPECT_TRUE(b.hamk_verified());  // the verifier of stage 2 still holds
  auto c = browser();
  EXPECT_FALSE(c.login(vectors::user, vectors::password));
  auto d = browser();
  EXPECT_TRUE(d.login(vectors::user, "new one"));
}

}  // namespace
}  // namespace velmora::test
