// Reading client.conf and one key from a profile that also holds a large lists.conf.
// Baseline: walking the same archive and reading every member, which is what a reader
// that does not stop early (or extracts the profile) pays. Peak heap per call is
// measured by counting every allocation of the process, libarchive's and zlib's too.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "profile/profile.h"

#if defined(__SANITIZE_ADDRESS__)
#define VPN_COUNT_HEAP 0
#else
#define VPN_COUNT_HEAP 1
#endif

namespace {
std::atomic<long long> g_heap{0};
std::atomic<long long> g_peak{0};

void note_alloc(void *p) {
  if (p == nullptr) return;
  long long now = g_heap.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                  static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void note_free(void *p) {
  if (p != nullptr) g_heap.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}
}  // namespace

#if VPN_COUNT_HEAP
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

void *malloc(size_t n) {
  void *p = __libc_malloc(n);
  note_alloc(p);
  return p;
}
void *calloc(size_t a, size_t b) {
  void *p = __libc_calloc(a, b);
  note_alloc(p);
  return p;
}
void *realloc(void *old, size_t n) {
  note_free(old);
  void *p = __libc_realloc(old, n);
  note_alloc(p != nullptr ? p : (n != 0 ? old : nullptr));
  return p;
}
void free(void *p) {
  note_free(p);
  __libc_free(p);
}
void *aligned_alloc(size_t align, size_t n) {
  void *p = __libc_memalign(align, n);
  note_alloc(p);
  return p;
}
int posix_memalign(void **out, size_t align, size_t n) {
  void *p = __libc_memalign(align, n);
  if (p == nullptr) return 12;  // ENOMEM
  note_alloc(p);
  *out = p;
  return 0;
}
}
#endif

namespace {

std::string random_text(std::size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// A null data pointer makes the entry a symbolic link.
using Entries = std::vector<std::pair<std::string, const std::string *>>;

// Writes the entries as a gzip-compressed tar file under /tmp; its path.
std::string write_archive(const Entries &entries, const char *gzip_options = nullptr) {
  char tmpl[] = "/tmp/vpn_profile_bench_XXXXXX";
  int fd = ::mkstemp(tmpl);
  ::close(fd);
  struct archive *a = archive_write_new();
  archive_write_add_filter_gzip(a);
  if (gzip_options != nullptr) archive_write_set_filter_option(a, "gzip", "compression-level", gzip_options);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, tmpl);
  for (const auto &[name, data] : entries) {
    struct archive_entry *e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    if (data == nullptr) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, "elsewhere");
      archive_write_header(a, e);
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0600);
      archive_entry_set_size(e, static_cast<la_int64_t>(data->size()));
      archive_write_header(a, e);
      archive_write_data(a, data->data(), data->size());
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return tmpl;
}

const std::string kConf = "server=198.18.0.1:443\ntun_if=tun0\nkey=05.06.2025.key\n";
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789a=\n";

// A profile as tar writes one: client.conf, keys/, then lists.conf (or lists.conf first).
std::string make_profile(bool lists_first, std::size_t lists_size) {
  const std::string lists = random_text(lists_size);
  Entries entries = {
      {"./client.conf", &kConf}, {"./keys/04.06.2025.key", &kKey}, {"./keys/05.06.2025.key", &kKey}};
  entries.insert(lists_first ? entries.begin() : entries.end(), {"./lists.conf", &lists});
  return write_archive(entries);
}

struct Profiles {
  std::string last = make_profile(false, 1 << 20);
  std::string first = make_profile(true, 1 << 20);
  std::string first_8m = make_profile(true, 8 << 20);
  // The lists.conf read refuses a second copy, so it reads to the end, and every
  // member's bytes count toward its 1 MiB total: the whole profile must fit.
  std::string fits_lists_total = make_profile(false, (1 << 20) - 4096);
  ~Profiles() {
    ::unlink(last.c_str());
    ::unlink(first.c_str());
    ::unlink(first_8m.c_str());
    ::unlink(fits_lists_total.c_str());
  }
};
Profiles &profiles() {
  static Profiles p;
  return p;
}

const std::string &pick(int which) {
  Profiles &p = profiles();
  return which == 0 ? p.last : which == 1 ? p.first : p.first_8m;
}

void set_label(benchmark::State &state, int which) {
  state.SetLabel(which == 0 ? "lists.conf last (1 MiB)" : which == 1 ? "lists.conf first (1 MiB)"
                                                                     : "lists.conf first (8 MiB)");
}

void BM_ReadConfAndKey(benchmark::State &state) {
  const int which = static_cast<int>(state.range(0));
  const std::string &path = pick(which);
  const char *names[] = {"client.conf", "keys/05.06.2025.key"};
  long long peak = 0;
  std::size_t requested = 0;
  for (auto _ : state) {
    const long long base = g_heap.load();
    g_peak.store(base);
    vpn::MemberSet set{};
    if (vpn::archive_read_members(path.c_str(), names, 2, &set, nullptr) != vpn::ARCHIVE_READ_OK) {
      state.SkipWithError("read failed");
      break;
    }
    requested = set.members[0].size + set.members[1].size;
    vpn::member_set_free(&set);
    peak = std::max(peak, g_peak.load() - base);
  }
  set_label(state, which);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["peak_heap_KiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["requested_B"] = static_cast<double>(requested);
}

// Baseline: every member read in full, as unpacking the profile would.
void BM_BaselineReadEveryMember(benchmark::State &state) {
  const int which = static_cast<int>(state.range(0));
  const std::string &path = pick(which);
  std::vector<char> buf(262144);
  for (auto _ : state) {
    struct archive *a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    archive_read_open_filename(a, path.c_str(), 1 << 20);
    struct archive_entry *e;
    std::size_t total = 0;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      la_ssize_t n;
      while ((n = archive_read_data(a, buf.data(), buf.size())) > 0) total += static_cast<std::size_t>(n);
    }
    archive_read_free(a);
    benchmark::DoNotOptimize(total);
  }
  set_label(state, which);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// What the lists.conf read itself costs, for comparison with its 1 MiB result.
void BM_ReadLists(benchmark::State &state) {
  const std::string &path = profiles().fits_lists_total;
  const char *names[] = {"lists.conf"};
  const vpn::ArchiveReadLimits &lim = vpn::ARCHIVE_LISTS_LIMITS;
  long long peak = 0;
  for (auto _ : state) {
    const long long base = g_heap.load();
    g_peak.store(base);
    vpn::MemberSet set{};
    if (vpn::archive_read_members(path.c_str(), names, 1, &set, &lim) != vpn::ARCHIVE_READ_OK) {
      state.SkipWithError("read failed");
      break;
    }
    vpn::member_set_free(&set);
    peak = std::max(peak, g_peak.load() - base);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["peak_heap_KiB"] = static_cast<double>(peak) / 1024.0;
}

// client.conf behind a member of N MiB of zeros (a gzip bomb of N KiB or so): skipped
// bytes count toward the 64 MiB total, so the cost stops growing with the bomb there.
void BM_ReadBehindABomb(benchmark::State &state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  const std::string zeros(mib << 20, '\0');
  const std::string path = write_archive({{"junk", &zeros}, {"client.conf", &kConf}}, "1");
  const char *names[] = {"client.conf"};
  int rc = 0;
  for (auto _ : state) {
    vpn::MemberSet set{};
    rc = vpn::archive_read_members(path.c_str(), names, 1, &set, nullptr);
    vpn::member_set_free(&set);
  }
  ::unlink(path.c_str());
  state.SetLabel(rc == vpn::ARCHIVE_READ_OK ? "read" : vpn::archive_result_text(rc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::min<std::size_t>(mib << 20, vpn::ARCHIVE_DEFAULT_MAX_TOTAL_SIZE)));
}

// Listing the names behind the same bomb (the client's key choice, profile-info): the
// walk counts what it passes over toward the same 64 MiB total, so it stops there too.
void BM_WalkNamesBehindABomb(benchmark::State &state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  const std::string zeros(mib << 20, '\0');
  const std::string path =
      write_archive({{"client.conf", &kConf}, {"junk", &zeros}, {"keys/x.key", &kKey}}, "1");
  std::size_t names = 0;
  int rc = 0;
  for (auto _ : state) {
    names = 0;
    rc = vpn::archive_walk_names(
        path.c_str(), [](const char *, void *ctx) { return ++*static_cast<std::size_t *>(ctx), 0; }, &names);
  }
  ::unlink(path.c_str());
  state.SetLabel(std::to_string(names) + " names, " + (rc == 0 ? "to the end" : "stopped"));
}

// The client's choice of the newest key: every name under keys/ ending in .key is a
// candidate, confirmed with profile_has_member. N symbolic links so named, then one
// key: with a walk that names links, each link costs a whole walk of its own.
void BM_NewestKeyBehindLinks(benchmark::State &state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Entries entries{{"client.conf", &kConf}};
  for (std::size_t i = 0; i < n; ++i) entries.emplace_back("keys/" + std::to_string(i) + ".key", nullptr);
  entries.emplace_back("keys/05.06.2025.key", &kKey);
  const std::string path = write_archive(entries);
  struct Choice {
    const char *path;
    std::size_t confirmed = 0;
  } c{path.c_str()};
  for (auto _ : state) {
    c.confirmed = 0;
    (void)vpn::archive_walk_names(
        path.c_str(),
        [](const char *name, void *ctx) {
          auto *ch = static_cast<Choice *>(ctx);
          const std::size_t len = std::strlen(name);
          if (std::strncmp(name, "keys/", 5) != 0 || len < 4 || std::strcmp(name + len - 4, ".key") != 0) return 0;
          if (vpn::profile_has_member(ch->path, name) != 0) ++ch->confirmed;
          return 0;
        },
        &c);
  }
  ::unlink(path.c_str());
  state.SetLabel(std::to_string(c.confirmed) + " key confirmed");
}

}  // namespace

BENCHMARK(BM_ReadConfAndKey)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_BaselineReadEveryMember)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_ReadLists);
BENCHMARK(BM_ReadBehindABomb)->Arg(32)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkNamesBehindABomb)->Arg(32)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewestKeyBehindLinks)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
