// The core runs the wallet helper: the sampled launch with the helper's
// command line, the helper's port and failure as the web UI reports them,
// "wallet.enable", and a stop with the helper still connected.
#include <sys/wait.h>

#include <spdlog/logger.h>

#include "core/base/version.hpp"
#include "core/paths/paths.hpp"
#include "core/store/general_store.hpp"
#include "tests/support/core_harness.hpp"
#include "tests/support/test_env.hpp"
#include "tests/wallet/swarm_fixture.hpp"

namespace velmora::test {
namespace {

class standin_update_platform final : public update_platform_api {
 public:
  std::string file_version(std::string const&) override { return ""; }
  bool verify_download(std::string const&, spdlog::logger&) override { return false; }
  bool helper_update_staged() override { return false; }
  bool install_staged_helper() override { return false; }
  std::string helper_executable_path() override { return VELMORA_WALLET_STANDIN; }
};

class core_wallet_test : public sandbox_test {
 protected:
  ~core_wallet_test() override {
    h.destroy();
    if (log_) {
      for (auto const& s : log_->events("start")) {
        pid_t const pid = s["pid"].get<pid_t>();
        if (s["ppid"].get<pid_t>() != ::getpid() || ::waitpid(pid, nullptr, WNOHANG) != 0) continue;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    ::unsetenv(("VELMORA_WALLET_STANDIN_" + id_).c_str());
  }

  // The stand-in's script, and a store that puts this installation in the
  // wallet's sample; then the core.
  void start_core(json script) {
    script["log"] = sandbox().sub("standin.log");
    log_ = std::make_unique<standin_log>(script["log"].get<std::string>());
    ::setenv(("VELMORA_WALLET_STANDIN_" + id_).c_str(), script.dump().c_str(), 1);
    std::filesystem::create_directories(cfg().data_folder);
    {
      general_store store(nullptr, std::make_shared<spdlog::logger>("store"), store_file_path());
      store.put_int("/wallet/sample_percent", 100);
      store.put_string("/store/uuid", id_);
    }
    h.update_platform = &platform_;
    h.create();
  }

  velmora_webui& webui() { return h.core().webui(); }

  std::string const id_ = std::to_string(::getpid()) + "core";
  standin_update_platform platform_;
  core_harness h;
  std::unique_ptr<standin_log> log_;
};

TEST_F(core_wallet_test, the_sampled_core_runs_the_helper_and_follows_it) {
  start_core({{"register",
               {{"method", "register_extensions"},
                {"msgs", {"vl_pay"}},
                {"version", "C-1"},
                {"webui_port", 4321}}}});
  h.core().launch_wallet();
  ASSERT_TRUE(wait_until([&] { return webui().wallet_webui_port.load() == 4321; }, 30s))
      << "the helper's port did not reach the web UI";
  EXPECT_FALSE(webui().wallet_failed.load());
  auto const starts = log_->events("start");
  ASSERT_EQ(starts.size(), 1u);
  auto const argv = starts[0]["argv"].get<std::vector<std::string>>();
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(argv[0], VELMORA_WALLET_STANDIN);
  EXPECT_GT(std::stoi(argv[1]), 0);
  // The harness's core logs at level 1: the helper logs its connections too.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 2, argv.end()),
            (std::vector<std::string>{"--log-bt-connection", "--",
                                      "vl_web/" + std::string(version::full), "hval/" + id_}));
  ASSERT_TRUE(wait_until([&] { return !log_->received("supported_hooks").empty(); }));

  // Switched off: the helper's connection ends and the port goes back to 0.
  h.core().settings().set_int("wallet.enable", 0);
  ASSERT_TRUE(wait_until([&] { return !log_->events("eof").empty(); }, 30s))
      << "the helper was not stopped";
  ASSERT_TRUE(wait_until([&] { return webui().wallet_webui_port.load() == 0; }));
  EXPECT_FALSE(webui().wallet_failed.load());

  // On again: a helper runs and registers; the core then stops with it
  // still connected.
  h.core().settings().set_int("wallet.enable", 1);
  ASSERT_TRUE(wait_until([&] { return webui().wallet_webui_port.load() == 4321; }, 30s))
      << "the helper did not come back";
  h.destroy();
}

TEST_F(core_wallet_test, a_helper_that_dies_at_once_is_reported_failed) {
  start_core({{"exit", {{"code", 3}, {"before_connect", true}}}});
  h.core().launch_wallet();
  ASSERT_TRUE(wait_until([&] { return webui().wallet_failed.load(); }, 30s));
  EXPECT_EQ(webui().wallet_webui_port.load(), 0);
}

}  // namespace
}  // namespace velmora::test
