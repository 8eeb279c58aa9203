// Inside the profile library: key selection for profile_load_client.
#pragma once

#include <cstddef>
#include <cstdint>

#include "profile/profile_load.h"

namespace vpn {

// The member name in out and its reason in load->key_reason (also the key entry and the
// online date's fate); false when the profile offers no key member.
[[nodiscard]] bool profile_select_key(const char *archive, ProfileOnlineDate online, ProfileLoad *load, char *out,
                                      std::size_t size);
// The member the `key` entry of load->conf_text names (keys/ + its file name; on_date
// asks online, lon_date is today's name), noting the entry in load. False when there is
// none or it does not fit.
[[nodiscard]] bool profile_key_candidate(ProfileLoad *load, ProfileOnlineDate online, char *out, std::size_t size);
// A member whose file name reads as "%d.%d.%d.key" (day, month, year, each clamped to int)
// scores year*10000+month*100+day; false for any other name.
[[nodiscard]] bool profile_key_date_score(const char *member, long long *score);
// Loads the key from the member, whose bytes are wiped at once; out gets the member's
// normalised name. False when it cannot be read or is no valid key.
[[nodiscard]] bool profile_load_key_member(const char *archive, const char *member, std::uint8_t key[HS_KEY_LEN],
                                           char *out, std::size_t size);

}  // namespace vpn
