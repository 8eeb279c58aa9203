// Profile mode: client.conf, the key and lists.conf come from one archive, read into
// memory by the profile library; this prints what the client says about it.
#include <cstdio>

#include "client/startup.h"

namespace vpn {

int client_load_profile(const char *value, std::uint8_t key[HS_KEY_LEN], ProfileLoad *out) {
  const int r = profile_load_client(value, fetch_online_date, &stop_requested, key, out);
  if (r != PROFILE_LOAD_OK) {
    char message[PROFILE_MESSAGE_MAX];
    profile_load_message(r, *out, message, sizeof message);
    std::fputs(message, stderr);
    return 1;
  }
  std::printf("[client] using profile: %s\n[client] key from profile: %s\n", out->shown, out->key_member);
  return 0;
}

}  // namespace vpn
