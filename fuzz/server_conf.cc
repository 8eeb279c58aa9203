// server.conf on arbitrary text. Whatever the text, a parse that succeeds leaves only
// settings the server can start with: bounded keep-alives, a pool prefix it can hold,
// interface names that fit, a network address without host bits.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  vpn::ServerConfig cfg;
  std::string err;
  if (vpn::server_conf_parse(text.c_str(), &cfg, &err) != 0) {
    if (err.empty()) std::abort();  // every refusal says why
    return 0;
  }
  if (cfg.keepalive_interval < 1 || cfg.keepalive_interval > vpn::SERVER_KEEPALIVE_MAX) std::abort();
  if (cfg.keepalive_timeout < 1 || cfg.keepalive_timeout > vpn::SERVER_KEEPALIVE_MAX) std::abort();
  if (cfg.subnet_prefix < vpn::SERVER_SUBNET_PREFIX_MIN || cfg.subnet_prefix > vpn::SERVER_SUBNET_PREFIX_MAX)
    std::abort();
  if ((cfg.subnet & ((std::uint32_t{1} << (32 - cfg.subnet_prefix)) - 1)) != 0) std::abort();
  if (cfg.tun.empty() || cfg.tun.size() > 15 || cfg.nat_if.size() > 15) std::abort();
  if (cfg.max_clients < 1 || cfg.max_clients > 65535 || cfg.listen_port == 0) std::abort();
  if (cfg.listen_host.empty()) std::abort();
  for (int i = 8; i < 16; ++i)
    if (cfg.subnet6[i] != 0) std::abort();
  vpn::AddressPool pool(cfg.subnet, cfg.subnet_prefix);
  if (pool.size() == 0 || pool.index_of4(pool.server_ip4()) != -1) std::abort();
  return 0;
}
