// Session id values: 32 hex digits, or a user name hashed into 16 bytes.
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "handshake/handshake.h"
#include "handshake/hex_and_space.h"

namespace vpn {
namespace {

constexpr std::size_t kUserNameMax = 64;
// Hashed ahead of the name, so changing it gives every named user a different id.
constexpr char kSessionPrefix[] = "vexlon-session-id:";

bool ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool hs_user_name_valid(const char *value) {
  if (value == nullptr) return false;
  std::size_t len = strnlen(value, kUserNameMax + 1);
  if (len == 0 || len > kUserNameMax) return false;
  std::string_view v(value, len);
  if (v == "random") return false;
  // Refusing a leading '-' or '.' also rules out "." and "..", which matters where the name serves
  // as a directory under keys/.
  if (!ascii_alnum(v[0]) && v[0] != '_') return false;
  for (std::size_t i = 1; i < len; ++i) {
    char c = v[i];
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

int hs_session_id_from_text(const char *value, std::uint8_t out[HS_SESSION_ID_LEN]) {
  if (value == nullptr || out == nullptr || value[0] == '\0') return -1;
  std::size_t len = strnlen(value, 2 * HS_SESSION_ID_LEN + 1);
  // Hex is tried first because 32 hex digits also form a valid user name; such text is decoded,
  // not hashed. Text of that length that does not decode goes on to the name check.
  if (len == 2 * HS_SESSION_ID_LEN &&
      hs_text::hex_decode(std::string_view(value, len), out, HS_SESSION_ID_LEN))
    return 0;
  if (!hs_user_name_valid(value)) return -1;
  if (hs_init() != 0) return -1;
  // The longest input is 18 + 64 = 82 characters, so it fits. The terminator is not hashed:
  // "alice" gives 23 bytes.
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%s%s", kSessionPrefix, value);
  int rc = -1;
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf &&
      crypto_generichash(out, HS_SESSION_ID_LEN, reinterpret_cast<const unsigned char *>(buf),
                         static_cast<unsigned long long>(n), nullptr, 0) == 0)
    rc = 0;
  sodium_memzero(buf, sizeof buf);
  return rc;
}

}  // namespace vpn
