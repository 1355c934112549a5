#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <libtorrent/alert_types.hpp>

#include "core/alerts/alert_dispatcher.hpp"
#include "tests/support/core_harness.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/torrent_factory.hpp"

namespace velmora::test {
namespace {

constexpr int add_type = lt::add_torrent_alert::alert_type;

struct journal {
  std::vector<lt::alert const*> calls;
};

struct recorder : velmora::alert_observer {
  explicit recorder(journal& into) : j(into) {}
  void handle_alert(lt::alert const* a) override {
    j.calls.push_back(a);
    if (on_alert) on_alert(a);
  }
  journal& j;
  std::function<void(lt::alert const*)> on_alert;
};

// A dispatch started from inside an observer (a nested event loop) returns at
// once and makes the outer loop run one more full pass.
TEST(process_alerts, reentry_makes_one_more_pass) {
  temp_dir dir;
  scoped_config cfg(dir);
  core_harness h;
  auto& core = h.create(false);
  int depth = 0, max_depth = 0, nested_calls = 0;
  journal j;
  recorder r(j);
  r.on_alert = [&](lt::alert const*) {
    ++depth;
    max_depth = std::max(max_depth, depth);
    if (nested_calls++ == 0) core.process_alerts();
    --depth;
  };
  core.dispatcher().subscribe(&r, {add_type});
  torrent_spec spec;
  spec.files = {{"", 10}};
  core.engine().async_add_torrent(make_torrent(dir.sub("t", true), spec).params());
  core.engine().wait_for_alert(std::chrono::seconds(5));
  for (int i = 0; i < 100 && j.calls.empty(); ++i) {
    core.process_alerts();
    if (j.calls.empty()) core.engine().wait_for_alert(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(j.calls.size(), 1u);
  EXPECT_EQ(max_depth, 1);  // the nested call did not dispatch
  core.dispatcher().unsubscribe(&r);
}

}  // namespace
}  // namespace velmora::test
