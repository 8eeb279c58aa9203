// profile-info: what a profile archive holds, as the client would read it. Key members
// are listed by name and size; their contents are never shown.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/common.h"
#include "handshake/handshake.h"
#include "profile/profile.h"
#include "tool/tool.h"

namespace vpn::tool {
namespace {

// Reports on a profile by going to the same archive path three times: for the settings, for
// lists.conf and for the key members. Unreadable settings end the command before anything is
// printed. Failures of the other two are held back until the report is out and only then set the
// exit status, so the user still sees what could be read.
constexpr int kDefaultPort = 41678;
constexpr const char *kKeyPrefix = "keys/";
constexpr const char *kKeySuffix = ".key";

bool is_key_member(const char *name) {
  const std::size_t n = std::strlen(name);
  const std::size_t pre = std::strlen(kKeyPrefix);
  const std::size_t suf = std::strlen(kKeySuffix);
  // The length test comes first: it keeps name + n - suf inside the string and stops prefix and
  // suffix from sharing characters. The two take 5 and 4 characters, so anything under 9 is
  // refused.
  return n >= pre + suf && std::strncmp(name, kKeyPrefix, pre) == 0 &&
         std::strcmp(name + n - suf, kKeySuffix) == 0;
}

// Null and empty both print absent, which is written raw and must be the program's own text.
void print_field(const char *label, const char *value, const char *absent) {
  std::printf("%-12s ", label);
  if (value != nullptr && value[0] != '\0') print_safe(stdout, value);
  else std::fputs(absent, stdout);
  std::fputc('\n', stdout);
}

// One line per key member the client could choose, in archive order.
int print_key(const char *name, std::uint64_t size, void *ctx) {
  if (!is_key_member(name)) return 0;
  auto *found = static_cast<std::size_t *>(ctx);
  // Counted before the checks below, so the number is 1-based: the key that reaches
  // PROFILE_KEYS_MAX is still unmarked, the next one is noted as ignored. Empty and too large
  // members take up a place as well.
  ++*found;
  std::fputs("  ", stdout);
  print_safe(stdout, name);
  std::printf("  %llu bytes", static_cast<unsigned long long>(size));
  if (size == 0) std::fputs("  (empty: not a usable key)", stdout);
  else if (size > HS_KEY_CONTENT_MAX) std::fputs("  (too large: not a usable key)", stdout);
  if (*found > PROFILE_KEYS_MAX) std::fputs("  (ignored: the client considers the first 64 only)", stdout);
  std::fputc('\n', stdout);
  return 0;
}

// The members the reader delivers, so exactly those the client can pick; member bytes
// are never read out. The archive's reader result.
int list_keys(const char *path) {
  std::size_t found = 0;
  const int rc = archive_walk_members(path, print_key, &found);
  // Said only after a complete walk; one that failed may have stopped short of the keys.
  if (rc == ARCHIVE_READ_OK && found == 0) std::puts("  (none: the client cannot connect with this profile)");
  return rc;
}

// lists.conf read as the client reads it: the reader's result.
int read_lists(const char *path) {
  const char *names[] = {"lists.conf"};
  // Zeroed so that it can be freed whatever the read returned. The content is dropped, as only the
  // result matters here.
  MemberSet set{};
  const int rc = archive_read_members(path, names, 1, &set, &ARCHIVE_LISTS_LIMITS);
  member_set_free(&set);
  return rc;
}

}  // namespace

int cmd_profile_info(int argc, char **argv) {
  if (argc != 1 || argv[0][0] == '\0') return usage_error("profile-info needs exactly one ARCHIVE");
  const char *path = argv[0];

  ProfileInfo info;
  std::memset(&info, 0, sizeof info);
  const char *base = std::strrchr(path, '/');
  base = base != nullptr ? base + 1 : path;
  std::snprintf(info.name, sizeof info.name, "%s", base);
  // Cuts the suffix only at the very end: "home.tar.gz" becomes "home", while "home.tar.gz.bak"
  // stays, since ext[7] is then a dot.
  if (char *ext = std::strstr(info.name, ".tar.gz"); ext != nullptr && ext[7] == '\0') *ext = '\0';
  if (profile_read_info(path, &info) != 0)
    return fail("failed to read client.conf from %s (missing, empty, unreadable or without a valid server)", path);

  char key_entry[128] = "";
  const bool has_key_entry = conf_get_value(info.conf_text, "key", key_entry, sizeof key_entry) == 0;

  print_field("profile:", path, "");
  print_field("name:", info.name, "");
  // Only an IPv6 literal holds a colon; the brackets keep the port readable after it.
  const bool v6 = std::strchr(info.server_host, ':') != nullptr;
  std::printf("%-12s %s", "server:", v6 ? "[" : "");
  print_safe(stdout, info.server_host);
  if (info.server_port != 0) std::printf("%s:%u\n", v6 ? "]" : "", static_cast<unsigned>(info.server_port));
  else std::printf("%s:%d (default port)\n", v6 ? "]" : "", kDefaultPort);
  print_field("tun_if:", info.tun_if, "(not set: tun0 unless given on the command line)");
  print_field("desired_ip:", info.desired_ip, "(not set)");
  print_field("desired_ip6:", info.desired_ip6, "(not set)");
  std::printf("%-12s %d\n", "date_source:", static_cast<int>(info.date_source));
  print_field("key entry:", has_key_entry ? key_entry : nullptr, "(not set: the client picks by date or the newest key)");
  const int lists = read_lists(path);
  // lists.conf is optional, so its absence is a normal answer and not a failure.
  if (lists == ARCHIVE_READ_OK || lists == ARCHIVE_READ_NOT_FOUND)
    std::printf("%-12s %s\n", "lists.conf:", lists == ARCHIVE_READ_OK ? "present" : "absent");
  else
    std::printf("%-12s unreadable: %s\n", "lists.conf:", archive_result_text(lists));
  std::puts("key members:");
  const int keys = list_keys(path);
  std::fflush(stdout);  // the lines above come first
  if (keys != ARCHIVE_READ_OK) return fail("cannot list the members of %s: %s", path, archive_result_text(keys));
  // Comes after the key check, so when both fail only the key message is printed.
  if (lists != ARCHIVE_READ_OK && lists != ARCHIVE_READ_NOT_FOUND)
    return fail("the client cannot read lists.conf from %s: %s", path, archive_result_text(lists));
  return EXIT_OK;
}

}  // namespace vpn::tool
