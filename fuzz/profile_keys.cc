// What the profile reader makes of an archive's key names. Byte 0 even: the rest is a
// member name scored by its DD.MM.YYYY name; numbers beyond int are clamped, so the score
// never overflows (UBSan watches the sum). Byte 0 odd: the rest is client.conf, and the
// member its key entry names starts with "keys/", ends with ".key" and fits. No online
// date is offered, so an on_date entry names nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "profile/key_select.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  std::string text = std::string(reinterpret_cast<const char *>(data + 1), size - 1).c_str();
  if ((data[0] & 1) == 0) {
    long long score = 0;
    if (vpn::profile_key_date_score(text.c_str(), &score)) {
      // day, month and year are ints: the score stays within their combined range.
      const long long bound = 10000LL * 2147483648LL + 100LL * 2147483648LL + 2147483648LL;
      if (score > bound || score < -bound) std::abort();
    }
    return 0;
  }
  vpn::ProfileLoad load;
  load.conf_text = text.data();
  char out[vpn::PROFILE_KEY_MEMBER_MAX];
  if (!vpn::profile_key_candidate(&load, nullptr, out, sizeof out)) return 0;
  if (load.online_date_fetched) std::abort();
  const std::size_t n = strnlen(out, sizeof out);
  if (n >= sizeof out || std::strncmp(out, "keys/", 5) != 0 || n < 9 || std::strcmp(out + n - 4, ".key") != 0)
    std::abort();
  return 0;
}
