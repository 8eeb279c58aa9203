// Guard for tests that change kernel network state: they run only as root and only
// inside the namespace tests/netns/in_netns made for them, never in the root namespace.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vpn_test {

inline const char *netns_name() {
  const char *ns = std::getenv("VPN_TEST_NETNS");
  return (ns != nullptr && *ns != '\0') ? ns : nullptr;
}

// Names a namespace the test makes beside in_netns's own to in_netns's guard, which
// deletes it (and stops what runs in it) should ctest kill the test at its time-out
// (tests/netns/guard.sh). Called before the namespace is made; one write per line.
inline void guard_netns(const std::string &name) {
  const char *reg = std::getenv("VPN_TEST_GUARD");
  if (reg == nullptr || *reg == '\0') return;
  const int fd = ::open(reg, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  const std::string line = "netns " + name + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace vpn_test

#define VPN_REQUIRE_NETNS()                                                     \
  do {                                                                          \
    if (geteuid() != 0) GTEST_SKIP() << "needs root";                           \
    if (vpn_test::netns_name() == nullptr)                                      \
      GTEST_SKIP() << "needs its own network namespace (run through ctest)";    \
  } while (0)
