// Connections waiting for their handshake, in the order they came: overall and per source
// address, so the oldest of either is found, and any of them taken out, without a walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

namespace vpn {

class PendingHandshakes {
 public:
  // The newest of all and of its source. An id already waiting is left where it is.
  void add(std::uint64_t id, const std::string &source);
  // Unknown ids are ignored.
  void remove(std::uint64_t id);
  [[nodiscard]] bool contains(std::uint64_t id) const { return entries_.count(id) != 0; }
  [[nodiscard]] std::size_t size() const { return all_.size(); }
  [[nodiscard]] std::size_t count(const std::string &source) const;
  // 0 when none waits.
  [[nodiscard]] std::uint64_t oldest() const { return all_.empty() ? 0 : all_.front(); }
  [[nodiscard]] std::uint64_t oldest_of(const std::string &source) const;

 private:
  struct Entry {
    std::list<std::uint64_t>::iterator in_all;
    std::list<std::uint64_t>::iterator in_source;
    std::string source;
  };
  std::list<std::uint64_t> all_;
  std::unordered_map<std::string, std::list<std::uint64_t>> by_source_;  // no empty lists
  std::unordered_map<std::uint64_t, Entry> entries_;
};

}  // namespace vpn
