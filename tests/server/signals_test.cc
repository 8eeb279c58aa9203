// The signals that stop the server: each sets the stop flag and wakes the loop's pipe,
// so the loop ends and the teardown runs instead of the default action killing us.
#include <poll.h>
#include <signal.h>

#include <gtest/gtest.h>

#include "server/signals.h"

namespace vpn {
namespace {

TEST(ServerSignals, EachStopSignalSetsTheFlagAndWakesTheLoop) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    StopSignals s;
    ASSERT_EQ(s.install(), 0);
    EXPECT_FALSE(StopSignals::requested()) << sig;
    ASSERT_EQ(raise(sig), 0) << sig;  // the default action would end the test program
    EXPECT_TRUE(StopSignals::requested()) << sig;
    struct pollfd p = {s.wake_fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1) << sig;
    s.drain();
    EXPECT_EQ(poll(&p, 1, 0), 0) << sig;
  }
  StopSignals clear;  // leaves the flag down for the tests after this one
  ASSERT_EQ(clear.install(), 0);
}

}  // namespace
}  // namespace vpn
