// Remote login over the relayed channel: the three stages against an
// independent browser, the known answers, the bad values a browser may
// send, and the sessions that a failed or unfinished login leaves.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/remote/login_fixture.hpp"

namespace velmora::test {
namespace {

std::string const N_decimal =
    "167609434410335061345139523764350090260135525329813904557420930309800865859473551531551523800013916"
    "573891864789934747039010546328480848979516637673776605610374669426214776197828492691384519453218253"
    "702788022233205683635831626913357154941914129985489522629902540768368409482248290641036967659389658"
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
    EXPECT_EQ(cookie.substr(5, 16).find_first_of("+/="), std::string::npos) << cookie;  // URL-safe, no padding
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
  for (std::size_t i = 0; i < hex.size(); i += 2) a.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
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
      "502828303231005184035418571293050270780406575989441713672262790929402597578420654594654571400041749"
      "721675594369804241117031638985442546938549913021329816831124008278644328593485478074153558359654761"
      "108364066699617050907494880740071464825742389956468567889707622305105228446744871923110902978168976"
      "692050203817";
  std::string const big =  // 2^1280: 161 bytes
      "208158643893287981638504806547281710772305244945334096106382247008072161193467205960244788834646483"
      "696848432279085620155827671324966469298162798132113546415258482590187784406915463666993231671009459"
      "188410953796224233873542950969577339250027688765205834646977706223216570768331700565112093324496637"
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
    auto const a = r.stage == "pub" ? b.stage2(r.value) : b.stage3(vectors::user, vectors::password, r.value);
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
  auto const max = b.stage3(vectors::user, vectors::password, "1461501637330902918203684832716283019655932542975");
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
  auto const three = b.stage3(vectors::user, "", b.proof_for(vectors::user, "1", remote_browser::unit_key()));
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
