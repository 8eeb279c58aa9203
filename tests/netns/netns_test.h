// Guard for tests that change kernel network state: they run only as root and only
// inside the namespace tests/netns/in_netns made for them, never in the root namespace.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vpn_test {

inline const char *netns_name() {
  const char *ns = std::getenv("VPN_TEST_NETNS");
  return (ns != nullptr && *ns != '\0') ? ns : nullptr;
}

}  // namespace vpn_test

#define VPN_REQUIRE_NETNS()                                                     \
  do {                                                                          \
    if (geteuid() != 0) GTEST_SKIP() << "needs root";                           \
    if (vpn_test::netns_name() == nullptr)                                      \
      GTEST_SKIP() << "needs its own network namespace (run through ctest)";    \
  } while (0)
