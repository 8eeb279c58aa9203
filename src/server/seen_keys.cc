#include "server/seen_keys.h"

#include <utility>

namespace vpn {

bool SeenKeys::remember(const std::uint8_t key[32]) {
  std::string k(reinterpret_cast<const char *>(key), 32);
  if (set_.count(k) != 0) return false;
  if (capacity_ == 0) return true;
  if (order_.size() >= capacity_) {
    set_.erase(order_.front());
    order_.pop_front();
  }
  set_.insert(k);
  order_.push_back(std::move(k));
  return true;
}

}  // namespace vpn
