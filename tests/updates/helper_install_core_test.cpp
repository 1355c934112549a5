// The real core with the real platform object: a "helper" row makes the
// wallet launch install the staged helper over the installed one, and the
// helper the core then runs is the new one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <boost/asio/post.hpp>

#include "app/platform/update_platform.hpp"
#include "core/paths/paths.hpp"
#include "core/store/general_store.hpp"
#include "libtorrent-webui/src/webui/velmora_webui.hpp"
#include "tests/support/core_harness.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/update_packages.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// Member order matters here. The platform takes its logger from log, so log comes first. The
// harness is declared last and so is destroyed first, while the platform it points to still
// exists.
class helper_core_test : public sandbox_test {
 protected:
  // The variable is cleared before the places are read, so a value inherited from the shell can
  // reach neither this lookup nor the core.
  helper_core_test() {
    ::unsetenv("VELMORA_WALLET_HELPER");
    places = current_helper_places();
  }

  helper_places places;
  log_capture log{"update_platform"};
  update_platform platform{log.logger()};
  core_harness h;
};

TEST_F(helper_core_test, a_helper_row_has_the_wallet_launch_install_the_staged_helper) {
  make_helper_bundle(places.installed, "2.0.0", nullptr, VELMORA_WALLET_STANDIN);
  make_helper_bundle(places.staged, "2.1.0", nullptr, VELMORA_WALLET_STANDIN);

  // Set before create(), so the core has the platform from the start.
  h.update_platform = &platform;
  h.create();
  auto& store = h.core().store();
  // Stored before the row is posted, because the launch that the row causes comes afterwards.
  store.put_int("wallet_bucket", 0);
  store.put_int("/wallet/sample_percent", 100);

  // Atomic because the core's context sets it while the test thread polls it.
  std::atomic<bool> posted{false};
  // Posted so that the row is handled on the core's own context, not on the test thread.
  boost::asio::post(h.core().get_io_context(), [&] {
    h.core().on_update_row("helper", "2.1.0", false);
    posted = true;
  });
  ASSERT_TRUE(wait_until([&] { return posted.load(); }, 30s));
  // The full line names both paths, so a replacement at some other place would not satisfy the
  // wait.
  std::string const line = "Successfully replaced the old app at " + places.installed +
                           " with temporary " + places.staged;
  ASSERT_TRUE(wait_until([&] { return log.count_containing(line) == 1; }, 60s))
      << "waited for: " << line;
  EXPECT_NE(read_text(places.installed + "/Contents/Info.plist").find("2.1.0"), std::string::npos);
  EXPECT_TRUE(fs::exists(places.executable));
  // Looks at the path itself. A plain exists() follows links, so a dangling link left at the
  // staged path would pass as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(places.staged)));
  EXPECT_FALSE(platform.helper_update_staged());
  h.destroy();
}

// The stand-in's "start" lines: its command line, parent and pid.
std::vector<nlohmann::json> standin_starts(std::string const& log_path) {
  std::vector<nlohmann::json> starts;
  std::ifstream in(log_path);
  std::string line;
  while (std::getline(in, line)) {
    // Parsing without exceptions gives a discarded value for a broken line, such as one still
    // being written, and the loop skips it.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("event", "") == "start") starts.push_back(std::move(j));
  }
  return starts;
}

TEST_F(helper_core_test, the_core_then_runs_the_newly_installed_helper) {
  // The stand-in reads its script from the environment, keyed by the
  // installation id the core passes on its command line ("hval/<id>").
  std::string const id = std::to_string(::getpid()) + "helpercore";
  std::string const standin_log = sandbox().sub("standin.log");
  nlohmann::json const script{{"log", standin_log},
                              {"register",
                               {{"method", "register_extensions"},
                                {"msgs", {"vl_pay"}},
                                {"version", "N-2.1.0"},
                                {"webui_port", 4321}}}};
  ::setenv(("VELMORA_WALLET_STANDIN_" + id).c_str(), script.dump().c_str(), 1);
  make_helper_bundle(places.installed, "2.0.0", nullptr, VELMORA_WALLET_STANDIN);
  make_helper_bundle(places.staged, "2.1.0", nullptr, VELMORA_WALLET_STANDIN);
  {
    // Written to the store file before the core exists, so the core starts with this id. The inner
    // scope closes this store before create() opens its own.
    general_store store(nullptr, std::make_shared<spdlog::logger>("store"), store_file_path());
    store.put_int("wallet_bucket", 0);
    store.put_int("/wallet/sample_percent", 100);
    store.put_string("/store/uuid", id);
  }

  h.update_platform = &platform;
  h.create();
  // No flag is needed as in the first test: the port awaited next cannot arrive unless the row was
  // handled and the helper started.
  boost::asio::post(h.core().get_io_context(),
                    [&] { h.core().on_update_row("helper", "2.1.0", false); });
  ASSERT_TRUE(wait_until([&] { return h.core().webui().wallet_webui_port.load() == 4321; }, 60s))
      << "waited for the new helper's port in the web UI";

  EXPECT_NE(read_text(places.installed + "/Contents/Info.plist").find("2.1.0"), std::string::npos);
  auto const starts = standin_starts(standin_log);
  ASSERT_EQ(starts.size(), 1u) << "only the new helper ran";
  auto const argv = starts[0]["argv"].get<std::vector<std::string>>();
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(argv[0], places.executable);
  // The helper must be a direct child of this process, which the waitpid() at the end also relies
  // on.
  EXPECT_EQ(starts[0]["ppid"].get<pid_t>(), ::getpid());
  EXPECT_EQ(argv.back(), "hval/" + id);
  EXPECT_FALSE(h.core().webui().wallet_failed.load());

  h.destroy();
  // A helper the stop left running is ended here, not left to the next test.
  pid_t const pid = starts[0]["pid"].get<pid_t>();
  // Zero means the child is still running. If it has just been reaped here, or was already reaped
  // by the core, the result differs and no signal is sent, so a reused pid is not hit. The second
  // wait collects the killed child.
  if (::waitpid(pid, nullptr, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::unsetenv(("VELMORA_WALLET_STANDIN_" + id).c_str());
}

}  // namespace
}  // namespace velmora::test
