// Fuzzes base64 key reading; an accepted text re-encodes to itself up to the unused bits.
#include <cstdlib>
#include <cstring>
#include <string>

#include "handshake/handshake.h"
#include "hs_fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  hs_fuzz::use_deterministic_random();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The copy adds the terminating NUL that the C string reader needs, since the raw input has
  // none.
  std::string text(reinterpret_cast<const char *>(data), size);
  std::uint8_t key[32], back[32];
  if (vpn::hs_key_from_base64(text.c_str(), key) != 0) return 0;
  char enc[45];
  if (vpn::hs_key_to_base64(key, enc) != 0) std::abort();
  std::size_t len = std::strlen(text.c_str());
  if (len != 43 && len != 44) std::abort();
  // 42 characters carry 252 of the 256 key bits; the 43rd holds the last 4 plus 2 unused bits, so
  // it may differ from the input.
  if (std::memcmp(enc, text.c_str(), 42) != 0) std::abort();
  if (vpn::hs_key_from_base64(enc, back) != 0 || std::memcmp(key, back, 32) != 0) std::abort();
  return 0;
}
