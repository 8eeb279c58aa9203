// Builds a packet from a fuzz-chosen text and fault bits (first byte), parses it back:
// a clean build of a valid major version must be accepted, a faulty one refused, and an
// accepted packet must re-parse to the same report.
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
  if (size == 0) return 0;
  hs_fuzz::restart_random();
  unsigned faults = data[0] & 0x3fu;
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  std::uint8_t pkt[vpn::HS_PACKET_MAX];
  std::size_t len = 0;
  int rc = vpn::hs_packet_build(hs_fuzz::kStaticKey, text.c_str(), pkt, sizeof pkt, &len, faults);
  vpn::HandshakeMessage m;
  bool valid = vpn::hs_message_parse(text.c_str(), &m);
  if (rc == 4) {
    if (valid) std::abort();
    return 0;
  }
  if (rc != 0 || !valid) std::abort();
  if (len < vpn::HS_PACKET_MIN || len > vpn::HS_PACKET_MAX - 1) std::abort();

  char r1[8192], r2[8192];
  std::size_t n1 = 0, n2 = 0;
  int p1 = vpn::hs_packet_parse(hs_fuzz::kStaticKey, pkt, len, r1, sizeof r1, &n1);
  if (faults == 0 && m.protocol_major == 1 && p1 != 0) std::abort();
  if (faults != 0 && p1 == 0) std::abort();
  if (p1 == 0) {
    int p2 = vpn::hs_packet_parse(hs_fuzz::kStaticKey, pkt, len, r2, sizeof r2, &n2);
    if (p2 != 0 || n1 != n2 || std::memcmp(r1, r2, n1) != 0) std::abort();
  }
  return 0;
}
