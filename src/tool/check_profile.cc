// check-profile: a profile read exactly as vpn_client --profile reads it at start-up (the
// same library calls, in the same order), without the network: what the client would
// use, or the client's own error message and exit status.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "handshake/handshake.h"
#include "hostnet/args.h"
#include "lists/lists.h"
#include "profile/profile.h"
#include "profile/profile_load.h"
#include "tool/tool.h"

namespace vpn::tool {
namespace {

// Goes through the client's start-up choices and prints what they lead to. cmd_check_profile loads
// the profile, parses its routing lists, picks and checks the TUN name and parses the server
// entry; only when all four pass does it print to stdout, so a refused profile gives a message on
// stderr and no partial report. The helpers print text held in the ProfileLoad, which therefore
// has to outlive them.
constexpr unsigned kDefaultPort = 41678;

// The value may come from a profile, so it goes through print_safe; label and note are printed raw
// and must be the program's own text.
void field(const char *label, const char *value, const char *note = nullptr) {
  std::printf("%-14s ", label);
  print_safe(stdout, value);
  if (note != nullptr) std::printf(" (%s)", note);
  std::fputc('\n', stdout);
}

// The store filled from the profile's lists.conf, as the client fills it; null after the
// client's message.
RoutingLists *load_lists(const char *text) {
  RoutingLists *lists = lists_create();
  if (lists == nullptr) {
    std::fputs(LISTS_MSG_NO_MEMORY, stderr);
    return nullptr;
  }
  ListsError err{};
  // A null text skips the parse and yields an empty store, so the caller can tell a profile
  // without lists (non-null) from a failure (null).
  if (text != nullptr && lists_parse_text(lists, text, std::strlen(text), &err) != 0) {
    char line[LISTS_ERROR_MESSAGE_SIZE + 64];
    lists_format_error(LISTS_FILE_NAME, &err, line, sizeof line);
    std::fputs(line, stderr);
    // No ListsOwner holds the store yet on this path, so it is freed by hand.
    lists_free(lists);
    return nullptr;
  }
  return lists;
}

// Frees the store at the end of the scope. A copy would free it twice, so build it in place from
// the result of load_lists.
struct ListsOwner {
  RoutingLists *p;
  ~ListsOwner() { lists_free(p); }
};

// The client's choice: VPN_TUN, else tun_if, else tun0 (no positional name here).
const char *tun_name(const ProfileLoad &load, const char **why) {
  const char *env = std::getenv("VPN_TUN");
  // An empty VPN_TUN counts as unset. The name returned is borrowed from the environment, from
  // load or from a literal, so load must stay unreleased while the name is in use.
  if (env != nullptr && env[0] != '\0') {
    *why = "VPN_TUN";
    return env;
  }
  if (load.tun_if[0] != '\0') {
    *why = "tun_if of client.conf";
    return load.tun_if;
  }
  *why = "default";
  return "tun0";
}

void print_mode(const RoutingLists *lists) {
  // The whitelist is asked about first, so it decides the mode even when lists_active is nonzero
  // too.
  const char *mode = lists_whitelist_active(lists) != 0 ? "whitelist"
                     : lists_active(lists) != 0         ? "blacklist"
                                                        : "full";
  char summary[256];
  lists_summary(lists, summary, sizeof summary);
  std::printf("%-14s %s (routing lists: %s)\n", "mode:", mode, lists->loaded != 0 ? summary : "none");
}

void print_key(const ProfileLoad &load) {
  field("key member:", load.key_member, profile_key_reason_text(load.key_reason));
  if (!load.has_key_entry) {
    std::printf("%-14s (not set)\n", "key entry:");
    return;
  }
  // The note is needed because the profile was loaded without an online date, so the key shown
  // above may differ from the client's pick.
  field("key entry:", load.key_entry,
        load.online_date_wanted ? "the online date is not fetched here: with the date source up the client "
                                  "first tries keys/<online date>.key"
                                : nullptr);
}

void print_client_keys(const char *conf) {
  std::puts("client-only keys in client.conf:");
  static constexpr const char *kKeys[] = {"server", "tun_if", "key", "date_source"};
  for (const char *k : kKeys) {
    char value[1024];
    // A key that the lookup does not deliver is skipped; the heading stays even when no key is
    // listed.
    if (conf_get_value(conf, k, value, sizeof value) != 0) continue;
    std::printf("  %s=", k);
    print_safe(stdout, value);
    std::fputc('\n', stdout);
  }
}

}  // namespace

int cmd_check_profile(int argc, char **argv) {
  if (argc != 1 || argv[0][0] == '\0') return usage_error("check-profile needs exactly one ARCHIVE, NAME or -");
  SecretArray<HS_KEY_LEN> key;
  ProfileLoad load;
  // Declared after key and load, so it runs before either is destroyed, on every return below, the
  // one after a failed load included.
  struct Release {
    ProfileLoad *p;
    ~Release() { profile_load_release(p); }
  } release{&load};
  // No online date: this command never touches the network.
  const int r = profile_load_client(argv[0], nullptr, nullptr, key.data(), &load);
  if (r != PROFILE_LOAD_OK) {
    char message[PROFILE_MESSAGE_MAX];
    // The text is built from load, so this has to happen before the release at return.
    profile_load_message(r, load, message, sizeof message);
    std::fputs(message, stderr);
    return EXIT_FAIL;
  }
  ListsOwner lists{load_lists(load.lists_text)};
  if (lists.p == nullptr) return EXIT_FAIL;
  const char *why = nullptr;
  const char *tun = tun_name(load, &why);
  // The name can come from the environment or from the profile, so it is checked whatever its
  // source.
  if (!hostnet::valid_ifname(tun)) {
    std::fprintf(stderr, hostnet::INVALID_TUN_NAME_MESSAGE, tun, hostnet::IFNAME_MAX);
    return EXIT_FAIL;
  }
  char host[HS_SERVER_HOST_MAX];
  std::uint16_t port = 0;
  if (hs_message_server_target(load.conf_text, host, sizeof host, &port) != 0) {
    const char *label = std::getenv("VPN_CLIENT_CONF");
    std::fprintf(stderr, "failed to parse client conf: %s\n", label != nullptr ? label : "(profile)");
    return EXIT_FAIL;
  }
  field("profile:", load.shown);
  // A colon in the host marks an IPv6 literal, which gets brackets to keep its own colons apart
  // from the one before the port. Port 0 stands for none given: it prints as 41678 with the
  // default note.
  const bool v6 = std::strchr(host, ':') != nullptr;
  std::printf("%-14s %s", "server:", v6 ? "[" : "");
  print_safe(stdout, host);
  std::printf("%s:%u%s\n", v6 ? "]" : "", port != 0 ? port : kDefaultPort, port != 0 ? "" : " (default port)");
  field("TUN name:", tun, why);
  print_key(load);
  print_mode(lists.p);
  print_client_keys(load.conf_text);
  std::puts("verdict:       vpn_client --profile would start with this profile");
  return EXIT_OK;
}

}  // namespace vpn::tool
