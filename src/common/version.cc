#include "common/version.h"

#include <archive.h>
#include <sodium.h>

namespace vpn {

void print_version(std::FILE *f, const char *program) {
  constexpr const char *describe = VPN_GIT_DESCRIBE;
  std::fprintf(f, "%s %s", program, VPN_VERSION);
  if (describe[0] != '\0') std::fprintf(f, " (git %s)", describe);
  // The libraries loaded now, which may be newer than the headers built against.
  std::fprintf(f, "\nlibsodium %s\n%s\n", sodium_version_string(), archive_version_string());
}

}  // namespace vpn
