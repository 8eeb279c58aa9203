// Who may run the client: root, or a process holding CAP_NET_ADMIN.
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/startup.h"

namespace vpn {
namespace {

constexpr std::uint32_t NET_ADMIN_BIT = 1u << CAP_NET_ADMIN;

// The ip commands run through the shell, and exec drops every capability that is not
// ambient. Raising CAP_NET_ADMIN there (it must be inheritable first) lets them keep it.
void keep_net_admin_across_exec(__user_cap_header_struct *hdr, __user_cap_data_struct data[2]) {
  data[0].inheritable |= NET_ADMIN_BIT;
  if (syscall(SYS_capset, hdr, data) == 0 &&
      prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0) == 0)
    return;
  std::fprintf(stderr, "[client] warning: cannot pass CAP_NET_ADMIN on to the commands the client runs (%s); "
               "they may fail\n", std::strerror(errno));
}

}  // namespace

int client_check_privileges(const char *argv0) {
  if (geteuid() == 0) return 0;
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &hdr, data) != 0 || (data[0].effective & NET_ADMIN_BIT) == 0) {
    std::fprintf(stderr,
                 "Error: %s requires root or CAP_NET_ADMIN.\n"
                 "Use sudo or the installed launcher (zq58-client).\n",
                 argv0);
    return 1;
  }
  keep_net_admin_across_exec(&hdr, data);
  return 0;
}

}  // namespace vpn
