// Fuzzes the packet parser under a fixed static key; every result carries its report.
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
  char report[8192];
  report[0] = '\0';
  std::size_t n = 0;
  // A copy of exactly the input's size, so a read past the end is caught.
  auto *pkt = static_cast<std::uint8_t *>(std::malloc(size > 0 ? size : 1));
  if (size > 0) std::memcpy(pkt, data, size);
  int rc = vpn::hs_packet_parse(hs_fuzz::kStaticKey, pkt, size, report, sizeof report, &n);
  std::free(pkt);
  if (n >= sizeof report || report[n] != '\0') std::abort();
  std::string r(report, n);
  if (rc == 0) {
    if (r.rfind("{\"status\":\"ok\",", 0) != 0 || r.back() != '}') std::abort();
  } else {
    if (rc < 1 || rc > 10 || rc == 4) std::abort();
    std::string head = "{\"status\":\"error\",\"error_code\":" + std::to_string(rc) + ",";
    if (r.rfind(head, 0) != 0) std::abort();
  }
  return 0;
}
