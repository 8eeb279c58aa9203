// The address pool: one index per client, the same index in both families, so a
// client holding 10.8.0.7 also holds PREFIX::7.
#include <cstring>

#include "server/server.h"

namespace vpn {

// A prefix out of range leaves used_ empty, so size() is 0 and acquire returns -1. A /24 gives 256
// - 3 = 253 indexes, a /30 just one.
AddressPool::AddressPool(std::uint32_t subnet, int prefix) : subnet_(subnet) {
  if (prefix < SERVER_SUBNET_PREFIX_MIN || prefix > SERVER_SUBNET_PREFIX_MAX) return;
  // Network address, the server's .1 and the broadcast address are not handed out.
  std::size_t hosts = (std::size_t{1} << (32 - prefix)) - 3;
  used_.assign(hosts, false);
}

void AddressPool::ip6(const std::uint8_t subnet6[16], std::size_t index, std::uint8_t out[16]) const {
  std::memcpy(out, subnet6, 16);
  // Two bytes are enough: a /16 has 65533 indexes, so the highest host number is 65534.
  auto host = static_cast<std::uint32_t>(index) + 2;
  out[14] = static_cast<std::uint8_t>(host >> 8);
  out[15] = static_cast<std::uint8_t>(host & 0xff);
}

int AddressPool::index_of4(std::uint32_t host_order) const {
  if (host_order < subnet_ + 2) return -1;
  std::uint32_t i = host_order - subnet_ - 2;
  return i < used_.size() ? static_cast<int>(i) : -1;
}

int AddressPool::index_of6(const std::uint8_t subnet6[16], const std::uint8_t addr[16]) const {
  if (std::memcmp(subnet6, addr, 8) != 0) return -1;
  // Bytes 8 to 13 must be zero, as ip6 leaves them for a subnet6 with a zero low half; otherwise
  // many addresses would map to one index.
  for (int b = 8; b < 14; ++b)
    if (addr[b] != 0) return -1;
  std::uint32_t host = (static_cast<std::uint32_t>(addr[14]) << 8) | addr[15];
  if (host < 2) return -1;
  std::uint32_t i = host - 2;
  return i < used_.size() ? static_cast<int>(i) : -1;
}

int AddressPool::acquire(int want, const std::vector<std::string> &keys) {
  auto take = [this](std::size_t i) {
    used_[i] = true;
    return static_cast<int>(i);
  };
  if (want >= 0 && static_cast<std::size_t>(want) < used_.size() && !used_[static_cast<std::size_t>(want)])
    return take(static_cast<std::size_t>(want));
  for (const std::string &k : keys) {
    auto it = remembered_.find(k);
    if (it != remembered_.end() && it->second < used_.size() && !used_[it->second]) return take(it->second);
  }
  // Round robin, so a freed address stays free for its owner as long as possible.
  for (std::size_t n = 0; n < used_.size(); ++n) {
    std::size_t i = (cursor_ + n) % used_.size();
    if (!used_[i]) {
      // Only this path moves the cursor; wanted and remembered indexes leave it alone. With 253
      // indexes, taking 252 wraps it to 0.
      cursor_ = (i + 1) % used_.size();
      return take(i);
    }
  }
  return -1;
}

void AddressPool::release(std::size_t index, const std::vector<std::string> &keys, bool replace) {
  if (index >= used_.size()) return;
  used_[index] = false;
  for (const std::string &k : keys) {
    if (k.empty()) continue;
    auto [it, inserted] = remembered_.try_emplace(k, index);
    if (!inserted) {
      // A key already known keeps its place in remembered_order_, so its age counts from when it
      // was first remembered.
      if (replace) it->second = index;
      continue;
    }
    remembered_order_.push_back(k);
    // The map and the order list gain and lose keys together; the 4097th key pushes out the oldest
    // one.
    if (remembered_order_.size() > REMEMBER_MAX) {
      remembered_.erase(remembered_order_.front());
      remembered_order_.erase(remembered_order_.begin());
    }
  }
}

}  // namespace vpn
