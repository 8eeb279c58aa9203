// Runtime profiler: named scopes timed per thread, statistics per operation,
// a text report and a CSV dump. Off by default; a scope then costs one flag test.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace vpn {

inline constexpr int PROF_MAX_DEPTH = 64;
inline constexpr int PROF_INITIAL_CAPACITY = 64;

struct prof_entry {
  char *name;
  std::uint64_t calls;
  std::uint64_t total_ns;
  std::uint64_t self_ns;
  std::uint64_t min_total_ns;
  std::uint64_t max_total_ns;
  std::uint64_t min_self_ns;
  std::uint64_t max_self_ns;
};

struct prof_frame {
  int id;
  std::uint64_t start_ns;
  std::uint64_t child_ns;
  unsigned seq;
};

struct prof_scope {
  int id = -1;  // -1: inactive
  int depth = -1;  // -1: not on the stack
  std::uint64_t start_ns = 0;
  unsigned seq = 0;
};

namespace prof_detail {
extern std::atomic<int> enabled;
}

inline bool prof_is_enabled() { return prof_detail::enabled.load(std::memory_order_relaxed) != 0; }

void prof_set_enabled(int flag);
[[nodiscard]] int prof_init();
[[nodiscard]] int prof_register(const char *name);
void prof_begin(prof_scope *token, int id);
void prof_end(prof_scope *token);
void prof_begin_named(prof_scope *token, const char *name);
void prof_record(int id, std::uint64_t total_ns, std::uint64_t self_ns);
void prof_report(std::FILE *out);
void prof_write_csv(std::FILE *out);
void prof_reset();
void prof_free();
void format_duration(std::uint64_t ns, char buf[32]);

// Replaces the clock (tests). The function stores nanoseconds and returns 0, or returns
// -1 for a failed read. A null function restores CLOCK_MONOTONIC.
using prof_clock_fn = int (*)(void *arg, std::uint64_t *now_ns);
void prof_set_clock(prof_clock_fn fn, void *arg);

// How many entries the table can hold now (tests).
int prof_capacity_for_test();

// One scope on the stack: registers its name once per call site (cached id) and
// closes on every way out.
class ProfScopeGuard {
 public:
  ProfScopeGuard(std::atomic<int> &cached_id, const char *name) {
    if (!prof_is_enabled()) return;
    int id = cached_id.load(std::memory_order_relaxed);
    if (id < 0) {
      id = prof_register(name);
      if (id >= 0) cached_id.store(id, std::memory_order_relaxed);
    }
    prof_begin(&token_, id);
  }
  ~ProfScopeGuard() {
    if (token_.id >= 0) prof_end(&token_);
  }
  ProfScopeGuard(const ProfScopeGuard &) = delete;
  ProfScopeGuard &operator=(const ProfScopeGuard &) = delete;

 private:
  prof_scope token_{};
};

}  // namespace vpn

#define VPN_PROF_CAT2(a, b) a##b
#define VPN_PROF_CAT(a, b) VPN_PROF_CAT2(a, b)
#define PROF_SCOPE(name)                                                   \
  static std::atomic<int> VPN_PROF_CAT(vpn_prof_id_, __LINE__){-1};        \
  ::vpn::ProfScopeGuard VPN_PROF_CAT(vpn_prof_scope_, __LINE__)(           \
      VPN_PROF_CAT(vpn_prof_id_, __LINE__), name)
