// An allocation probe for the tests of code that must wipe what it frees and survive a
// failed allocation: it can make the next large malloc fail and records the bytes of
// one watched block just before free releases it. Only without AddressSanitizer or
// ThreadSanitizer, which own malloc and free themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CLIENT_TEST_ALLOC_PROBE 0
#else
#define CLIENT_TEST_ALLOC_PROBE 1
#endif

namespace alloc_probe {

// malloc of this many bytes or more returns null while set (0: off).
void fail_from(std::size_t bytes);
// The next free of p copies its first n bytes; freed_bytes() returns them.
void watch(const void *p, std::size_t n);
[[nodiscard]] bool watched_freed();
[[nodiscard]] std::vector<std::uint8_t> freed_bytes();

}  // namespace alloc_probe
