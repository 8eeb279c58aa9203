/*
 * Times nested scopes per thread and adds their figures to one shared table of operations, printed
 * as a report or as CSV. prof_register gives a name its index in the table; prof_begin pushes a
 * frame with that index on the calling thread's stack, and prof_end pops it when the token
 * matches, splits inclusive from self time and hands both to prof_record. Entries are touched
 * under g_table.lock, while the stacks are thread-local and need no lock. The table is allocated
 * on first use and lasts until prof_free, after which it can be allocated again.
 */
#include "profiler/profiler.h"

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vpn {

namespace prof_detail {
// Relaxed access is enough: the flag orders no other data, and the table has its own state.
std::atomic<int> enabled{0};
}

namespace {

constexpr std::uint64_t ALL_ONES = ~static_cast<std::uint64_t>(0);

// TABLE_FAILED sticks, so a failed allocation is not retried by each scope; prof_free goes back to
// TABLE_UNINIT.
enum : int { TABLE_UNINIT = 0, TABLE_READY = 1, TABLE_FAILED = 2 };

// An id is an index into entries, so one entry is never removed or reordered alone. Growing may
// move the whole block: a pointer to an entry holds only under the lock.
struct Table {
  std::mutex lock;
  prof_entry *entries = nullptr;
  int count = 0;
  int capacity = 0;
  // Read without the lock by the scope operations; written under it.
  std::atomic<int> state{TABLE_UNINIT};
};

Table g_table;

// depth counts the open frames, so frames[depth - 1] is the innermost. seq numbers the frames to
// tell apart those that used the same slot.
struct ThreadStack {
  unsigned seq = 0;
  int depth = 0;
  prof_frame frames[PROF_MAX_DEPTH];
};

thread_local ThreadStack t_stack;

std::atomic<prof_clock_fn> g_clock{nullptr};
std::atomic<void *> g_clock_arg{nullptr};

void fresh_entry(prof_entry *e) {
  *e = prof_entry{};
  // The highest value, so the first sample becomes the minimum without a special case.
  e->min_total_ns = ALL_ONES;
  e->min_self_ns = ALL_ONES;
}

void reset_stats(prof_entry *e) {
  // The entry owns this string and fresh_entry clears the pointer, so it is saved around the call.
  char *name = e->name;
  fresh_entry(e);
  e->name = name;
}

// Called with the lock held.
int init_locked() {
  int st = g_table.state.load(std::memory_order_relaxed);
  if (st != TABLE_UNINIT) return st == TABLE_FAILED ? -1 : 0;
  auto *e = static_cast<prof_entry *>(std::calloc(PROF_INITIAL_CAPACITY, sizeof(prof_entry)));
  if (e == nullptr) {
    g_table.capacity = 0;
    g_table.count = 0;
    g_table.state.store(TABLE_FAILED, std::memory_order_release);
    return -1;
  }
  for (int i = 0; i < PROF_INITIAL_CAPACITY; i++) fresh_entry(&e[i]);
  g_table.entries = e;
  g_table.count = 0;
  g_table.capacity = PROF_INITIAL_CAPACITY;
  g_table.state.store(TABLE_READY, std::memory_order_release);
  return 0;
}

// Takes no lock once the table is ready or failed. Otherwise prof_init locks, so this must not be
// called with the lock held.
bool table_ready() {
  int st = g_table.state.load(std::memory_order_acquire);
  if (st == TABLE_READY) return true;
  if (st == TABLE_FAILED) return false;
  return prof_init() == 0;
}

// Returns false when the clock failed; the time is then 0.
bool now_ns(std::uint64_t *out) {
  prof_clock_fn fn = g_clock.load(std::memory_order_acquire);
  if (fn != nullptr) {
    // A replacement clock that fails does not fall back to the system clock.
    if (fn(g_clock_arg.load(std::memory_order_acquire), out) == 0) return true;
    *out = 0;
    return false;
  }
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    *out = 0;
    return false;
  }
  *out = static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
  return true;
}

// Largest self time first, with names breaking ties. Compared rather than subtracted, since a
// 64-bit difference does not fit the int result.
int compare_entries(const void *a, const void *b) {
  const auto *x = static_cast<const prof_entry *>(a);
  const auto *y = static_cast<const prof_entry *>(b);
  if (x->self_ns != y->self_ns) return x->self_ns > y->self_ns ? -1 : 1;
  return std::strcmp(x->name ? x->name : "", y->name ? y->name : "");
}

// All columns are strings, so titles, dashes and blanks can share it. The data row in prof_report
// repeats these widths: %7.2f and the percent sign fill the last 8.
constexpr const char *HEADER_FMT = "%-40.40s %10s %12s %12s %12s %12s %8s\n";

}  // namespace

void prof_set_clock(prof_clock_fn fn, void *arg) {
  // Argument first: a thread that sees the new function also sees the argument stored before it.
  g_clock_arg.store(arg, std::memory_order_release);
  g_clock.store(fn, std::memory_order_release);
}

// A failed allocation is ignored here because prof_begin then finds no table and hands out
// inactive tokens.
void prof_set_enabled(int flag) {
  if (flag != 0) {
    (void)prof_init();
    prof_detail::enabled.store(1, std::memory_order_relaxed);
  } else {
    prof_detail::enabled.store(0, std::memory_order_relaxed);
  }
}

int prof_init() {
  std::lock_guard<std::mutex> g(g_table.lock);
  return init_locked();
}

int prof_register(const char *name) {
  if (name == nullptr) return -1;
  std::lock_guard<std::mutex> g(g_table.lock);
  // Not prof_init: the mutex is not recursive and is already held.
  if (init_locked() != 0) return -1;
  for (int i = 0; i < g_table.count; i++) {
    if (g_table.entries[i].name != nullptr && std::strcmp(g_table.entries[i].name, name) == 0) return i;
  }
  if (g_table.count == g_table.capacity) {
    int cap = g_table.capacity == 0 ? PROF_INITIAL_CAPACITY : g_table.capacity * 2;
    auto *grown = static_cast<prof_entry *>(
        std::realloc(g_table.entries, static_cast<std::size_t>(cap) * sizeof(prof_entry)));
    // A failed realloc leaves the old block in place, so the entries already registered keep
    // working.
    if (grown == nullptr) return -1;
    for (int i = g_table.capacity; i < cap; i++) fresh_entry(&grown[i]);
    g_table.entries = grown;
    g_table.capacity = cap;
  }
  // A copy, so the caller's string need not outlive the call. count rises only once it exists, so
  // a failure adds no nameless entry.
  char *copy = strdup(name);
  if (copy == nullptr) return -1;
  prof_entry *e = &g_table.entries[g_table.count];
  fresh_entry(e);
  e->name = copy;
  return g_table.count++;
}

void prof_begin(prof_scope *token, int id) {
  if (token == nullptr) return;
  // The -1 of a failed prof_register ends up here too; prof_end ignores the resulting token.
  if (!prof_is_enabled() || id < 0 || !table_ready()) {
    *token = prof_scope{};
    token->id = -1;
    token->depth = -1;
    return;
  }
  std::uint64_t start = 0;
  (void)now_ns(&start);
  ThreadStack &st = t_stack;
  // With 64 frames open, the 65th scope gets only a token of depth -1, which prof_end times
  // without a frame.
  if (st.depth >= PROF_MAX_DEPTH) {
    *token = prof_scope{id, -1, start, 0};
    return;
  }
  st.seq++;
  if (st.seq == 0) st.seq = 1;  // 0 never names a frame
  int d = st.depth;
  st.frames[d] = prof_frame{id, start, 0, st.seq};
  st.depth = d + 1;
  *token = prof_scope{id, d, start, st.seq};
}

// Does not test the enabled flag, so a scope begun while profiling was on still pops its frame
// after it is switched off.
void prof_end(prof_scope *token) {
  if (token == nullptr || token->id < 0) return;
  if (g_table.state.load(std::memory_order_acquire) != TABLE_READY) return;
  std::uint64_t now = 0;
  bool clock_ok = now_ns(&now);
  ThreadStack &st = t_stack;
  int d = token->depth;
  // Only the innermost frame may be popped; id and seq reject a token left from an earlier scope
  // at the same depth.
  bool match = d >= 0 && d < PROF_MAX_DEPTH && d + 1 == st.depth && st.frames[d].id == token->id &&
               st.frames[d].seq == token->seq;
  if (!match) {
    // Without a frame no child time is known, so the whole time counts as self.
    std::uint64_t t = (clock_ok && now > token->start_ns) ? now - token->start_ns : 0;
    prof_record(token->id, t, t);
    return;
  }
  prof_frame &f = st.frames[d];
  std::uint64_t incl = 0, self = 0;
  if (clock_ok) {
    incl = now > f.start_ns ? now - f.start_ns : 0;
    // An outer scope of 100 ns with a child of 30 ns has incl 100, child_ns 30 and self 70.
    self = f.child_ns < incl ? incl - f.child_ns : 0;
  }
  prof_record(token->id, incl, self);
  // The parent is charged the inclusive time, which already holds the grandchildren's, so theirs
  // is not subtracted twice.
  if (d > 0) st.frames[d - 1].child_ns += incl;
  st.depth = d;
}

void prof_begin_named(prof_scope *token, const char *name) {
  if (token == nullptr) return;
  // Tested before registering, which would take the lock and scan the names on each call.
  if (!prof_is_enabled()) {
    *token = prof_scope{};
    return;
  }
  prof_begin(token, prof_register(name));
}

void prof_record(int id, std::uint64_t total_ns, std::uint64_t self_ns) {
  std::lock_guard<std::mutex> g(g_table.lock);
  if (g_table.state.load(std::memory_order_relaxed) != TABLE_READY) return;
  if (id < 0 || id >= g_table.count) return;
  prof_entry &e = g_table.entries[id];
  e.calls += 1;
  e.total_ns += total_ns;
  e.self_ns += self_ns;
  if (total_ns < e.min_total_ns) e.min_total_ns = total_ns;
  if (total_ns > e.max_total_ns) e.max_total_ns = total_ns;
  if (self_ns < e.min_self_ns) e.min_self_ns = self_ns;
  if (self_ns > e.max_self_ns) e.max_self_ns = self_ns;
}

void format_duration(std::uint64_t ns, char buf[32]) {
  if (ns < 1000ull)
    std::snprintf(buf, 32, "%lu ns", static_cast<unsigned long>(ns));
  else if (ns < 1000000ull)
    std::snprintf(buf, 32, "%.2f us", static_cast<double>(ns) / 1000.0);
  else if (ns < 1000000000ull)
    std::snprintf(buf, 32, "%.2f ms", static_cast<double>(ns) / 1000000.0);
  else
    std::snprintf(buf, 32, "%.3f s", static_cast<double>(ns) / 1000000000.0);
}

void prof_report(std::FILE *out) {
  if (out == nullptr) out = stderr;
  prof_entry *copy = nullptr;
  int n = 0;
  {
    // Held only for the copy, so sorting and printing do not hold up threads that record.
    std::lock_guard<std::mutex> g(g_table.lock);
    if (g_table.state.load(std::memory_order_relaxed) != TABLE_READY || g_table.count == 0) {
      copy = nullptr;
      // Tells an empty table apart from a failed malloc, which leaves n positive and copy null.
      n = -1;
    } else {
      n = g_table.count;
      copy = static_cast<prof_entry *>(std::malloc(static_cast<std::size_t>(n) * sizeof(prof_entry)));
      if (copy != nullptr) std::memcpy(copy, g_table.entries, static_cast<std::size_t>(n) * sizeof(prof_entry));
    }
  }
  if (n < 0) {
    std::fputs("profiler: no data\n", out);
    return;
  }
  if (copy == nullptr) {
    std::fputs("profiler: malloc failed\n", out);
    return;
  }
  std::qsort(copy, static_cast<std::size_t>(n), sizeof(prof_entry), compare_entries);
  std::uint64_t sum = 0;
  for (int i = 0; i < n; i++) sum += copy[i].self_ns;

  std::fputs("\n================ PROFILER REPORT ================\n", out);
  std::fprintf(out, HEADER_FMT, "operation", "calls", "total", "self", "avg self", "max self", "%self");
  std::fprintf(out, HEADER_FMT, "----------------------------------------", "----------", "------------",
               "------------", "------------", "------------", "--------");
  for (int i = 0; i < n; i++) {
    const prof_entry &e = copy[i];
    // Registered but not recorded; skipping it also keeps the average below from dividing by zero.
    if (e.calls == 0) continue;
    char total[32], self[32], avg[32], max[32];
    format_duration(e.total_ns, total);
    format_duration(e.self_ns, self);
    format_duration(e.self_ns / e.calls, avg);
    format_duration(e.max_self_ns, max);
    // Shares use self time because totals of nested scopes overlap: selfs of 70 and 30 ns give 70%
    // and 30%.
    double share = sum == 0 ? 0.0 : static_cast<double>(e.self_ns) * 100.0 / static_cast<double>(sum);
    std::fprintf(out, "%-40.40s %10lu %12s %12s %12s %12s %7.2f%%\n", e.name ? e.name : "",
                 static_cast<unsigned long>(e.calls), total, self, avg, max, share);
  }
  std::fprintf(out, HEADER_FMT, "TOTAL SELF", "", "", "", "", "", "");
  if (sum > 0) {
    char s[32];
    format_duration(sum, s);
    std::fprintf(out, "total self time: %s\n", s);
  }
  std::fputs("=================================================\n\n", out);
  std::free(copy);
}

void prof_write_csv(std::FILE *out) {
  if (out == nullptr) out = stdout;
  // Held while writing, so threads that record wait for the output.
  std::lock_guard<std::mutex> g(g_table.lock);
  if (g_table.state.load(std::memory_order_relaxed) != TABLE_READY) return;
  std::fputs("name,calls,total_ns,self_ns,avg_total_ns,avg_self_ns,min_total_ns,max_total_ns,min_self_ns,max_self_ns\n",
             out);
  for (int i = 0; i < g_table.count; i++) {
    const prof_entry &e = g_table.entries[i];
    if (e.calls == 0) continue;
    std::fputc('"', out);
    for (const char *p = e.name ? e.name : ""; *p != '\0'; p++) {
      // A quote inside a quoted CSV field is doubled: a"b is written as "a""b".
      if (*p == '"') std::fputc('"', out);
      std::fputc(*p, out);
    }
    std::fputc('"', out);
    auto u = [](std::uint64_t v) { return static_cast<unsigned long>(v); };
    auto m = [](std::uint64_t v) { return static_cast<unsigned long>(v == ALL_ONES ? 0 : v); };
    std::fprintf(out, ",%lu,%lu,%lu,%lu,%lu,%lu,%lu,%lu,%lu\n", u(e.calls), u(e.total_ns), u(e.self_ns),
                 u(e.total_ns / e.calls), u(e.self_ns / e.calls), m(e.min_total_ns), u(e.max_total_ns),
                 m(e.min_self_ns), u(e.max_self_ns));
  }
}

void prof_reset() {
  std::lock_guard<std::mutex> g(g_table.lock);
  if (g_table.state.load(std::memory_order_relaxed) != TABLE_READY) return;
  // Names and positions stay, so ids handed out earlier still mean the same operations.
  for (int i = 0; i < g_table.count; i++) reset_stats(&g_table.entries[i]);
}

void prof_free() {
  std::lock_guard<std::mutex> g(g_table.lock);
  for (int i = 0; i < g_table.count; i++) std::free(g_table.entries[i].name);
  std::free(g_table.entries);
  g_table.entries = nullptr;
  g_table.count = 0;
  g_table.capacity = 0;
  g_table.state.store(TABLE_UNINIT, std::memory_order_release);
}

// Test hook: how many entries the table can hold now.
int prof_capacity_for_test() {
  std::lock_guard<std::mutex> g(g_table.lock);
  return g_table.capacity;
}

}  // namespace vpn
