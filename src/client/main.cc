// Placeholder until start-up lands.
#include "client/client.h"

namespace vpn {
volatile std::sig_atomic_t stop_requested = 0;
}  // namespace vpn

int main() { return 1; }
