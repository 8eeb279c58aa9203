// The DNS backup lies in /run or /tmp and decides what goes back into /etc/resolv.conf: what
// the reader accepts must name a valid TUN, canonical servers and a body of the stated kind,
// and must read back the same once written again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostnet/args.h"
#include "hostnet/resolv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  vpn::resolv_saved s;
  if (vpn::resolv_backup_parse(reinterpret_cast<const char *>(data), size, &s) != 0) return 0;
  if (!vpn::hostnet::valid_ifname(s.tun)) std::abort();
  if (s.servers.count == 0 || s.servers.count > vpn::RESOLV_SERVERS_MAX) std::abort();
  for (std::size_t i = 0; i < s.servers.count; ++i) {
    vpn::resolv_servers one{};
    if (vpn::resolv_servers_add(&one, s.servers.text[i]) != 0 || std::strcmp(one.text[0], s.servers.text[i]) != 0)
      std::abort();
  }
  if (s.content.size() > vpn::RESOLV_TEXT_MAX) std::abort();
  const std::string again = vpn::resolv_backup_text(s);
  vpn::resolv_saved t;
  if (vpn::resolv_backup_parse(again.data(), again.size(), &t) != 0) std::abort();
  if (t.method != s.method || t.original != s.original || t.mode != s.mode || t.uid != s.uid || t.gid != s.gid ||
      t.content != s.content || std::strcmp(t.tun, s.tun) != 0 || t.servers.count != s.servers.count)
    std::abort();
  return 0;
}
