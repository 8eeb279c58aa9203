// The tunnel's DNS servers on the host (apply_dns=yes): read from the response, routed into
// the TUN so that no query leaves beside it, and handed to the host's resolver; put back at
// every exit, and after a crash by the next start.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "client/run.h"
#include "client/startup.h"
#include "common/atomic_file.h"
#include "common/common.h"
#include "profile/profile.h"

namespace vpn {

// While this is false client_dns_apply returns at once. client_dns_restore and client_dns_recover
// do not look at it, so earlier changes are undone either way.
bool client_apply_dns = false;

namespace {

// What this process changed for DNS; the teardown undoes exactly that.
struct dns_state {
  bool applied;                        // saved describes settings in force
  resolv_saved saved;
  // Shares its index with route_added. A server whose route already existed is listed here too,
  // with route_added false.
  resolv_servers routed;               // the host routes into the TUN we added
  bool route_added[RESOLV_SERVERS_MAX];
  char backup[256];
};
dns_state g_dns{};

// Apply, restore and recover all find their paths here. The backup path is written into
// g_dns.backup, which the restore warning prints.
int place_for(const char *tun, resolv_place *p) {
  return resolv_default_place(tun, g_dns.backup, sizeof g_dns.backup, p);
}

std::string server_list(const resolv_servers &s) {
  std::string t;
  for (std::size_t i = 0; i < s.count; ++i) {
    if (i != 0) t += ", ";
    t += s.text[i];
  }
  return t;
}

// Returns 0 or a negative errno value, which callers negate for strerror. The full-length prefix,
// 32 or 128, makes the route cover this one address and nothing beside it.
int host_route(bool add, const char *text, int family) {
  std::uint8_t a[16];
  if (inet_pton(family == 4 ? AF_INET : AF_INET6, text, a) != 1) return -EINVAL;
  const unsigned prefix = family == 4 ? 32 : 128;
  return add ? route_add(family, a, prefix, nullptr, client_net.tun_name)
             : route_del(family, a, prefix, nullptr, client_net.tun_name);
}

// Host routes into the TUN for the servers whose family the TUN carries. Those that got no
// route are left out: their queries would go around the tunnel.
resolv_servers route_servers(const resolv_servers &offered) {
  resolv_servers use{};
  for (std::size_t i = 0; i < offered.count; ++i) {
    const int family = offered.family[i];
    if ((family == 4 ? tun_ipv4_configured : tun_ipv6_configured) == 0) {
      std::printf("[client] DNS server %s left out: the TUN has no IPv%d address\n", offered.text[i], family);
      continue;
    }
    const int r = host_route(true, offered.text[i], family);
    // -EEXIST counts as routed, so the server stays in use.
    if (r != 0 && r != -EEXIST) {
      std::fprintf(stderr, "[client] warning: cannot route DNS server %s into the tunnel (%s); left out\n",
                   offered.text[i], std::strerror(-r));
      continue;
    }
    // False for a route that was there before, so remove_routes leaves it alone. The three writes
    // use the old count as their index, hence the increment comes last.
    g_dns.route_added[g_dns.routed.count] = r == 0;
    g_dns.routed.family[g_dns.routed.count] = family;
    std::memcpy(g_dns.routed.text[g_dns.routed.count], offered.text[i], RESOLV_ADDR_TEXT);
    ++g_dns.routed.count;
    (void)resolv_servers_add(&use, offered.text[i]);
  }
  return use;
}

// Clearing the flags and the count makes a second call do nothing.
void remove_routes() {
  bool said = false;
  for (std::size_t i = 0; i < g_dns.routed.count; ++i) {
    if (!g_dns.route_added[i]) continue;
    if (!said) std::printf("[client] removing routes to DNS servers...\n");
    said = true;
    (void)host_route(false, g_dns.routed.text[i], g_dns.routed.family[i]);
    g_dns.route_added[i] = false;
  }
  g_dns.routed.count = 0;
}

}  // namespace

// Returns 0 with *out set, or -1 for a value other than the exact words yes and no: "Yes" gives
// -1, *out stays false and the text remains in value for the caller.
int client_conf_apply_dns(const char *conf_text, bool *out, char *value, std::size_t size) {
  if (out == nullptr || value == nullptr || size == 0) return -1;
  *out = false;
  value[0] = '\0';
  if (conf_get_value(conf_text, "apply_dns", value, size) != 0) {
    value[0] = '\0';
    return 0;  // absent (or too long to be yes or no: refused below all the same)
  }
  if (std::strcmp(value, "yes") == 0) {
    *out = true;
    return 0;
  }
  return std::strcmp(value, "no") == 0 ? 0 : -1;
}

// Returns 0 with an empty list when the member is absent or its array is empty, and -1 for a
// malformed array; entries read before the fault then remain in *out, so it should be used only
// after 0.
int client_response_dns(const char *text, resolv_servers *out) {
  if (text == nullptr || out == nullptr) return -1;
  *out = resolv_servers{};
  // Matched literally, so a space after the colon makes the member count as absent.
  constexpr const char *MEMBER = "\"dns\":[";
  const char *p = std::strstr(text, MEMBER);
  if (p == nullptr) return 0;
  p += std::strlen(MEMBER);
  if (*p == ']') return 0;
  for (std::size_t n = 0;; ++n) {
    // n counts array items, including those passed over below. A trailing comma fails here too,
    // since the next character is then ']' and not a quote.
    if (n == RESOLV_SERVERS_MAX || *p != '"') return -1;
    const char *end = std::strchr(p + 1, '"');
    if (end == nullptr || static_cast<std::size_t>(end - p - 1) >= RESOLV_ADDR_TEXT) return -1;
    char item[RESOLV_ADDR_TEXT];
    std::memcpy(item, p + 1, static_cast<std::size_t>(end - p - 1));
    item[end - p - 1] = '\0';
    // An entry that names no server (0.0.0.0 is "any" in the message) is passed over.
    (void)resolv_servers_add(out, item);
    p = end + 1;
    if (*p == ']') return 0;
    if (*p++ != ',') return -1;
  }
}

void client_dns_apply(const resolv_servers &offered) {
  // A second application would overwrite g_dns.saved, which the restore needs.
  if (!client_apply_dns || g_dns.applied) return;
  if (offered.count == 0) {
    std::printf("[client] DNS: the server sent no DNS servers; the host's settings stay as they are\n");
    return;
  }
  // Routes come before the resolver change, so the host is not pointed at a server that has no
  // route yet. If a later step fails they stay until client_dns_restore, which removes routes even
  // when applied is false.
  const resolv_servers use = route_servers(offered);
  if (use.count == 0) {
    std::fprintf(stderr, "[client] warning: no DNS server of the server can be reached through the tunnel; the "
                         "host's DNS settings stay as they are\n");
    return;
  }
  resolv_place place;
  if (place_for(client_net.tun_name, &place) != 0) return;
  const int r = resolv_apply(place, client_net.tun_name, use, &g_dns.saved);
  if (r != 0) {
    // The error code alone does not prove a leftover backup, so the path is checked before the
    // message blames one.
    if (r == -EEXIST && path_kind(place.backup) != PathKind::Missing)
      std::fprintf(stderr, "[client] warning: DNS settings not changed: %s of an earlier run is still there\n",
                   place.backup);
    else
      std::fprintf(stderr, "[client] warning: DNS settings not changed: cannot replace %s (%s)\n", place.conf,
                   std::strerror(-r));
    return;
  }
  // Set only after resolv_apply succeeded, because from here on g_dns.saved is what the teardown
  // acts on.
  g_dns.applied = true;
  if (g_dns.saved.method == RESOLV_VIA_MANAGER)
    std::printf("[client] DNS: %s for '%s' through resolvectl (all domains)\n", server_list(use).c_str(),
                client_net.tun_name);
  else
    std::printf("[client] DNS: %s in %s (the original kept in %s)\n", server_list(use).c_str(), place.conf,
                place.backup);
}

void client_dns_restore() {
  if (g_dns.applied) {
    std::printf("[client] restoring DNS settings...\n");
    resolv_place place;
    // Uses the TUN name saved with the settings. If no place is found, -EINVAL leads to the
    // warning and place is not read.
    const int r = place_for(g_dns.saved.tun, &place) != 0 ? -EINVAL : resolv_restore(place, g_dns.saved);
    if (r == RESOLV_LEFT_CHANGED)
      std::printf("[client] %s was rewritten by someone else meanwhile; kept as it is\n", place.conf);
    else if (r < 0)
      std::fprintf(stderr, "[client] warning: cannot restore DNS settings (%s); the next start does it from %s\n",
                   std::strerror(-r), g_dns.backup);
    // Cleared even after a failure, so this process does not try again.
    g_dns.applied = false;
  }
  // Last, so that the resolver is put back before its servers lose their routes.
  remove_routes();
}

// Works from the backup on disk and leaves g_dns.saved and g_dns.applied alone; finding no backup
// is the normal case and prints nothing.
void client_dns_recover(const char *tun) {
  resolv_place place;
  resolv_saved saved;
  if (place_for(tun, &place) != 0) return;
  const int r = resolv_recover(place, &saved);
  if (r == RESOLV_NO_BACKUP) return;
  if (r == RESOLV_RESTORED && saved.method == RESOLV_VIA_MANAGER)
    std::printf("[client] reverted the DNS settings an earlier run left on '%s'\n", tun);
  else if (r == RESOLV_RESTORED)
    std::printf("[client] restored %s from the backup of an earlier run (%s)\n", place.conf, place.backup);
  else if (r == RESOLV_LEFT_CHANGED)
    std::printf("[client] %s changed since an earlier run replaced it; kept as it is\n", place.conf);
  else
    std::fprintf(stderr, "[client] warning: cannot restore DNS settings from %s (%s); put them back by hand and "
                         "remove it\n",
                 place.backup, r == -EBADMSG ? "damaged or not trusted" : std::strerror(-r));
}

}  // namespace vpn
