// What --version prints: the program, the build's version and the versions of the
// cryptographic and archive libraries it runs with.
#pragma once

#include <cstdio>

namespace vpn {

// "<program> <version>[ (git <describe>)]", then "libsodium <v>" and libarchive's own
// version line, each on a line of its own.
void print_version(std::FILE *f, const char *program);

}  // namespace vpn
