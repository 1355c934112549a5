// The share of workers that long requests may take: every kind together,
// piece waits in total and per account, and places given back.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "libtorrent-webui/src/server/long_requests.hpp"

namespace velmora::test {
namespace {

TEST(long_request_gate, admits_within_each_limit_and_refuses_beyond) {
  using kind = long_request_kind;
  long_request_gate gate;
  gate.set_limits({.long_requests = 4, .piece_waits = 3, .piece_waits_per_account = 2});
  struct row {
    kind k;
    char const* account;
    bool admitted;
  };
  std::vector<row> const rows = {
      {kind::piece_wait, "ann", true},
      {kind::piece_wait, "ann", true},
      {kind::piece_wait, "ann", false},  // ann's own limit
      {kind::transfer, "ann", true},     // a transfer needs no piece-wait place
      {kind::piece_wait, "bob", true},
      {kind::piece_wait, "cid", false},  // every piece-wait place is taken
      {kind::transfer, "cid", false},    // every long place is taken
  };
  std::vector<long_request_gate::slot> held;
  for (auto const& r : rows) {
    SCOPED_TRACE(r.account);
    auto s = gate.admit(r.k, r.account);
    EXPECT_EQ(static_cast<bool>(s), r.admitted);
    if (s) held.push_back(std::move(s));
  }
  EXPECT_EQ(gate.counts().long_requests, 4);
  EXPECT_EQ(gate.counts().piece_waits, 3);
  EXPECT_EQ(gate.counts().refused, 3u);

  // One of ann's waits ends: ann may wait again, cid still may not while
  // ann's new wait holds the place.
  held.erase(held.begin());
  auto again = gate.admit(kind::piece_wait, "ann");
  EXPECT_TRUE(again);
  EXPECT_FALSE(gate.admit(kind::piece_wait, "cid"));
  again = {};
  EXPECT_TRUE(gate.admit(kind::piece_wait, "cid"));

  // A transfer that turns out to wait needs a piece-wait place too.
  held.clear();
  auto t1 = gate.admit(kind::transfer, "dan");
  auto t2 = gate.admit(kind::transfer, "dan");
  auto w = gate.admit(kind::piece_wait, "eve");
  auto w2 = gate.admit(kind::piece_wait, "eve");
  EXPECT_TRUE(t1.wait_for_pieces());
  EXPECT_FALSE(t2.wait_for_pieces());  // all three taken: eve's two and dan's
  EXPECT_EQ(gate.counts().piece_waits, 3);
  t1 = {};
  EXPECT_TRUE(t2.wait_for_pieces());
  EXPECT_TRUE(t2.wait_for_pieces());  // already one: nothing more is taken
  EXPECT_EQ(gate.counts().piece_waits, 3);

  t2 = {};
  w = {};
  w2 = {};
  EXPECT_EQ(gate.counts().long_requests, 0);
  EXPECT_EQ(gate.counts().piece_waits, 0);
}

TEST(long_request_gate, shares_of_the_pool_keep_workers_for_other_requests) {
  for (int workers : {1, 2, 4, 8, 25, 64}) {
    SCOPED_TRACE(workers);
    auto const l = long_request_limits::for_workers(workers);
    EXPECT_GE(l.long_requests, 1);
    EXPECT_LT(l.long_requests, std::max(workers, 2));
    EXPECT_GE(l.piece_waits, 1);
    EXPECT_LE(l.piece_waits, l.long_requests);
    EXPECT_GE(l.piece_waits_per_account, 1);
    EXPECT_LE(l.piece_waits_per_account, l.piece_waits);
  }
  EXPECT_EQ(long_request_limits::for_workers(25).long_requests,
            long_request_limits{}.long_requests);
}

}  // namespace
}  // namespace velmora::test
