#pragma once
// The relay client's channel with remote login: the account alice /
// "correct horse" in the settings, the login's random values fixed to the
// known-answer inputs, the web UI's calls replaced by recording ones, and a
// test browser on the fake relay's channel.
#include <latch>
#include <mutex>

#include "libtorrent-webui/src/remote/relayed_api.hpp"
#include "tests/remote/login_vectors.hpp"
#include "tests/remote/relay_fixture.hpp"
#include "tests/support/remote_browser.hpp"

namespace velmora::test {

// Records the calls that reach the web UI; an action may block on a latch
// or throw.
class recording_calls final : public remote::relayed_calls {
 public:
  struct call {
    std::string what;  // the action's name, or "list"
    std::string args;
  };

  bool call_action(std::string_view name, nlohmann::json& reply, std::string_view args) override {
    record(std::string(name), args);
    if (name == "throw") throw std::runtime_error("action failed");
    if (name == "block") {
      entered.count_down();
      release.wait();
      reply["blocked"] = true;
      return true;
    }
    if (name == "bad-text") {
      reply["text"] = std::string("\xff\xfe");
      return true;
    }
    if (name == "size33") {  // a reply of 33 bytes: {"build":10202,"x":"12345678901"}
      reply["x"] = "12345678901";
      return true;
    }
    if (name != "ping") return false;
    reply["reply"] = "pong";
    return true;
  }
  void list(nlohmann::json& reply, std::string_view args) override {
    record("list", args);
    reply["torrents"] = nlohmann::json::array();
  }

  std::vector<call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::latch entered{1};
  std::latch release{1};

 private:
  void record(std::string what, std::string_view args) {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::move(what), std::string(args)});
  }
  mutable std::mutex mutex_;
  std::vector<call> calls_;
};

class login_test : public relay_test {
 protected:
  login_test() {
    settings.set_str("webui.vlconnect_username", vectors::user);
    settings.set_str("webui.vlconnect_password", vectors::password);
  }

  remote_options login_options() {
    auto o = options();
    o.calls = calls;
    o.random = [n = std::make_shared<std::uint8_t>(0)](std::span<std::uint8_t> out) {
      if (out.size() == 10) {
        std::copy(std::begin(vectors::salt_raw), std::end(vectors::salt_raw), out.begin());
      } else if (out.size() == 128) {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = vectors::b_byte(static_cast<int>(i));
      } else {
        // Tokens and cookies: different every time.
        for (auto& b : out) b = ++*n;
      }
    };
    return o;
  }

  // The channel open, with the options given (login_options() by default).
  void open(std::optional<remote_options> o = std::nullopt) {
    resolver->set_override("relay.test", {ip("127.0.0.2")});
    relay.on_attach(fake_relay::sequence({relay_reply::ok()}));
    make(o ? std::move(*o) : login_options());
    client->start();
    ASSERT_TRUE(relay.wait_for_channel(1));
  }

  remote_browser browser() {
    return remote_browser([this](std::string r) { return relay.exchange(std::move(r)); });
  }

  std::shared_ptr<recording_calls> calls = std::make_shared<recording_calls>();
};

}  // namespace velmora::test
