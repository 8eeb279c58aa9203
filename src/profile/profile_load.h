// A profile read the way vpn_client reads it at start-up: the source (a path, a name in
// the profile store or standard input), client.conf, the key member it selects and
// lists.conf. Nothing is printed; the caller prints the message of a failure, which is
// the client's own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "handshake/handshake.h"

namespace vpn {

inline constexpr std::size_t PROFILE_PATH_MAX = 1024;        // archive path, "(stdin)" or a name
inline constexpr std::size_t PROFILE_KEY_MEMBER_MAX = 256;
inline constexpr std::size_t PROFILE_KEY_ENTRY_MAX = 128;    // the `key` value of client.conf
inline constexpr std::size_t PROFILE_KEYS_CONSIDERED = 64;
inline constexpr std::size_t PROFILE_MESSAGE_MAX = PROFILE_PATH_MAX + 128;

// The current UTC date as "DD.MM.YYYY.key". 0 or -1.
[[nodiscard]] int local_date_key_name(char *out, std::size_t cap);
[[nodiscard]] bool has_key_suffix(const char *name);

// Today's date as "DD.MM.YYYY" from the online date source: 0, or -1 when unavailable.
using ProfileOnlineDate = int (*)(char *out, std::size_t cap);

enum ProfileLoadResult : int {
  PROFILE_LOAD_OK = 0,
  PROFILE_LOAD_STDIN = 1,          // standard input could not be copied
  PROFILE_LOAD_NO_CONFIG_DIR = 2,  // a profile name, but no configuration directory
  PROFILE_LOAD_NOT_FOUND = 3,      // a profile name the store does not hold
  PROFILE_LOAD_NO_CONF = 4,        // client.conf missing, empty or unreadable
  PROFILE_LOAD_NO_KEY = 5,         // no key member selectable or loadable
  PROFILE_LOAD_LISTS = 6,          // lists.conf unreadable (lists_result says why)
};

// Why the key member was chosen.
enum class ProfileKeyReason { none, key_entry, today, only, newest, first };

struct ProfileLoad {
  char *conf_text = nullptr;   // heap, NUL-terminated: the client.conf member
  char *lists_text = nullptr;  // heap, NUL-terminated, or null: no lists.conf member
  char tun_if[16] = {};        // client.conf's tun_if, or empty
  char shown[PROFILE_PATH_MAX] = {};  // the archive as messages name it ("(stdin)"), or the profile name
  char key_entry[PROFILE_KEY_ENTRY_MAX] = {};
  bool has_key_entry = false;
  bool online_date_wanted = false;     // the key entry is on_date
  bool online_date_fetched = false;
  char key_member[PROFILE_KEY_MEMBER_MAX] = {};  // as the reader names it
  ProfileKeyReason key_reason = ProfileKeyReason::none;
  int lists_result = 0;        // the archive reader's result for lists.conf
};

// Reads the profile that value names ("-" standard input, a readable file, else a name
// in the profile store) into *out and the key into key. online may be null (no online
// date); stop may be null, else a set flag cuts the copy of standard input short. A
// copy of standard input is gone again when this returns. A ProfileLoadResult.
[[nodiscard]] int profile_load_client(const char *value, ProfileOnlineDate online,
                                      const std::atomic<int> *stop, std::uint8_t key[HS_KEY_LEN],
                                      ProfileLoad *out);
void profile_load_release(ProfileLoad *p);

// The client's message for a failure, with its line break; "" for PROFILE_LOAD_OK.
void profile_load_message(int result, const ProfileLoad &load, char *out, std::size_t size);

// What a reason means, for people.
[[nodiscard]] const char *profile_key_reason_text(ProfileKeyReason reason);

}  // namespace vpn
