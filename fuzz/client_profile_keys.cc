// The profile-mode readers of what an archive says about its key. Byte 0 even: the rest is
// a member name scored by its DD.MM.YYYY name; numbers beyond int are clamped, so the score
// never overflows (UBSan watches the sum). Byte 0 odd: the rest is client.conf, and the
// member its key entry names starts with "keys/", ends with ".key" and fits. An on_date
// entry would ask the network, so it is left out here.
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/startup.h"
#include "profile/profile.h"

namespace vpn {
volatile std::sig_atomic_t stop_requested = 0;  // the program's, unused here
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const std::string text = std::string(reinterpret_cast<const char *>(data + 1), size - 1).c_str();
  if ((data[0] & 1) == 0) {
    long long score = 0;
    if (vpn::client_key_date_score(text.c_str(), &score)) {
      // day, month and year are ints: the score stays within their combined range.
      const long long bound = 10000LL * 2147483648LL + 100LL * 2147483648LL + 2147483648LL;
      if (score > bound || score < -bound) std::abort();
    }
    return 0;
  }
  char entry[vpn::CLIENT_KEY_ENTRY_MAX];
  if (vpn::conf_get_value(text.c_str(), "key", entry, sizeof entry) == 0) {
    const char *slash = std::strrchr(entry, '/');
    if (std::strcmp(slash != nullptr ? slash + 1 : entry, "on_date") == 0) return 0;
  }
  char out[vpn::CLIENT_KEY_PATH_MAX];
  if (!vpn::client_key_candidate(text.c_str(), out, sizeof out)) return 0;
  const std::size_t n = strnlen(out, sizeof out);
  if (n >= sizeof out || std::strncmp(out, "keys/", 5) != 0 || n < 9 || std::strcmp(out + n - 4, ".key") != 0)
    std::abort();
  return 0;
}
