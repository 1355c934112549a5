// The real core with the real platform object: a "helper" row makes the
// wallet launch install the staged helper over the installed one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <boost/asio/post.hpp>

#include "app/platform/update_platform.hpp"
#include "tests/support/core_harness.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/update_packages.hpp"
#include "tests/support/wait.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

class helper_core_test : public sandbox_test {
 protected:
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

  h.update_platform = &platform;
  h.create();
  auto& store = h.core().store();
  store.put_int("wallet_bucket", 0);
  store.put_int("/wallet/sample_percent", 100);

  std::atomic<bool> posted{false};
  boost::asio::post(h.core().get_io_context(), [&] {
    h.core().on_update_row("helper", "2.1.0", false);
    posted = true;
  });
  ASSERT_TRUE(wait_until([&] { return posted.load(); }, 30s));
  std::string const line = "Successfully replaced the old app at " + places.installed +
                           " with temporary " + places.staged;
  ASSERT_TRUE(wait_until([&] { return log.count_containing(line) == 1; }, 60s))
      << "waited for: " << line;
  EXPECT_NE(read_text(places.installed + "/Contents/Info.plist").find("2.1.0"), std::string::npos);
  EXPECT_TRUE(fs::exists(places.executable));
  EXPECT_FALSE(fs::exists(fs::symlink_status(places.staged)));
  EXPECT_FALSE(platform.helper_update_staged());
  h.destroy();
}

}  // namespace
}  // namespace velmora::test
