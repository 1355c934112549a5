#include <gtest/gtest.h>

#include <libtorrent/alert_types.hpp>

#include "core/alerts/alert_dispatcher.hpp"
#include "tests/support/loopback_session.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/torrent_factory.hpp"
#include "tests/support/wait.hpp"

#include <thread>

namespace velmora::test {
namespace {

// Records which observer saw which alert, in call order.
struct journal {
  std::vector<std::pair<int, lt::alert const*>> calls;
};

struct recorder : velmora::alert_observer {
  recorder(journal& into, int observer) : j(into), id(observer) {}
  void handle_alert(lt::alert const* a) override {
    j.calls.emplace_back(id, a);
    if (on_alert) on_alert(a);
  }
  journal& j;
  int id;
  std::function<void(lt::alert const*)> on_alert;
};

// Real alerts from a real session: two torrents added, their add alerts popped.
class dispatch_test : public sandbox_test {
 protected:
  void SetUp() override {
    ses = make_loopback_session();
    for (std::uint32_t i = 1; i <= 2; ++i) {
      torrent_spec spec;
      spec.seed = i;
      spec.files = {{"", 1000}};
      auto t = make_torrent(sandbox().sub("t" + std::to_string(i), true), spec);
      ses->async_add_torrent(t.params());
    }
    // One pop only: a pop invalidates the alerts of the previous one. The
    // engine queues a torrent's add alert in the step that adds it, so once
    // both torrents are listed both alerts are queued.
    ASSERT_TRUE(wait_until([&] { return ses->get_torrents().size() == 2; }));
    ses->pop_alerts(&batch);
    for (auto* a : batch)
      if (a->type() == lt::add_torrent_alert::alert_type) alerts.push_back(a);
    ASSERT_EQ(adds(), 2u);
  }
  std::size_t adds() const { return alerts.size(); }

  std::unique_ptr<lt::session> ses;
  std::vector<lt::alert*> batch;
  std::vector<lt::alert*> alerts;  // valid until the next pop
  journal j;
};

constexpr int add_type = lt::add_torrent_alert::alert_type;

TEST_F(dispatch_test, subscription_rules) {
  alert_dispatcher d(*ses);
  recorder r(j, 1);
  // Twice the same type, a type out of range, then 0 ends the list.
  d.subscribe(&r, {add_type, add_type, alert_dispatcher::num_types + 4, 0,
                   lt::torrent_removed_alert::alert_type});
  EXPECT_EQ(d.observers(add_type).size(), 1u);
  EXPECT_TRUE(d.observers(lt::torrent_removed_alert::alert_type).empty());
  d.dispatch(alerts);
  EXPECT_EQ(j.calls.size(), 2u);  // each alert once, not twice

  d.unsubscribe(&r);
  d.unsubscribe(&r);  // not subscribed: nothing changes
  EXPECT_TRUE(d.observers(add_type).empty());
}

TEST_F(dispatch_test, observers_are_called_in_subscription_order_for_each_alert) {
  alert_dispatcher d(*ses);
  recorder a(j, 1), b(j, 2), c(j, 3);
  for (auto* o : {&b, &a, &c}) d.subscribe(o, {add_type});
  d.dispatch(alerts);
  ASSERT_EQ(j.calls.size(), 6u);
  std::vector<int> order;
  for (auto& [id, al] : j.calls) order.push_back(id);
  EXPECT_EQ(order, (std::vector<int>{2, 1, 3, 2, 1, 3}));
  EXPECT_EQ(j.calls[0].second, alerts[0]);  // the engine's order
  EXPECT_EQ(j.calls[3].second, alerts[1]);
}

TEST_F(dispatch_test, self_unsubscribe_keeps_the_current_alert_only) {
  alert_dispatcher d(*ses);
  recorder quitter(j, 1), stayer(j, 2);
  quitter.on_alert = [&](lt::alert const*) { d.unsubscribe(&quitter); };
  // The stayer, removed by the quitter during the first alert, still gets it.
  bool removed_other = false;
  recorder remover(j, 3);
  remover.on_alert = [&](lt::alert const*) {
    if (!removed_other) d.unsubscribe(&stayer), removed_other = true;
  };
  d.subscribe(&quitter, {add_type});
  d.subscribe(&remover, {add_type});
  d.subscribe(&stayer, {add_type});
  d.dispatch(alerts);
  std::vector<int> order;
  for (auto& [id, al] : j.calls) order.push_back(id);
  EXPECT_EQ(order, (std::vector<int>{1, 3, 2, 3}));
}

TEST_F(dispatch_test, a_throwing_observer_costs_the_others_nothing) {
  alert_dispatcher d(*ses);
  recorder thrower(j, 1), after(j, 2);
  thrower.on_alert = [](lt::alert const*) { throw std::runtime_error("boom"); };
  d.subscribe(&thrower, {add_type});
  d.subscribe(&after, {add_type});
  d.dispatch(alerts);
  int after_calls = 0;
  for (auto& [id, al] : j.calls) after_calls += id == 2;
  EXPECT_EQ(after_calls, 2);
}

TEST_F(dispatch_test, nothing_is_dispatched_after_abort_or_without_alerts) {
  alert_dispatcher d(*ses);
  recorder r(j, 1);
  d.subscribe(&r, {add_type});
  d.dispatch_alerts();  // the alerts were popped already: nothing pending
  EXPECT_TRUE(j.calls.empty());
  d.abort();
  EXPECT_TRUE(d.aborted());
  torrent_spec spec;
  spec.seed = 9;
  spec.files = {{"", 10}};
  ses->async_add_torrent(make_torrent(sandbox().sub("t9", true), spec).params());
  ses->wait_for_alert(std::chrono::seconds(5));
  d.dispatch_alerts();
  EXPECT_TRUE(j.calls.empty());
}

}  // namespace
}  // namespace velmora::test
