// Profiles and configuration: the client.conf reader, the in-memory profile archive
// reader and the per-user profile store.
#pragma once

#include <cstddef>
#include <cstdint>

struct archive;  // libarchive's writer handle, for archive_add_tree

namespace vpn {

// ---- Archive reader -------------------------------------------------------------

inline constexpr std::int64_t ARCHIVE_DEFAULT_MAX_MEMBER_SIZE = 16777216;  // 16 MiB
inline constexpr std::uint64_t ARCHIVE_DEFAULT_MAX_TOTAL_SIZE = 67108864;  // 64 MiB
inline constexpr std::uint64_t ARCHIVE_DEFAULT_MAX_ENTRIES = 100000;
inline constexpr std::uint64_t ARCHIVE_DEFAULT_MAX_PATH_LEN = 4096;
inline constexpr std::uint64_t ARCHIVE_MAX_ENTRIES_BOUND = 10000000;
inline constexpr std::uint64_t ARCHIVE_MAX_PATH_LEN_BOUND = 0x10000;
inline constexpr std::size_t ARCHIVE_MAX_REQUEST = 100000;   // names per call
inline constexpr std::size_t ARCHIVE_CHUNK_SIZE = 262144;    // 256 KiB per data read
inline constexpr std::size_t ARCHIVE_READ_BLOCK = 1048576;   // libarchive block size

// The lists.conf limit the client uses for the member and for the total.
inline constexpr std::int64_t ARCHIVE_LISTS_MAX_SIZE = 1048576;

// All fields 0 (or a null pointer) mean the defaults above.
struct ArchiveReadLimits {
  std::int64_t max_member_size;   // < 0: no per-member limit
  std::uint64_t max_total_size;   // member bytes read in one call, skipped members included
  std::uint64_t max_entries;      // headers read per call, skipped ones included
  std::uint64_t max_path_len;     // member name, before and after normalisation
  std::int32_t reject_duplicates; // nonzero: a second copy of a requested member is unsafe
  std::int32_t allow_absolute;    // nonzero: leading slashes are stripped instead of refused
};

// The limits lists.conf is read with: the member 1 MiB, a second copy refused. The total
// keeps its default: every member's bytes count toward it, so a 1 MiB total would refuse
// a 1 MiB lists.conf beside client.conf and the keys.
inline constexpr ArchiveReadLimits ARCHIVE_LISTS_LIMITS{ARCHIVE_LISTS_MAX_SIZE, 0, 0, 0, 1, 0};

struct Member {
  char *name;          // normalised name, owned
  std::uint8_t *data;  // exactly size bytes, owned; null when size is 0
  std::size_t size;
};

struct MemberSet {
  Member *members;  // one per requested name, in request order
  std::size_t count;
};

enum ArchiveReadResult : int {
  ARCHIVE_READ_OK = 0,
  ARCHIVE_READ_INVALID = 1,
  ARCHIVE_READ_NO_MEMORY = 2,
  ARCHIVE_READ_IO = 3,
  ARCHIVE_READ_CORRUPT = 4,
  ARCHIVE_READ_NOT_FOUND = 5,
  ARCHIVE_READ_TOO_LARGE = 6,
  ARCHIVE_READ_UNSAFE = 7,
};

// The user-facing text of a result code ("" for ARCHIVE_READ_OK; the read-error text
// for any unknown value).
[[nodiscard]] const char *archive_result_text(int code);

// Receives each chunk of each requested member, in archive order; nonzero aborts.
using ArchiveSink = int (*)(const char *name, const std::uint8_t *chunk, std::size_t len,
                            void *ctx);

// Context of member_sink_append: the set being filled, one capacity per member and the
// per-member limit (negative: none).
struct MemberSinkContext {
  MemberSet *set;
  std::size_t *capacity;
  std::int64_t max_member_size;
};

// Reads the named members into memory. On any result but ARCHIVE_READ_OK the set is
// left empty. Every buffer that held member bytes is wiped before it is released.
[[nodiscard]] int archive_read_members(const char *path, const char *const *names,
                                       std::size_t count, MemberSet *set,
                                       const ArchiveReadLimits *limits);

// Streams the named members to sink without keeping them.
[[nodiscard]] int archive_extract(const char *path, const char *const *names, std::size_t count,
                                  ArchiveSink sink, void *sink_ctx,
                                  const ArchiveReadLimits *limits);

// The sink archive_read_members uses; ctx is a MemberSinkContext. 0 or -1.
[[nodiscard]] int member_sink_append(const char *name, const std::uint8_t *chunk,
                                     std::size_t len, void *ctx);

// Wipes and frees every data buffer, frees the names and the array; the set is left empty.
void member_set_free(MemberSet *set);

// 1 exactly when archive_read_members(path, {name}, 1, set, nullptr) would deliver the
// member (memory permitting): the same walk, with its name normalisation, entry types,
// default limits and duplicate rule. Else 0.
[[nodiscard]] int profile_has_member(const char *path, const char *name);

// One member as archive_read_members delivers it: its normalised name and its size.
using ArchiveMemberFn = int (*)(const char *name, std::uint64_t size, void *ctx);

// Calls fn, in archive order, for exactly the members archive_read_members(path, {name},
// 1, set, nullptr) would deliver (memory permitting), with the size it would deliver:
// regular files under their normalised names, the first copy of a name only, within the
// default limits, every byte passed over counting toward the total as in the reader. So a
// gzip bomb stops the walk at the limit. No member byte reaches the caller. fn returns
// nonzero to stop the walk. ARCHIVE_READ_OK when the walk reached the end or was
// stopped; else the code of what ended it (the members before it were named).
[[nodiscard]] int archive_walk_members(const char *path, ArchiveMemberFn fn, void *ctx);

// The same walk, names only: 0 when it reached the end or was stopped, else -1.
using ArchiveNameFn = int (*)(const char *name, void *ctx);
[[nodiscard]] int archive_walk_names(const char *path, ArchiveNameFn fn, void *ctx);

// Canonical member name: no ".", no "..", no empty components, no leading "/".
// 0 or -1.
[[nodiscard]] int archive_normalize_path(const char *name, std::size_t max_len, char *out,
                                         std::size_t out_size, int allow_absolute);

// Fills out with in (or zeros) and the defaults; 0 or ARCHIVE_READ_INVALID.
[[nodiscard]] int archive_limits_normalize(const ArchiveReadLimits *in, ArchiveReadLimits *out);

// ---- client.conf ----------------------------------------------------------------

// Skips leading space/tab/CR/LF and overwrites trailing ones with NUL.
char *conf_trim(char *s);

// Stores the value of the last occurrence of key whose value fits out (length < size).
// 0 when a value was stored, -1 otherwise. text is not changed.
[[nodiscard]] int conf_get_value(const char *text, const char *key, char *out, std::size_t size);

inline constexpr std::size_t PROFILE_INFO_RESERVED = 256;

struct ProfileInfo {
  char name[64];
  char description[128];
  char server_host[128];
  std::uint16_t server_port;
  char tun_if[16];
  char desired_ip[64];
  char desired_ip6[64];
  std::int32_t date_source;
  unsigned char reserved[PROFILE_INFO_RESERVED];  // for other users of the store; left zero
  char conf_text[4096];
};

// Fills info (already zeroed, name set by the caller) from the archive's client.conf.
[[nodiscard]] int profile_read_info(const char *path, ProfileInfo *info);

// ---- Profile store ----------------------------------------------------------------

// HOME/.config/vexlon, created with its profiles folder; malloc'd, or null.
[[nodiscard]] char *profile_config_dir();

// dir/profiles/NAME.tar.gz, malloc'd; null for a null argument, short memory, or a name
// that is not a plain file name (empty, ".", "..", or holding "/").
[[nodiscard]] char *profile_path(const char *config_dir, const char *name);

// Names of the profiles (malloc'd array of malloc'd strings; free with profile_list_free).
[[nodiscard]] int profile_list(const char *config_dir, char ***names, std::size_t *count);
void profile_list_free(char **names, std::size_t count);

[[nodiscard]] int profile_load_info(const char *config_dir, const char *name, ProfileInfo *info);
[[nodiscard]] int profile_import(const char *config_dir, const char *archive_path,
                                 const char *name);
[[nodiscard]] int profile_export(const char *config_dir, const char *name, const char *dest_path);
[[nodiscard]] int profile_delete(const char *config_dir, const char *name);
[[nodiscard]] int profile_get_active(const char *config_dir, char *out, std::size_t size);
[[nodiscard]] int profile_set_active(const char *config_dir, const char *name);

// Writes info->conf_text, an empty keys/ folder and metadata.json as the archive of
// profile info->name.
[[nodiscard]] int profile_save(const char *config_dir, const ProfileInfo *info);

// Adds the contents of dir on disk under prefix/ in the archive, recursively.
[[nodiscard]] int archive_add_tree(struct ::archive *a, const char *dir, const char *prefix);

}  // namespace vpn
