// The process-wide stop flag the program's main defines; the tests own it here.
#include "client/client.h"

namespace vpn {
volatile std::sig_atomic_t stop_requested = 0;
}  // namespace vpn
