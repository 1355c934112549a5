// The core runs the wallet helper: the sampled launch with the helper's
// command line, the helper's port and failure as the web UI reports them,
// "wallet.enable", and a stop with the helper still connected.
#include <sys/wait.h>

#include <spdlog/logger.h>

#include "core/base/version.hpp"
#include "core/paths/paths.hpp"
#include "core/store/general_store.hpp"
#include "tests/support/core_harness.hpp"
#include "tests/support/recording_analytics.hpp"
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
    if (log_) reap_standins(*log_);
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

// A download from a seed whose wallet peer registers with the core's: the
// completion report carries the core's wallet figures for the torrent.
TEST_F(core_wallet_test, the_completion_report_carries_the_wallet_figures) {
  recording_analytics analytics;
  json const names = {{"method", "register_extensions"},
                      {"msgs", {"vl_pay"}},
                      {"version", "C-1"},
                      {"webui_port", 4321}};
  start_core({{"register", names}});
  h.core().launch_wallet();
  ASSERT_TRUE(wait_until([&] { return webui().wallet_webui_port.load() == 4321; }, 30s))
      << "the core's helper did not register";

  // The seed on 127.0.0.2, with the plugin and a stand-in of its own.
  std::string const seed_id = id_ + "seed";
  std::string const seed_var = "VELMORA_WALLET_STANDIN_" + seed_id;
  standin_log seed_log(sandbox().sub("seed-standin.log"));
  ::setenv(seed_var.c_str(), json{{"register", names}, {"log", seed_log.path()}}.dump().c_str(), 1);
  lt::settings_pack p;
  p.set_str(lt::settings_pack::listen_interfaces, "127.0.0.2:0");
  p.set_str(lt::settings_pack::outgoing_interfaces, "127.0.0.2");
  auto seed = make_loopback_session(p);
  auto plugin = create_wallet_plugin(seed->get_context(), VELMORA_WALLET_STANDIN,
                                     {"--", "vl_web/test", "hval/" + seed_id},
                                     sandbox().sub("seed-work", true));
  auto const seed_alerts = std::make_shared<alert_record>();
  set_wallet_alert_dispatcher(plugin,
                              [seed_alerts](kvtwallet::alert const& a) { seed_alerts->add(a); });
  seed->add_extension(wallet_session_extension(plugin));
  struct cleanup {
    std::unique_ptr<lt::session>& seed;
    std::shared_ptr<wallet_plugin>& plugin;
    standin_log const& log;
    std::string var;
    ~cleanup() {
      plugin.reset();
      seed.reset();
      reap_standins(log);
      ::unsetenv(var.c_str());
    }
  } const done{seed, plugin, seed_log, seed_var};
  ASSERT_TRUE(seed_alerts->wait_count("running", 1)) << "the seed's helper did not register";

  torrent_spec spec;
  spec.name = "wallet-figures";
  spec.files = {{"", 3 * 1048576 + 100000}};
  spec.piece_size = 64 * 1024;
  auto const t = make_torrent(sandbox().sub("seed-data", true), spec);
  auto sp = t.params();
  sp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  ASSERT_TRUE(wait_for_status(seed->add_torrent(std::move(sp)),
                              [](lt::torrent_status const& s) { return s.is_seeding; }));

  auto dp = t.params_in(downloads_folder_path());
  dp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  auto const th = h.core().engine().add_torrent(std::move(dp));
  th.connect_peer({lt::make_address("127.0.0.2"), static_cast<std::uint16_t>(listen_port(*seed))});
  ASSERT_TRUE(h.pump_until([&] { return !analytics.named("helper_completed").empty(); }, 60s))
      << "no completion report";

  auto const reports = analytics.named("helper_completed");
  ASSERT_EQ(reports.size(), 1u);
  auto const& body = reports[0].body;
  EXPECT_EQ(body["hv"], "C-1");
  EXPECT_EQ(body["sw_tk"], true);
  EXPECT_EQ(body["hsr"], 1);
  EXPECT_EQ(body["dh"], 3);  // MiB from wallet peers
  EXPECT_EQ(body["dl"], 3);  // MiB from all peers
  EXPECT_EQ(body["uh"], 0);  // bytes to wallet peers
  EXPECT_EQ(body["sz"], 3);
  EXPECT_EQ(seed_log.received("on_extension_handshake").size(), 1u);
}

}  // namespace
}  // namespace velmora::test
