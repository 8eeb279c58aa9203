// One-time libsodium start-up shared by every handshake operation.
#include <sodium.h>

#include "handshake/handshake.h"

namespace vpn {
namespace {
// Set once on the main thread at start-up, before any other thread exists.
bool g_ready = false;
}  // namespace

int hs_init() {
  if (g_ready) return 0;
  if (sodium_init() < 0) return 1;
  g_ready = true;
  return 0;
}

}  // namespace vpn
