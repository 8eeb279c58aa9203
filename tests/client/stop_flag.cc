// The process's stop flag lives in main.cc; tests of the library provide their own.
#include "client/client.h"

namespace vpn {
std::atomic<int> stop_requested{0};
}
