#pragma once

#include <cstddef>
#include <cstdint>

namespace vpn {

// Client ephemeral keys seen in accepted handshakes. A real client makes a fresh key for
// every attempt, so a key seen again is a recorded request sent again. Every key is kept
// for the life of the process in a Bloom filter of fixed size, which never takes a seen
// key for a new one; what grows with the handshakes is only the chance that a fresh key
// is refused by mistake, (1 - e^(-8n / 2^27))^8 after n of them:
//   1 million 1e-10, 4 million 4e-6, 8 million 4e-4, 16 million 2%.
// Such a client simply tries again with a new key. The filter takes 16 MiB, allocated at
// the first handshake.
class SeenKeys {
 public:
  static constexpr unsigned BITS_LOG2 = 27;
  static constexpr unsigned PROBES = 8;

  SeenKeys() = default;
  ~SeenKeys();
  SeenKeys(const SeenKeys &) = delete;
  SeenKeys &operator=(const SeenKeys &) = delete;

  // 1 when the key is new (it is remembered from now on), 0 when it was seen before
  // (or, rarely, looks so), -1 when there is no memory for the filter.
  [[nodiscard]] int remember(const std::uint8_t key[32]);

 private:
  std::uint64_t *bits_ = nullptr;
  // Keyed hashing: no one can choose keys that land on the bits of another's.
  std::uint8_t hash_key_[32] = {};
};

}  // namespace vpn
