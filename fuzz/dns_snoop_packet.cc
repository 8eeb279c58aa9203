// IP packets from the tunnel, as the client snoops them before writing them to the TUN.
#include <cstdint>
#include <cstdlib>

#include "dns_answer_check.h"
#include "lists/lists.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  AnswerBounds b{data, data + size};
  const int rc = vpn::dns_snoop_packet(data, size, check_answer, &b);
  if (rc != 0 && rc != -1) std::abort();
  return 0;
}
