/*
 * Keeps each id in two lists, one overall and one per source, plus an entry with its position in
 * both. List iterators stay valid while other elements come and go, which is what lets remove
 * erase directly.
 */
#include "server/pending.h"

namespace vpn {

void PendingHandshakes::add(std::uint64_t id, const std::string &source) {
  if (contains(id)) return;
  std::list<std::uint64_t> &mine = by_source_[source];
  all_.push_back(id);
  mine.push_back(id);
  entries_.emplace(id, Entry{std::prev(all_.end()), std::prev(mine.end()), source});
}

void PendingHandshakes::remove(std::uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  all_.erase(it->second.in_all);
  // The entry supplies the source and both positions, so it is erased last.
  auto src = by_source_.find(it->second.source);
  src->second.erase(it->second.in_source);
  // Dropping the emptied list keeps front() in oldest_of valid.
  if (src->second.empty()) by_source_.erase(src);
  entries_.erase(it);
}

std::size_t PendingHandshakes::count(const std::string &source) const {
  auto it = by_source_.find(source);
  return it == by_source_.end() ? 0 : it->second.size();
}

std::uint64_t PendingHandshakes::oldest_of(const std::string &source) const {
  auto it = by_source_.find(source);
  return it == by_source_.end() ? 0 : it->second.front();
}

}  // namespace vpn
