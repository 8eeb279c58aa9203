/*
 * Replaces malloc and free in the test program, refusing large requests on demand and saving a
 * watched block's bytes before its release, while glibc's own entry points do the real work.
 */
#include "alloc_probe.h"

#include <cstring>

#if CLIENT_TEST_ALLOC_PROBE
extern "C" void *__libc_malloc(std::size_t);
extern "C" void __libc_free(void *);
#endif

namespace alloc_probe {
namespace {
std::size_t fail_bytes = 0;
const void *watched = nullptr;
std::size_t watched_len = 0;
bool freed = false;
std::uint8_t copy[4096];
}  // namespace

void fail_from(std::size_t bytes) { fail_bytes = bytes; }
void watch(const void *p, std::size_t n) {
  watched = p;
  // Longer blocks are cut to the fixed array, which spares free an allocation.
  watched_len = n < sizeof copy ? n : sizeof copy;
  freed = false;
}
bool watched_freed() { return freed; }
std::vector<std::uint8_t> freed_bytes() { return std::vector<std::uint8_t>(copy, copy + watched_len); }

}  // namespace alloc_probe

#if CLIENT_TEST_ALLOC_PROBE
extern "C" void *malloc(std::size_t n) {
  if (alloc_probe::fail_bytes != 0 && n >= alloc_probe::fail_bytes) return nullptr;
  return __libc_malloc(n);
}

extern "C" void free(void *p) {
  if (p != nullptr && p == alloc_probe::watched) {
    std::memcpy(alloc_probe::copy, p, alloc_probe::watched_len);
    alloc_probe::freed = true;
    // One release ends the watch, since malloc may reuse the address.
    alloc_probe::watched = nullptr;
  }
  __libc_free(p);
}
#endif
