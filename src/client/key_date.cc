// Before each connect attempt with a date-named key: is the key's date today's date?
#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "client/startup.h"
#include "profiler/profiler.h"

namespace vpn {

int client_verify_key_date(const char *key_date) {
  PROF_SCOPE("client.verify_key_date");
  if (key_date == nullptr || key_date[0] == '\0') return CLIENT_KEY_DATE_PROCEED;
  char online[CLIENT_DATE_LEN + 1];
  int r;
  {
    PROF_SCOPE("client.fetch_online_date_before_connect");
    r = fetch_online_date(online, sizeof online);
  }
  if (r != 0) {
    // A fetch cut short by a stop request is no reason to connect.
    if (stop_requested != 0) return CLIENT_KEY_DATE_REFUSE;
    std::fputs("[client] warning: online date check failed (curl/date unavailable), proceeding anyway\n", stderr);
    return CLIENT_KEY_DATE_PROCEED;
  }
  if (std::strcmp(online, key_date) == 0) return CLIENT_KEY_DATE_PROCEED;
  std::fprintf(stderr, "[client] date mismatch: key=%s online=%s, refusing to connect\n", key_date, online);
  return CLIENT_KEY_DATE_REFUSE;
}

}  // namespace vpn
