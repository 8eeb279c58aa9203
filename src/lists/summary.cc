// The one-line summary of a store that the client prints at start-up.
#include <cstdio>

#include "lists/lists.h"

namespace vpn {

// Renders a store's state as text, with entry counts per kind when it is loaded and enabled; any
// mode other than whitelist reads as blacklist.
const char *lists_mode_name(std::uint32_t mode) { return mode == LISTS_MODE_WHITELIST ? "whitelist" : "blacklist"; }

void lists_summary(const RoutingLists *lists, char *out, std::size_t size) {
  if (out == nullptr || size == 0) return;
  // Checked before enabled, so a store never loaded shows as absent even if disabled. Longer text
  // is cut to size.
  if (lists == nullptr || lists->loaded == 0) {
    std::snprintf(out, size, "absent");
  } else if (lists->enabled == 0) {
    std::snprintf(out, size, "disabled");
  } else {
    std::snprintf(out, size, "mode=%s zones=%zu bypass_domains=%zu bypass_ips=%zu vpn_domains=%zu vpn_ips=%zu",
                  lists_mode_name(lists->mode), lists_count_kind(lists, LIST_ZONE),
                  lists_count_kind(lists, LIST_BYPASS_DOMAIN), lists_count_kind(lists, LIST_BYPASS_IP),
                  lists_count_kind(lists, LIST_VPN_DOMAIN), lists_count_kind(lists, LIST_VPN_IP));
  }
}

}  // namespace vpn
