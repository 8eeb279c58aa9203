// The process's stop flag lives in main.cc; tests of the library provide their own.
#include "client/client.h"

namespace vpn {
volatile std::sig_atomic_t stop_requested = 0;
}
