// The fields of a server's response as the client reads them, after the packet opened:
// session id, message type, protocol, the echoed and the server's ephemeral keys, the
// keepalive values and the addresses. Any text ends in OK or REFUSED; an accepted one
// leaves keepalive values in range and addresses that fit their fields. "@C@" in the text
// stands for this attempt's own public key and "@S@" for a valid server key, so the
// fuzzer gets past the echo check and into key derivation.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/run.h"

namespace {

struct Keys {
  std::uint8_t static_key[vpn::HS_KEY_LEN];
  std::uint8_t secret[32];
  std::uint8_t pub[32];
  std::string pub_b64;
  std::string server_b64;
};

std::string b64(const std::uint8_t *k) {
  char out[64];
  sodium_bin2base64(out, sizeof out, k, 32, sodium_base64_VARIANT_ORIGINAL);
  return out;
}

const Keys &keys() {
  static Keys k = [] {
    Keys v{};
    if (sodium_init() < 0) std::abort();
    for (std::size_t i = 0; i < 32; ++i) {
      v.static_key[i] = static_cast<std::uint8_t>(i);
      v.secret[i] = static_cast<std::uint8_t>(0x40 + i);
    }
    crypto_scalarmult_base(v.pub, v.secret);
    std::uint8_t ss[32], sp[32];
    for (std::size_t i = 0; i < 32; ++i) ss[i] = static_cast<std::uint8_t>(0x80 + i);
    crypto_scalarmult_base(sp, ss);
    v.pub_b64 = b64(v.pub);
    v.server_b64 = b64(sp);
    return v;
  }();
  return k;
}

void substitute(std::string *text, const char *mark, const std::string &with) {
  for (std::size_t at; (at = text->find(mark)) != std::string::npos;) text->replace(at, 3, with);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const Keys &k = keys();
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.c_str();  // the client reads the text up to its first NUL
  if (text.size() > vpn::CLIENT_RESPONSE_TEXT) return 0;
  substitute(&text, "@C@", k.pub_b64);
  substitute(&text, "@S@", k.server_b64);
  vpn::client_session s;
  vpn::client_session_init(&s);
  std::memcpy(s.eph_secret, k.secret, 32);
  std::memcpy(s.eph_public, k.pub, 32);
  const int rc = vpn::client_accept_response(&s, k.static_key, text.c_str());
  if (rc == vpn::CONNECT_OK) {
    if (s.keepalive_interval < 1 || s.keepalive_interval > vpn::CLIENT_KEEPALIVE_MAX || s.keepalive_timeout < 1 ||
        s.keepalive_timeout > vpn::CLIENT_KEEPALIVE_MAX)
      std::abort();
    if (strnlen(s.assigned_ip, sizeof s.assigned_ip) >= sizeof s.assigned_ip ||
        strnlen(s.assigned_ip6, sizeof s.assigned_ip6) >= sizeof s.assigned_ip6)
      std::abort();
  } else if (rc != vpn::CONNECT_REFUSED) {
    std::abort();
  }
  vpn::dc_endpoint_free(&s.endpoint);
  return 0;
}
