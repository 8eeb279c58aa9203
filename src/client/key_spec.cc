// File mode's key: what key_spec names, and loading it. Keys may be issued per day as
// DD.MM.YYYY.key; such a key is checked against the online date before each connect.
#include <cstdio>
#include <cstring>

#include "client/startup.h"
#include "profiler/profiler.h"

namespace vpn {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// DD.MM.YYYY.key exactly; the digits need not make a real date.
bool is_date_key_name(const char *name) {
  if (std::strlen(name) != 14 || !has_key_suffix(name) || name[2] != '.' || name[5] != '.') return false;
  for (int i = 0; i < 10; ++i)
    if (i != 2 && i != 5 && !is_digit(name[i])) return false;
  return true;
}

void print_online_date_failure() {
  char host[256];
  std::fprintf(stderr, "on_date: failed to fetch online date from %s\n", online_date_host(host, sizeof host));
}

// The date of a keyword key_spec: online for on_date (check enabled), local for lon_date.
int keyword_date(bool online, key_choice *out) {
  if (online) {
    int r;
    {
      PROF_SCOPE("client.fetch_online_date_for_key");
      r = fetch_online_date(out->date, sizeof out->date);
    }
    if (r != 0) {
      print_online_date_failure();
      return -1;
    }
    out->date_check = true;
    return 0;
  }
  char name[CLIENT_DATE_LEN + 5];
  if (local_date_key_name(name, sizeof name) != 0 || std::strlen(name) != CLIENT_DATE_LEN + 4) return -1;
  std::memcpy(out->date, name, CLIENT_DATE_LEN);
  out->date[CLIENT_DATE_LEN] = '\0';
  return 0;
}

}  // namespace

int resolve_key_spec(const char *key_spec, key_choice *out) {
  PROF_SCOPE("client.resolve_key_spec");
  *out = key_choice{};
  const char *slash = std::strrchr(key_spec, '/');
  const char *base = slash != nullptr ? slash + 1 : key_spec;
  const bool on_date = std::strcmp(base, "on_date") == 0;
  int n;
  if (on_date || std::strcmp(base, "lon_date") == 0) {
    if (keyword_date(on_date, out) != 0) return -1;
    const int dir_len = static_cast<int>(base - key_spec);  // up to and including the last '/'
    n = std::snprintf(out->path, sizeof out->path, "%.*s%s.key", dir_len, key_spec, out->date);
  } else {
    n = std::snprintf(out->path, sizeof out->path, "%s", key_spec);
    if (is_date_key_name(base)) {
      std::memcpy(out->date, base, CLIENT_DATE_LEN);
      out->date[CLIENT_DATE_LEN] = '\0';
      out->date_check = true;
    }
  }
  return n < 0 || static_cast<std::size_t>(n) >= sizeof out->path ? -1 : 0;
}

int client_load_file_key(const char *key_spec, const key_choice &choice, std::uint8_t key[HS_KEY_LEN]) {
  int r;
  {
    PROF_SCOPE("client.load_key_file");
    r = hs_load_key_file(choice.path, key);
  }
  if (r != 0) {
    std::fprintf(stderr, "failed to load key: %s\nGenerate it first:\n  ./vpn_tool keygen %s\n", choice.path,
                 choice.path);
    return 1;
  }
  std::printf("[client] key spec: %s\n[client] key file: %s\n", key_spec, choice.path);
  if (choice.date[0] != '\0')
    std::printf("[client] key date: %s\n[client] online date check: %s\n", choice.date,
                choice.date_check ? "enabled" : "disabled");
  else
    std::puts("[client] online date check: disabled (key not in date format)");
  return 0;
}

}  // namespace vpn
