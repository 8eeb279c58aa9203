// Every text the host-control checkers accept must be something the shell reads as one
// plain word, and an address must be one inet_pton reads the same way.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostnet/args.h"

namespace {

bool only(const std::string &s, const char *allowed) {
  return s.find_first_not_of(allowed) == std::string::npos;
}

void check_prefixed(const std::string &s, int family) {
  if (!vpn::hostnet::valid_prefixed(s.c_str(), family)) return;
  if (!only(s, "0123456789abcdefABCDEF:./")) std::abort();
  const std::size_t slash = s.find('/');
  const std::string addr = s.substr(0, slash);
  unsigned char out[sizeof(in6_addr)];
  if (inet_pton(family == 4 ? AF_INET : AF_INET6, addr.c_str(), out) != 1) std::abort();
  if (slash != std::string::npos) {
    const std::string digits = s.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 || !only(digits, "0123456789")) std::abort();
    if (digits.size() > 1 && digits[0] == '0') std::abort();
    if (std::atoi(digits.c_str()) > (family == 4 ? 32 : 128)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The checkers take C strings: everything up to the first NUL is the text.
  const std::string s(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));

  if (vpn::hostnet::valid_ifname(s.c_str())) {
    if (s.empty() || s.size() > 15) std::abort();
    if (!only(s, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.")) std::abort();
  }
  for (int family : {4, 6}) {
    if (vpn::hostnet::valid_addr(s.c_str(), family)) {
      if (!only(s, "0123456789abcdefABCDEF:.")) std::abort();
      unsigned char out[sizeof(in6_addr)];
      if (inet_pton(family == 4 ? AF_INET : AF_INET6, s.c_str(), out) != 1) std::abort();
      // A plain address is also a valid route destination.
      if (!vpn::hostnet::valid_prefixed(s.c_str(), family)) std::abort();
    }
    check_prefixed(s, family);
  }
  return 0;
}
