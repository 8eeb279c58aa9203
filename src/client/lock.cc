// One client per TUN interface: an flock on a file named after it, held until exit.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

#include "client/startup.h"
#include "hostnet/hostnet.h"

namespace vpn {

int client_take_lock(const char *tun_name) {
  char path[CLIENT_LOCK_PATH_MAX];
  const int n = std::snprintf(path, sizeof path, "%s/zq58_%s.lock", hostnet_state_dir(), tun_name);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return 0;
  // /tmp is writable by anyone: never follow a link planted at the lock's name.
  const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return 0;  // no lock file, no lock
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    std::fprintf(stderr, "[client] another vpn_client is already running on '%s'\n", tun_name);
    return 1;
  }
  return 0;  // fd stays open: the lock lasts as long as the process
}

}  // namespace vpn
