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
// Loads the key from the member, whose bytes are wiped at once; out gets the member's
// normalised name. False when it cannot be read or is no valid key.
[[nodiscard]] bool profile_load_key_member(const char *archive, const char *member, std::uint8_t key[HS_KEY_LEN],
                                           char *out, std::size_t size);

}  // namespace vpn
