// Placeholder until the run sequence lands.
#include "client/client.h"

namespace vpn {

int client_run(client_inputs *) { return 1; }

}  // namespace vpn
