// A remote browser from the command line, for trying remote login by hand
// against fake-relay's users port: logs in with the given account, then
// fetches the token and makes one API call, printing the decrypted answers.
// With --halfway it stops after the second stage and asks for the token page
// with the session that has no key (the server must refuse it).
//
//   remote-client --users-port N --user NAME --password TEXT [--query "list=1"] [--halfway]
//
// Exit status 0 when the login succeeded and the call was answered 200 (with
// --halfway: when the token page was refused).
// Talks to 127.0.0.1 only.
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

#include "tests/support/http_client.hpp"
#include "tests/support/remote_browser.hpp"

namespace {

struct options {
  std::uint16_t users_port = 0;
  std::string user;
  std::string password;
  std::string query = "list=1";
  bool halfway = false;
};

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    std::string const a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
      return argv[++i];
    };
    if (a == "--users-port") {
      auto const v = std::stoul(next());
      if (v == 0 || v > 65535) throw std::runtime_error("bad port");
      o.users_port = static_cast<std::uint16_t>(v);
    } else if (a == "--user") {
      o.user = next();
    } else if (a == "--password") {
      o.password = next();
    } else if (a == "--query") {
      o.query = next();
    } else if (a == "--halfway") {
      o.halfway = true;
    } else {
      throw std::runtime_error("unknown argument " + a);
    }
  }
  if (o.users_port == 0) throw std::runtime_error("--users-port is needed");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    auto const o = parse(argc, argv);
    velmora::test::remote_browser browser(
        [&](std::string request) -> std::optional<velmora::test::channel_answer> {
          auto const reply =
              velmora::test::raw_http_exchange(o.users_port, request, std::chrono::seconds(60));
          if (!reply.connected || reply.raw.empty()) return std::nullopt;
          return velmora::test::answer_of_http(reply.raw);
        });
    if (!browser.stage1()) throw std::runtime_error("no answer from the relay");
    auto const two = browser.stage2();
    if (!two || two->status != 200) {
      std::cout << "login failed: " << (two ? two->body : "no answer") << std::endl;
      return 1;
    }
    if (o.halfway) {
      auto const page = browser.get("/gui/token.html");
      if (!page) throw std::runtime_error("no answer to the token page");
      std::cout << "token page after stages 1-2: status " << page->status << " " << page->body
                << std::endl;
      return page->status == 200 ? 1 : 0;
    }
    auto const three = browser.stage3(o.user, o.password);
    if (!three || three->status != 200 || !browser.hamk_verified()) {
      std::cout << "login failed: " << (three ? three->body : "no answer") << std::endl;
      return 1;
    }
    std::cout << "logged in (server proof verified)" << std::endl;
    if (browser.token().empty()) {
      std::cout << "no token" << std::endl;
      return 1;
    }
    auto const answer = browser.api(o.query);
    if (!answer) throw std::runtime_error("no answer to the call");
    std::cout << "status " << answer->status << "\n" << answer->body << std::endl;
    return answer->status == 200 ? 0 : 1;
  } catch (std::exception const& e) {
    std::fprintf(stderr, "remote-client: %s\n", e.what());
    return 2;
  }
}
