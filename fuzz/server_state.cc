// The server's state file on arbitrary bytes. Whatever the text, a parse that succeeds
// leaves a record the undoing can act on (a PID in range, settings the server accepts,
// NAT changes only with a NAT interface), and writing it out reads back as the same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  vpn::ServerStateRecord rec;
  std::string why;
  if (vpn::server_state_parse(text, &rec, &why) != 0) {
    if (why.empty()) std::abort();  // every refusal says why
    return 0;
  }
  if (rec.owner.pid < 1 || rec.owner.pid > vpn::SERVER_STATE_PID_MAX) std::abort();
  if (rec.owner.boot_id.size() != 36) std::abort();
  if (rec.cfg.tun.empty() || rec.cfg.tun.size() > 15 || rec.cfg.nat_if.size() > 15) std::abort();
  const vpn::HostChanges &d = rec.done;
  if ((d.nat4 || d.mss4 || d.nat6 || d.mss6) && rec.cfg.nat_if.empty()) std::abort();
  if ((d.forward6 || d.nat6 || d.mss6) && !rec.cfg.has_subnet6) std::abort();
  const std::string out = vpn::server_state_text(rec);
  vpn::ServerStateRecord again;
  if (vpn::server_state_parse(out, &again, &why) != 0 || vpn::server_state_text(again) != out) std::abort();
  return 0;
}
