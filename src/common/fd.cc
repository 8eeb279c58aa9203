/*
 * Closes the descriptor held before taking another, unless both are the same.
 */
#include <unistd.h>

#include "common/common.h"

namespace vpn {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace vpn
