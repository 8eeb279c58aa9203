#include <pthread.h>
#include <sodium.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "datachannel/random_pool.h"

namespace vpn::dc_detail {
namespace {

constexpr std::size_t POOL_SIZE = 4096;

// Bumped in a forked child so that no two processes ever slice the same pool bytes
// into nonces under a shared key.
std::atomic<unsigned> fork_generation{1};
std::once_flag atfork_once;

void on_fork_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct Pool {
  std::uint8_t bytes[POOL_SIZE];
  std::size_t pos = POOL_SIZE;
  unsigned generation = 0;
};

thread_local Pool pool;

// The kernel source delivers only ~165 MB/s; a fresh 32-byte seed from it expanded
// with ChaCha20 costs a tenth of that per byte.
void refill(unsigned generation) {
  std::call_once(atfork_once, [] { (void)pthread_atfork(nullptr, nullptr, on_fork_child); });
  unsigned char seed[randombytes_SEEDBYTES];
  randombytes_buf(seed, sizeof seed);
  randombytes_buf_deterministic(pool.bytes, POOL_SIZE, seed);
  sodium_memzero(seed, sizeof seed);
  pool.pos = 0;
  pool.generation = generation;
}

}  // namespace

void random_bytes(std::uint8_t *out, std::size_t n) {
  if (n > POOL_SIZE) {
    randombytes_buf(out, n);
    return;
  }
  unsigned generation = fork_generation.load(std::memory_order_relaxed);
  if (pool.generation != generation || POOL_SIZE - pool.pos < n) refill(generation);
  std::memcpy(out, pool.bytes + pool.pos, n);
  pool.pos += n;
}

std::uint32_t random_uniform(std::uint32_t upper) {
  if (upper < 2) return 0;
  // Rejection below 2^32 mod upper keeps the result unbiased (as randombytes_uniform does).
  const std::uint32_t min = (1U + ~upper) % upper;
  std::uint32_t r = 0;
  do {
    std::uint8_t b[4];
    random_bytes(b, sizeof b);
    std::memcpy(&r, b, sizeof r);
  } while (r < min);
  return r % upper;
}

}  // namespace vpn::dc_detail
