/*
 * Drives the profiler's functions and its scope guard against a clock moved by hand, then checks
 * the text report and the CSV down to exact numbers. A Profiler test starts from a freed table
 * with profiling on, registers names to get ids, feeds in times through scopes or direct records,
 * and reads them back with report() or csv(). The table, the clock and the on/off switch are
 * shared by the whole process, while open scopes sit on a stack per thread. A scope left open on
 * the main thread would therefore shift the depths that later tests see.
 */
#include "profiler/profiler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace vpn {
namespace {

// A clock the test moves by hand, so nothing depends on wall time.
struct FakeClock {
  std::uint64_t now = 1000;
  bool fail = false;
  // Returns 0 with *out set, or -1 with *out left untouched, which is how a test makes a clock
  // reading fail.
  static int read(void *arg, std::uint64_t *out) {
    auto *c = static_cast<FakeClock *>(arg);
    if (c->fail) return -1;
    *out = c->now;
    return 0;
  }
};

template <typename F>
std::string capture(F &&write) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  write(f);
  // Closing the stream flushes it and makes buf and len final; they must not be relied on before.
  // The buffer then belongs to the caller, so it is copied and released with free().
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

std::string report() { return capture([](FILE *f) { prof_report(f); }); }
std::string csv() { return capture([](FILE *f) { prof_write_csv(f); }); }

class Profiler : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops the names and counts an earlier test left, so ids start at 0 again and exact CSV
    // comparisons hold.
    prof_free();
    prof_set_clock(&FakeClock::read, &clock_);
    prof_set_enabled(1);
  }
  void TearDown() override {
    prof_set_enabled(0);
    // The clock callback was given the address of clock_, a member that dies with the fixture, so
    // it has to be detached here.
    prof_set_clock(nullptr, nullptr);
    prof_free();
  }
  // One scope of the given length with nothing inside.
  void timed(int id, std::uint64_t ns) {
    prof_scope s;
    prof_begin(&s, id);
    clock_.now += ns;
    prof_end(&s);
  }
  FakeClock clock_;
};

const char *const kBanner = "\n================ PROFILER REPORT ================\n";
const char *const kHeader =
    "operation                                     calls        total         self     avg self     max self    %self\n"
    "---------------------------------------- ---------- ------------ ------------ ------------ ------------ --------\n";
const char *const kTotalRow =
    "TOTAL SELF                                                                                                      \n";
const char *const kClosing = "=================================================\n\n";

TEST_F(Profiler, NoDataWhenNothingWasRegistered) {
  EXPECT_EQ(report(), "profiler: no data\n");
  EXPECT_EQ(csv(), "name,calls,total_ns,self_ns,avg_total_ns,avg_self_ns,min_total_ns,max_total_ns,min_self_ns,"
                   "max_self_ns\n");
  prof_free();
  EXPECT_EQ(csv(), "");  // uninitialised table: nothing at all
}

TEST_F(Profiler, ReportAndCsvAreExact) {
  int dc = prof_register("dc.encrypt_packet");
  int tun = prof_register("client.tun_read");
  // Registered but never recorded: with zero calls it must appear in neither output.
  int idle = prof_register("client.never_closed");
  ASSERT_GE(dc, 0);
  ASSERT_GE(tun, 0);
  ASSERT_GE(idle, 0);
  // Self time adds up to 4000 + 1000000 = 1004000 ns. The report sorts by self time, largest
  // first, and 1000000 / 1004000 gives 99.60%. The CSV keeps the order of registration, so the dc
  // entry comes first there.
  prof_record(dc, 3000, 2500);
  prof_record(dc, 3000, 1500);
  prof_record(tun, 1500000, 1000000);

  std::string want = std::string(kBanner) + kHeader +
                     "client.tun_read                                   1      1.50 ms      1.00 ms      1.00 ms"
                     "      1.00 ms   99.60%\n"
                     "dc.encrypt_packet                                 2      6.00 us      4.00 us      2.00 us"
                     "      2.50 us    0.40%\n" +
                     kTotalRow + "total self time: 1.00 ms\n" + kClosing;
  EXPECT_EQ(report(), want);
  EXPECT_EQ(csv(),
            "name,calls,total_ns,self_ns,avg_total_ns,avg_self_ns,min_total_ns,max_total_ns,min_self_ns,max_self_ns\n"
            "\"dc.encrypt_packet\",2,6000,4000,3000,2000,3000,3000,1500,2500\n"
            "\"client.tun_read\",1,1500000,1000000,1500000,1000000,1500000,1500000,1000000,1000000\n");
}

TEST_F(Profiler, ResetHidesEveryEntryButKeepsTheFrame) {
  int id = prof_register("client.poll");
  prof_record(id, 10, 10);
  prof_reset();
  // The entry still exists but has no calls, so the banner and header are printed instead of the
  // "no data" line, and the sum line is left out.
  EXPECT_EQ(report(), std::string(kBanner) + kHeader + kTotalRow + kClosing);
  EXPECT_EQ(prof_register("client.poll"), id);  // names and ids survive a reset
  // A minimum or maximum of 10 kept from before the reset would show up here, since 7 is expected
  // in every time column.
  prof_record(id, 7, 7);
  EXPECT_NE(csv().find("\"client.poll\",1,7,7,7,7,7,7,7,7\n"), std::string::npos);
}

TEST_F(Profiler, NestedScopeTimeIsTakenOffTheOuterSelfTime) {
  int a = prof_register("A");
  int b = prof_register("B");
  prof_scope sa, sb;
  // A is open for 3 + 4 + 3 = 10 ms, and B's 4 ms come off its self time, leaving 6 ms. The self
  // times then add up to the 10 ms that really passed, while the totals would count B twice.
  prof_begin(&sa, a);
  clock_.now += 3000000;
  prof_begin(&sb, b);
  clock_.now += 4000000;
  prof_end(&sb);
  clock_.now += 3000000;
  prof_end(&sa);
  EXPECT_EQ(csv(),
            "name,calls,total_ns,self_ns,avg_total_ns,avg_self_ns,min_total_ns,max_total_ns,min_self_ns,max_self_ns\n"
            "\"A\",1,10000000,6000000,10000000,6000000,10000000,10000000,6000000,6000000\n"
            "\"B\",1,4000000,4000000,4000000,4000000,4000000,4000000,4000000,4000000\n");
  EXPECT_NE(report().find("total self time: 10.00 ms\n"), std::string::npos);
}

TEST_F(Profiler, ScopeBeyondSixtyFourLevelsCountsAllAsSelf) {
  int outer = prof_register("outer");
  int deep = prof_register("deep");
  prof_scope s[PROF_MAX_DEPTH];
  for (auto &t : s) prof_begin(&t, outer);
  prof_scope extra;
  prof_begin(&extra, deep);
  // Depth -1 marks a token without a slot on the stack: ending it records its time but takes
  // nothing off the scope around it.
  EXPECT_EQ(extra.depth, -1);
  clock_.now += 500;
  prof_end(&extra);
  // Closing from the inside outwards gives totals of 501, 502 and so on up to 564 ns, 34080 in
  // all. Self time is 501 once and 1 for the other 63, so 564. Averages are cut, not rounded:
  // 34080 / 64 = 532.5 gives 532.
  for (int i = PROF_MAX_DEPTH - 1; i >= 0; i--) {
    clock_.now += 1;
    prof_end(&s[i]);
  }
  std::string c = csv();
  EXPECT_NE(c.find("\"deep\",1,500,500,"), std::string::npos) << c;
  // The outer levels close on the stack: the innermost (501 ns) keeps the unstacked
  // scope's time as its own, each further level adds 1 ns of self time.
  EXPECT_NE(c.find("\"outer\",64,34080,564,532,8,501,564,1,501\n"), std::string::npos) << c;
  // The stack is empty again: a new scope goes on at depth 0.
  prof_scope again;
  prof_begin(&again, outer);
  EXPECT_EQ(again.depth, 0);
  prof_end(&again);
}

TEST_F(Profiler, ScopesEndedOutOfOrderDoNotDisturbTheStack) {
  int a = prof_register("a");
  int b = prof_register("b");
  // Its own thread: "a" stays on that thread's stack, not on the one the next test uses.
  std::thread t([&] {
    prof_scope sa, sb;
    prof_begin(&sa, a);
    prof_begin(&sb, b);
    clock_.now += 100;
    prof_end(&sa);  // not the innermost: whole time as self, stack unchanged
    clock_.now += 50;
    // "b" ran for 100 + 50 = 150 ns and keeps all of it as self time, because "a" was opened
    // around it and not inside it.
    prof_end(&sb);
    prof_scope probe;  // "a" is still open below it
    prof_begin(&probe, prof_register("probe"));
    EXPECT_EQ(probe.depth, 1);
    prof_end(&probe);
  });
  // FakeClock has no lock, so only one thread may use it at a time; the join also makes the
  // thread's records visible here.
  t.join();
  std::string c = csv();
  EXPECT_NE(c.find("\"a\",1,100,100,"), std::string::npos) << c;
  EXPECT_NE(c.find("\"b\",1,150,150,"), std::string::npos) << c;
}

// The sequence number tells a finished scope's token from the one that took its place
// at the same depth with the same id.
TEST_F(Profiler, AStaleTokenDoesNotCloseTheScopeThatReplacedIt) {
  int a = prof_register("a");
  prof_scope first, second;
  prof_begin(&first, a);
  clock_.now += 10;
  prof_end(&first);
  prof_begin(&second, a);
  EXPECT_EQ(second.depth, first.depth);
  clock_.now += 20;
  prof_end(&first);  // ended twice: counted on its own, the open scope stays open
  clock_.now += 30;
  prof_end(&second);
  std::string c = csv();
  // The three calls last 10, 30 and 50 ns: the repeated end measures from the first start at 1000
  // to 1030, and the second scope runs from 1010 to 1060. That is 90 ns in all, 30 on average.
  EXPECT_NE(c.find("\"a\",3,90,90,30,30,10,50,10,50\n"), std::string::npos) << c;
  prof_scope next;
  prof_begin(&next, a);
  EXPECT_EQ(next.depth, 0);
  prof_end(&next);
}

TEST_F(Profiler, FailedClockRecordsZeroTimes) {
  int a = prof_register("a");
  prof_scope s;
  prof_begin(&s, a);
  clock_.fail = true;
  prof_end(&s);
  clock_.fail = false;
  // The call still counts even though no end time could be read; only its times are 0.
  EXPECT_NE(csv().find("\"a\",1,0,0,0,0,0,0,0,0\n"), std::string::npos);
  prof_scope next;
  prof_begin(&next, a);
  EXPECT_EQ(next.depth, 0);  // the frame was popped
  prof_end(&next);
}

TEST_F(Profiler, RegistrationIsStableAndTheTableGrows) {
  EXPECT_EQ(prof_register(nullptr), -1);
  int first = prof_register("name0");
  EXPECT_EQ(prof_register("name0"), first);
  // Ids are handed out in order from 0, so together with name0 this loop uses up exactly 64
  // entries.
  for (int i = 1; i < 64; i++) ASSERT_EQ(prof_register(("name" + std::to_string(i)).c_str()), i);
  EXPECT_EQ(prof_capacity_for_test(), 64);
  // The 65th name doubles the table, and a name from before the growth must still give its old id.
  EXPECT_EQ(prof_register("name64"), 64);
  EXPECT_EQ(prof_capacity_for_test(), 128);
  EXPECT_EQ(prof_register("name3"), 3);
}

TEST_F(Profiler, EqualSelfTimesAreListedByName) {
  for (const char *n : {"zeta", "alpha", "mid"}) timed(prof_register(n), 700);
  std::string r = report();
  size_t a = r.find("alpha"), m = r.find("mid"), z = r.find("zeta");
  // Testing z alone is enough: npos is the largest size_t, so a missing "alpha" or "mid" fails one
  // of the comparisons below.
  ASSERT_NE(z, std::string::npos);
  EXPECT_LT(a, m);
  EXPECT_LT(m, z);
}

TEST_F(Profiler, LongNamesAreCutInTheReportAndQuotesDoubledInCsv) {
  // The name has 48 characters. The report's column holds 40, so the quotes are cut off with the
  // rest, while the CSV keeps the whole name.
  std::string longname(45, 'x');
  longname += "\"q\"";
  timed(prof_register(longname.c_str()), 5);
  std::string r = report();
  EXPECT_NE(r.find(std::string(40, 'x') + " "), std::string::npos);
  EXPECT_EQ(r.find(std::string(41, 'x')), std::string::npos);
  EXPECT_NE(csv().find("\"" + std::string(45, 'x') + "\"\"q\"\"\",1,5,5,"), std::string::npos);
}

TEST_F(Profiler, DisabledScopesRecordNothing) {
  prof_set_enabled(0);
  prof_scope s;
  prof_begin_named(&s, "off");
  EXPECT_EQ(s.id, -1);
  prof_end(&s);
  {
    PROF_SCOPE("macro.off");
  }
  // The guard behind PROF_SCOPE with a cached id of this test's own: a static one would
  // keep the id from the table an earlier repetition freed.
  std::atomic<int> cached{-1};
  {
    ProfScopeGuard g(cached, "guard.off");
  }
  EXPECT_EQ(cached.load(), -1);  // nothing registered while off
  prof_set_enabled(1);
  {
    // The cached id is still -1, so this guard registers the name and stores the new id for later
    // uses.
    ProfScopeGuard g(cached, "guard.on");
    clock_.now += 42;
  }
  EXPECT_GE(cached.load(), 0);
  std::string c = csv();
  EXPECT_EQ(c.find("off"), std::string::npos);
  EXPECT_NE(c.find("\"guard.on\",1,42,42,"), std::string::npos) << c;
}

TEST_F(Profiler, EachThreadHasItsOwnStack) {
  int a = prof_register("thread.scope");
  prof_scope outer;
  prof_begin(&outer, a);
  std::thread t([&] {
    prof_scope inner;
    prof_begin(&inner, a);
    // The main thread holds depth 0 at this moment too; a shared stack would give 1 here.
    EXPECT_EQ(inner.depth, 0);
    prof_end(&inner);
  });
  t.join();
  EXPECT_EQ(outer.depth, 0);
  prof_end(&outer);
  EXPECT_NE(csv().find("\"thread.scope\",2,"), std::string::npos);
}

struct DurationCase {
  std::uint64_t ns;
  const char *text;
};

TEST(FormatDuration, Table) {
  // The unit is chosen before rounding, so 999999 ns stays in microseconds and prints as 1000.00
  // us, not 1.00 ms. The last case is the largest 64-bit value.
  const DurationCase cases[] = {
      {0, "0 ns"},           {999, "999 ns"},          {1000, "1.00 us"},
      {999999, "1000.00 us"}, {1000000, "1.00 ms"},     {999999999, "1000.00 ms"},
      {1000000000, "1.000 s"}, {~0ull, "18446744073.710 s"},
  };
  for (const auto &c : cases) {
    char buf[32];
    format_duration(c.ns, buf);
    EXPECT_STREQ(buf, c.text) << c.ns;
  }
}

}  // namespace
}  // namespace vpn
