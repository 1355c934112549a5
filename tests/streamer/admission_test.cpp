// A stream holds its worker for its whole length: streams that wait for
// pieces take a limited share of the workers, and one beyond it is refused
// at once with a time to come back, while streams of present files and the
// other endpoints still answer.
#include <gtest/gtest.h>

#include "tests/streamer/downloading_fixture.hpp"
#include "tests/support/wait.hpp"

namespace velmora {

using namespace velmora::test;

TEST_F(downloading_test, a_stream_that_would_wait_beyond_the_share_is_refused_at_once) {
  server_->server().set_long_request_limits({.long_requests = 3,
                                             .piece_waits = 1,
                                             .piece_waits_per_account = 1,
                                             .retry_after_seconds = 9});
  auto waiting = start_get(port(), orphan_target("&session=1"));
  ASSERT_TRUE(wait_until([&] { return streamer().active_streams() == 1; }));

  auto const refused = http_get(port(), orphan_target("&session=2"));
  EXPECT_EQ(refused.status(), 503);
  EXPECT_EQ(refused.header("Retry-After"), "9");
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(server_->server().long_requests().counts().refused, 1u);

  auto const present = http_get(port(), local_target("/stream", "&session=3"));
  EXPECT_EQ(present.status(), 200);
  EXPECT_TRUE(dechunk(present.body()).complete);
}

}  // namespace velmora
