// DNS messages (the UDP payload of an answer) and the name reader on their first name.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dns_answer_check.h"
#include "lists/lists.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  AnswerBounds b{data, data + size};
  const int rc = vpn::dns_parse_answers(data, size, check_answer, &b);
  if (rc != 0 && rc != -1) std::abort();
  char name[vpn::DNS_NAME_SIZE];
  std::size_t next = 0;
  if (size > 12 && vpn::dns_read_name(data, size, 12, name, &next) == 0) {
    if (next <= 12 || next > size || std::strlen(name) > 255) std::abort();
  }
  return 0;
}
