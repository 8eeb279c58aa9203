// Control-message opener. The first input byte picks the mode: bit 0 clear, the rest
// is a sealed message as it would arrive; bit 0 set, the rest is an inner record that
// is sealed here under the fixed key, so the checks after decryption are reached.
// Bit 1 offers a plaintext buffer larger than the minimum.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "datachannel/datachannel.h"

namespace {

// Deterministic stand-in for the random source, so every run repeats exactly.
std::uint64_t rng_state = 1;
void det_buf(void *const buf, const std::size_t size) {
  auto *p = static_cast<std::uint8_t *>(buf);
  for (std::size_t i = 0; i < size; ++i) {
    rng_state = rng_state * 6364136223846793005ULL + 1442695040888963407ULL;
    p[i] = static_cast<std::uint8_t>(rng_state >> 56);
  }
}
std::uint32_t det_random() {
  std::uint32_t v;
  det_buf(&v, sizeof v);
  return v;
}
const char *det_name() { return "fuzz"; }
randombytes_implementation det_impl = {det_name, det_random, nullptr, nullptr, det_buf, nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool ready = randombytes_set_implementation(&det_impl) == 0 && vpn::dc_init() == 0;
  if (!ready) std::abort();
  if (size < 1) return 0;
  rng_state = 1;
  std::uint8_t key[vpn::DC_KEY_LEN];
  std::memset(key, 0x24, sizeof key);
  const std::uint8_t mode = data[0];
  const std::uint8_t *rest = data + 1;
  const std::size_t rest_len = size - 1;

  std::vector<std::uint8_t> sealed;
  if (mode & 1) {
    sealed.resize(vpn::DC_NONCE_LEN + rest_len + vpn::DC_TAG_LEN);
    unsigned long long n = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + vpn::DC_NONCE_LEN, &n, rest,
                                                   rest_len, nullptr, 0, nullptr, sealed.data(),
                                                   key) != 0)
      std::abort();
  } else {
    sealed.assign(rest, rest + rest_len);
  }

  const std::size_t cap = (mode & 2) ? vpn::DC_CTRL_MAX_INNER + 512 : vpn::DC_CTRL_MAX_INNER;
  std::vector<std::uint8_t> plain(cap);
  vpn::dc_control_msg msg{};
  const int r = vpn::dc_open_control(key, sealed.data(), sealed.size(), plain.data(), cap, &msg);
  if (r == -1) return 0;
  if (r != 0) std::abort();

  const std::size_t m = sealed.size() - vpn::DC_NONCE_LEN - vpn::DC_TAG_LEN;
  if (msg.version != 1 || msg.type < 1 || msg.type > 4 || msg.body_len > vpn::DC_CTRL_MAX_BODY)
    std::abort();
  if ((msg.body == nullptr) != (msg.body_len == 0)) std::abort();
  if (msg.body != nullptr && msg.body != plain.data() + vpn::DC_CTRL_HDR_LEN) std::abort();
  if (msg.trailer != plain.data() + vpn::DC_CTRL_HDR_LEN + msg.body_len) std::abort();
  if (vpn::DC_CTRL_HDR_LEN + msg.body_len + msg.trailer_len != m || m > cap) std::abort();
  if ((mode & 1) && std::memcmp(plain.data(), rest, m) != 0) std::abort();

  // What opened seals again (within the sealer's limit) and opens to the same view.
  if (m > vpn::DC_CTRL_MAX_INNER) return 0;
  std::vector<std::uint8_t> again(m + vpn::DC_NONCE_LEN + vpn::DC_TAG_LEN);
  std::size_t again_len = 0;
  if (vpn::dc_seal_control(key, msg.type, msg.body, msg.body_len, msg.trailer, msg.trailer_len,
                           again.data(), again.size(), &again_len) != 0 ||
      again_len != sealed.size())
    std::abort();
  std::vector<std::uint8_t> plain2(vpn::DC_CTRL_MAX_INNER);
  vpn::dc_control_msg msg2{};
  if (vpn::dc_open_control(key, again.data(), again_len, plain2.data(), plain2.size(), &msg2) != 0 ||
      msg2.type != msg.type || msg2.body_len != msg.body_len || msg2.trailer_len != msg.trailer_len ||
      std::memcmp(plain2.data(), plain.data(), m) != 0)
    std::abort();
  return 0;
}
