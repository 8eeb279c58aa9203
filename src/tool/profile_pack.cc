// profile-pack: a profile archive in the layout the client reads (client.conf,
// keys/NAME.key, lists.conf), written straight from memory so key bytes never pass
// through a staging directory, and renamed into place only once complete.
#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/atomic_file.h"
#include "common/common.h"
#include "handshake/handshake.h"
#include "lists/lists.h"
#include "profile/profile.h"
#include "tool/tool.h"

namespace vpn::tool {
namespace {

// Checks every input before it touches the output. cmd_profile_pack parses the arguments,
// validates client.conf and the optional lists, and loads the keys into memory; only then does
// write_output open a temporary file, have write_archive fill it and commit it. Bad input
// therefore leaves an archive already at the target as it was. client.conf and lists.conf are
// stored with the bytes that were read; the parsing only decides whether they are accepted.
constexpr std::size_t kMemberNameMax = 255;  // the client's key member buffer
constexpr std::size_t kPathMax = 4096;

// member is the full name inside the archive, "keys/" included, so the bare file name starts at
// member + 5.
struct PackKey {
  SecretArray<HS_KEY_LEN> key;
  char member[kMemberNameMax + 1] = "";
};

// The pointers are borrowed from argv. Null means not given, which parse_args relies on to find
// repeated and missing options.
struct PackArgs {
  const char *conf = nullptr;
  const char *lists = nullptr;
  const char *out = nullptr;
  const char *keys[PROFILE_KEYS_MAX] = {};
  std::size_t key_count = 0;
};

// keys/ + the file name, with ".key" added when the name lacks it (the client only
// looks at members ending in .key). False when the name cannot be a member name.
bool key_member_name(const char *path, char *out, std::size_t size) {
  const char *base = std::strrchr(path, '/');
  base = base != nullptr ? base + 1 : path;
  // base is empty when the path ends in a slash.
  if (base[0] == '\0' || std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0) return false;
  const std::size_t n = std::strlen(base);
  // The length test keeps base + n - 4 inside the string. Both "home" and "home.key" become
  // "keys/home.key", so different files can end up with one name; the caller has to check for
  // that.
  const bool has_suffix = n >= 4 && std::strcmp(base + n - 4, ".key") == 0;
  const int w = std::snprintf(out, size, "keys/%s%s", base, has_suffix ? "" : ".key");
  // snprintf returns the length the whole name needs, without the NUL, so a result of size or more
  // means it was cut. With the 256-byte member buffer, 255 characters still fit.
  return w > 0 && static_cast<std::size_t>(w) < size;
}

// One pass with a single piece of state: after --key, bare arguments are key files until --conf,
// --lists or -o ends the run. In "--key a b -o out c", a and b are keys, and c is refused as
// unexpected.
int parse_args(int argc, char **argv, PackArgs *a) {
  bool in_keys = false;
  for (int i = 0; i < argc; ++i) {
    const char *arg = argv[i];
    const char **slot = nullptr;
    if (std::strcmp(arg, "--conf") == 0) slot = &a->conf;
    else if (std::strcmp(arg, "--lists") == 0) slot = &a->lists;
    else if (std::strcmp(arg, "-o") == 0 || std::strcmp(arg, "--output") == 0) slot = &a->out;
    if (slot != nullptr) {
      in_keys = false;
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return usage_error("%s needs a value", arg);
      // The slot is still null the first time, so a second use is refused instead of silently
      // replacing the first value.
      if (*slot != nullptr) return usage_error("%s given twice", arg);
      *slot = argv[++i];
      continue;
    }
    if (std::strcmp(arg, "--key") == 0) {
      // Only looks ahead: the file name is not consumed here but taken as a bare argument on the
      // next turn.
      if (i + 1 >= argc || argv[i + 1][0] == '-' || argv[i + 1][0] == '\0')
        return usage_error("--key needs at least one key FILE");
      in_keys = true;
      continue;
    }
    if (arg[0] == '-' && arg[1] != '\0') return usage_error("profile-pack: unknown option '%s'", arg);
    if (!in_keys) return usage_error("profile-pack: unexpected argument '%s'", arg);
    // Tested before the store, so the index never passes the end of keys.
    if (a->key_count == PROFILE_KEYS_MAX)
      return usage_error("at most %zu key files: the client looks at no more", PROFILE_KEYS_MAX);
    a->keys[a->key_count++] = arg;
  }
  // Required options are checked after the whole line is read, so they may come in any order.
  if (a->conf == nullptr) return usage_error("profile-pack needs --conf FILE");
  if (a->key_count == 0) return usage_error("profile-pack needs --key FILE");
  if (a->out == nullptr) return usage_error("profile-pack needs -o ARCHIVE");
  return EXIT_OK;
}

// Adds one file or directory. The header carries the size ahead of the content, so size must be
// exactly the number of bytes in data; for a directory both are ignored.
bool add_member(struct archive *a, const char *name, const void *data, std::size_t size, bool dir,
                std::time_t mtime) {
  struct archive_entry *e = archive_entry_new();
  if (e == nullptr) return false;
  archive_entry_set_pathname(e, name);
  archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
  archive_entry_set_perm(e, dir ? 0700 : 0600);
  archive_entry_set_mtime(e, mtime, 0);
  archive_entry_set_size(e, dir ? 0 : static_cast<la_int64_t>(size));
  bool ok = archive_write_header(a, e) == ARCHIVE_OK;
  archive_entry_free(e);
  // An empty file has a header and no data call. A short write counts as a failure, since the
  // member would not match its header.
  if (ok && !dir && size > 0) ok = archive_write_data(a, data, size) == static_cast<la_ssize_t>(size);
  return ok;
}

// The members, in the order the client reads them, into the open descriptor fd.
bool write_archive(int fd, const TextFile &conf, const TextFile *lists, PackKey *keys, std::size_t key_count) {
  struct archive *a = archive_write_new();
  if (a == nullptr) return false;
  const std::time_t now = std::time(nullptr);
  // Filter and format have to be set before the archive is opened. From here on ok stops later
  // members after the first failure, while close and free below still run.
  bool ok = archive_write_add_filter_gzip(a) == ARCHIVE_OK && archive_write_set_format_pax_restricted(a) == ARCHIVE_OK &&
            archive_write_open_fd(a, fd) == ARCHIVE_OK;
  ok = ok && add_member(a, "client.conf", conf.data, conf.size, false, now);
  // The directory entry precedes its files, so unpacking creates it with mode 0700 before any key
  // lands in it.
  ok = ok && add_member(a, "keys", nullptr, 0, true, now);
  for (std::size_t i = 0; ok && i < key_count; ++i)
    ok = add_member(a, keys[i].member, keys[i].key.data(), HS_KEY_LEN, false, now);
  if (ok && lists != nullptr) ok = add_member(a, "lists.conf", lists->data, lists->size, false, now);
  // Closing writes the end of the archive and what gzip still holds, so a full disk may show only
  // here and the result must count. The descriptor stays open for AtomicFile to commit.
  if (archive_write_close(a) != ARCHIVE_OK) ok = false;
  archive_write_free(a);
  return ok;
}

// Written beside out and renamed over it, so a failed run never leaves a half archive.
int write_output(const char *out, const TextFile &conf, const TextFile *lists, PackKey *keys, std::size_t n) {
  AtomicFile file;
  if (file.open(out) != 0) return fail("failed to write profile: %s: %s", out, std::strerror(errno));
  // Cleared so that a value left by an earlier call is not reported as the cause.
  errno = 0;
  if (!write_archive(file.fd(), conf, lists, keys, n)) {
    // Saved before abandon, whose own calls may change errno.
    const int err = errno;  // libarchive does not always leave one
    file.abandon();
    if (err == 0) return fail("failed to write profile: %s", out);
    return fail("failed to write profile: %s: %s", out, std::strerror(err));
  }
  if (file.commit() != 0) return fail("failed to write profile: %s: %s", out, std::strerror(errno));
  return EXIT_OK;
}

// The client falls back silently when client.conf names a key the profile lacks.
void warn_missing_key_entry(const TextFile &conf, const PackKey *keys, std::size_t n) {
  char entry[128];
  if (conf_get_value(conf.data, "key", entry, sizeof entry) != 0) return;
  const char *base = std::strrchr(entry, '/');
  base = base != nullptr ? base + 1 : entry;
  const std::size_t len = std::strlen(base);
  // Only values of the form NAME.key can be looked up among the members; for these two words and
  // other values no warning is given.
  if (std::strcmp(base, "on_date") == 0 || std::strcmp(base, "lon_date") == 0 || len < 4 ||
      std::strcmp(base + len - 4, ".key") != 0)
    return;
  // The + 5 skips "keys/", so bare file names are compared; any directory in the entry was dropped
  // above.
  for (std::size_t i = 0; i < n; ++i)
    if (std::strcmp(keys[i].member + 5, base) == 0) return;
  std::fprintf(stderr, "[tool] warning: client.conf names key '%s', which is not in the profile; "
               "the client will pick another key\n", base);
}

}  // namespace

int cmd_profile_pack(int argc, char **argv) {
  PackArgs args;
  if (parse_args(argc, argv, &args) != EXIT_OK) return EXIT_FAIL;

  TextFile conf;
  int rc = read_text_file(args.conf, static_cast<std::size_t>(ARCHIVE_DEFAULT_MAX_MEMBER_SIZE), &conf);
  if (rc != READ_OK) return fail("failed to read client conf: %s: %s", args.conf, read_result_text(rc, errno));
  // The text is used as a C string from here on, so a NUL inside would hide whatever follows it
  // from the checks while it still went into the archive.
  if (conf.size == 0 || std::strlen(conf.data) != conf.size)
    return fail("client conf %s is empty or holds a NUL byte", args.conf);
  // host and port are only filled to prove that the server entry parses; neither is used
  // afterwards.
  char host[HS_SERVER_HOST_MAX];
  std::uint16_t port = 0;
  if (hs_message_server_target(conf.data, host, sizeof host, &port) != 0)
    return fail("failed to parse client conf: %s", args.conf);

  // Declared outside the block because write_output needs the text later; the parsed store is only
  // a check and is freed at once.
  TextFile lists_text;
  if (args.lists != nullptr) {
    rc = read_text_file(args.lists, LISTS_MAX_TEXT, &lists_text);
    if (rc != READ_OK) return fail("cannot read lists file: %s: %s", args.lists, read_result_text(rc, errno));
    RoutingLists *lists = lists_create();
    if (lists == nullptr) {
      std::fputs(LISTS_MSG_NO_MEMORY, stderr);
      return EXIT_FAIL;
    }
    ListsError err{};
    rc = lists_parse_text(lists, lists_text.data, lists_text.size, &err);
    lists_free(lists);
    if (rc != 0) {
      char line[kPathMax + LISTS_ERROR_MESSAGE_SIZE + 32];
      lists_format_error(args.lists, &err, line, sizeof line);
      std::fputs(line, stderr);
      return EXIT_FAIL;
    }
  }

  PackKey keys[PROFILE_KEYS_MAX];  // wiped by their destructors on every path
  for (std::size_t i = 0; i < args.key_count; ++i) {
    const char *path = args.keys[i];
    if (!key_member_name(path, keys[i].member, sizeof keys[i].member))
      return fail("cannot name a key member after %s", path);
    // Catches pairs such as "a/home.key" and "b/home", which would both become "keys/home.key".
    // Earlier entries are complete by now, so comparing with those is enough.
    for (std::size_t j = 0; j < i; ++j)
      if (std::strcmp(keys[j].member, keys[i].member) == 0)
        return fail("two key files would both be stored as %s", keys[i].member);
    // Stored in canonical form: the same key as the file, whatever its content form.
    if (hs_load_key_file(path, keys[i].key.data()) != 0) return fail("failed to load key: %s", path);
  }
  // Only warns: the archive is still written and the exit status does not change.
  warn_missing_key_entry(conf, keys, args.key_count);

  // A null lists pointer leaves lists.conf out of the archive, unlike an empty file, which is
  // stored as an empty member.
  rc = write_output(args.out, conf, args.lists != nullptr ? &lists_text : nullptr, keys, args.key_count);
  if (rc != EXIT_OK) return rc;
  std::printf("[tool] profile written: %s (client.conf, %zu key%s%s, mode 0600)\n", args.out, args.key_count,
              args.key_count == 1 ? "" : "s", args.lists != nullptr ? ", lists.conf" : "");
  return EXIT_OK;
}

}  // namespace vpn::tool
