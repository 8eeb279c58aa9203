// Small helpers shared by the routing-lists tests.
#pragma once

#include <arpa/inet.h>

#include <array>
#include <ctime>
#include <cstdint>
#include <string>

#include "lists/lists.h"

namespace lists_test {

// A store parsed from text; the test fails when the text does not parse.
struct Store {
  vpn::RoutingLists *l = vpn::lists_create();
  vpn::ListsError err{};
  int rc = -1;
  explicit Store(const std::string &text) { rc = vpn::lists_parse_text(l, text.data(), text.size(), &err); }
  ~Store() { vpn::lists_free(l); }
  Store(const Store &) = delete;
  Store &operator=(const Store &) = delete;
};

inline std::array<std::uint8_t, 16> addr(const char *text) {
  std::array<std::uint8_t, 16> a{};
  if (inet_pton(AF_INET, text, a.data()) != 1) (void)inet_pton(AF_INET6, text, a.data());
  return a;
}

inline int family_of(const char *text) { return std::string(text).find(':') == std::string::npos ? 4 : 6; }

// Polls cond every 10 ms for at most the given seconds.
template <typename F>
bool wait_for(F cond, int seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (cond()) return true;
    timespec ts{0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return cond();
}

}  // namespace lists_test
