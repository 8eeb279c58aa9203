// Placeholder until key selection lands.
#include "client/client.h"

namespace vpn {

int client_verify_key_date(const char *) { return CLIENT_KEY_DATE_PROCEED; }

void client_profiler_report() {}

}  // namespace vpn
