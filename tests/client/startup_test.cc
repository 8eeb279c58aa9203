// vpn_client start-up in file mode, run as the built binary: invocation forms, options and
// environment, the TUN name, the lock, the control path and stop requests, client.conf,
// key_spec, the profiler report and CSV, CAP_NET_ADMIN without root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/startup_fixture.h"

namespace vpn::client_test {
namespace {

using vpn::test::exists;
using vpn::test::read_file;
using vpn::test::write_file;

// The day the dated keys and expected outputs are built on: 05.06.2025 here, 05.06.2025.key on
// disk. Changing it means changing those strings too. The time is the last second of the day in
// GMT, so a client that shifted it to a zone further east would look for 06.06.2025.key and fail.
const std::string ONLINE = "Thu, 05 Jun 2025 23:59:59 GMT";
// Timings in the report differ from run to run, so the cases look for this heading instead of
// comparing the whole report.
const std::string PROFILER_BANNER = "================ PROFILER REPORT ================\n";

// The label is the path just as the argument or variable gave it, not made absolute, so "--help"
// taken as a path shows up as "--help".
std::string read_conf_failure(const std::string &label) { return "failed to read client conf: " + label + "\n"; }

// The expected output shows how far a run got: lists line, then lock, key lines, status lines, and
// client.conf last. A bad client.conf path therefore fails with the full output and a lock file
// behind it, while a missing TUN name stops after the lists line with no lock.
TEST_F(Startup, InvocationFormsOptionsAndEnvironment) {
  DateServer server(date_response(ONLINE));
  // The row with --debug alone names neither a key nor a client.conf. It falls back to on_date,
  // which the server's date turns into this file in the working folder.
  write_file(path("05.06.2025.key"), KEY_BYTES, 0600);
  const std::string on_date_lines =
      "[client] key spec: on_date\n[client] key file: 05.06.2025.key\n[client] key date: 05.06.2025\n"
      "[client] online date check: enabled\n";
  const std::string url = "VPN_DATE_URL=" + server.url();
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool runs;           // hands over to client_run; else exits 1 with err
    std::string out;
    std::string err;     // with runs false; a prefix when the profiler report follows
    std::vector<std::string> locks;
    // Last and defaulted, so rows without a report can leave it out. The usage row under --debug
    // leaves it false as well: its text, ending in "profiler: no data", is fully known and
    // compared exactly.
    bool report = false;
  } cases[] = {
      {"positional arguments", {"tunA", "client.conf", "k.key"}, {}, true, NO_LISTS + K_KEY_LINES + STATUS_LINES, "",
       {"tunA"}},
      {"--debug first", {"--debug", "tunA", "client.conf", "k.key"}, {}, true,
       NO_LISTS + K_KEY_LINES + "[client] debug profiler: enabled\n[client] tun mtu: 1280\n", "", {"tunA"}},
      {"--debug anywhere", {"tunA", "client.conf", "--debug", "k.key"}, {}, true,
       NO_LISTS + K_KEY_LINES + "[client] debug profiler: enabled\n[client] tun mtu: 1280\n", "", {"tunA"}},
      {"--debug alone with VPN_TUN: client.conf here, on_date", {"--debug"}, {"VPN_TUN=tun7", url}, true,
       NO_LISTS + on_date_lines + "[client] debug profiler: enabled\n[client] tun mtu: 1280\n", "", {"tun7"}},
      {"the environment alone", {}, {"VPN_TUN=tunC", "VPN_CLIENT_CONF=client.conf", "VPN_KEY=k.key"}, true,
       NO_LISTS + K_KEY_LINES + STATUS_LINES, "", {"tunC"}},
      {"VPN_CLIENT_CONF and VPN_KEY below two and three arguments", {"tunB"},
       {"VPN_CLIENT_CONF=client.conf", "VPN_KEY=k.key"}, true, NO_LISTS + K_KEY_LINES + STATUS_LINES, "", {"tunB"}},
      {"arguments win over the environment", {"tunB", "client.conf", "k.key"},
       {"VPN_TUN=tunX", "VPN_CLIENT_CONF=missing.conf", "VPN_KEY=missing.key"}, true,
       NO_LISTS + K_KEY_LINES + STATUS_LINES, "", {"tunB"}},
      {"--help second is the client.conf path", {"tun0", "--help"}, {"VPN_KEY=k.key"}, false,
       NO_LISTS + K_KEY_LINES + STATUS_LINES, read_conf_failure("--help"), {"tun0"}},
      {"-h second is the client.conf path", {"tunD", "-h"}, {"VPN_KEY=k.key"}, false,
       NO_LISTS + K_KEY_LINES + STATUS_LINES, read_conf_failure("-h"), {"tunD"}},
      {"a second --debug is the TUN name", {"--debug", "--debug", "tun0"}, {"VPN_KEY=k.key"}, false,
       NO_LISTS + K_KEY_LINES + "[client] debug profiler: enabled\n[client] tun mtu: 1280\n",
       read_conf_failure("tun0"), {"--debug"}, true},
      {"--profile without a value stays positional", {"tun0", "--profile"}, {"VPN_KEY=k.key"}, false,
       NO_LISTS + K_KEY_LINES + STATUS_LINES, read_conf_failure("--profile"), {"tun0"}},
      {"--control without a value stays positional", {"tunF", "--control"}, {"VPN_KEY=k.key"}, false,
       NO_LISTS + K_KEY_LINES + STATUS_LINES, read_conf_failure("--control"), {"tunF"}},
      {"empty VPN_TUN lets a bare call run, then has no name", {}, {"VPN_TUN="}, false, NO_LISTS,
       usage_text("vpn_client", "198.18.0.1"), {}},
      {"no TUN name with --debug: usage and report", {"--debug"}, {"VPN_TUN="}, false, NO_LISTS,
       usage_text("vpn_client", "198.18.0.1") + "profiler: no data\n", {}},
      {"an empty first argument is no name", {"", "client.conf", "k.key"}, {"VPN_TUN=tunE"}, false, NO_LISTS,
       usage_text("vpn_client", "198.18.0.1"), {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A lock file outlives its process, so without this the second row would still list the first
    // row's tunA next to its own name.
    clear_locks();
    Launch s = launch(c.args, c.env);
    // The usage text prints a program name, and the expected text is built with this one. The path
    // of the built binary would not match it.
    s.argv0 = "vpn_client";
    const Result r = run(s);
    if (c.runs) {
      EXPECT_TRUE(reached_run(r));
    } else {
      EXPECT_EQ(r.status, 1);
      if (c.report) {
        // The failure message comes first and the report follows, so the front of the text is
        // compared exactly and the rest is searched for the heading.
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        EXPECT_NE(r.err.find(PROFILER_BANNER), std::string::npos);
      } else {
        EXPECT_EQ(r.err, c.err);
      }
    }
    EXPECT_EQ(r.out, c.out);
    // Also checked for failed runs: the lock is taken before client.conf is read, so "tun0 --help"
    // leaves tun0 behind, while the usage rows leave an empty list.
    EXPECT_EQ(lock_names("/run"), c.locks);
  }
}

TEST_F(Startup, TunNamesTheInterfaceRuleRefusesStopBeforeAnyPath) {
  // The name becomes part of the path /run/zq58_<name>.lock, where "../x" or "tun/0" would point
  // into another folder. "0123456789abcdef" has 16 characters, one over the limit. The others
  // carry shell or quoting characters, a space or a line break.
  for (const std::string name : {"tun;x", "a b", "0123456789abcdef", "../x", "tun/0", "t\"q", "tun0\n"}) {
    SCOPED_TRACE(name);
    clear_locks();
    // The rule has to hold for both sources of the name, the first argument and VPN_TUN, and give
    // the same message for each.
    for (const bool from_env : {false, true}) {
      const Result r = run(from_env ? launch({}, {"VPN_TUN=" + name, "VPN_KEY=k.key"})
                                    : launch({name, "client.conf", "k.key"}));
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, NO_LISTS);
      // The name is echoed as it came, so for "tun0\n" the expected message itself breaks across
      // two lines.
      EXPECT_EQ(r.err, "Error: invalid TUN interface name '" + name +
                           "': 1 to 15 letters, digits, '-', '_' or '.'\n");
    }
    // The whole of /run must be empty, which also rules out a file under some unexpected name.
    // /tmp holds the scratch folder, so there the check is limited to lock names.
    EXPECT_TRUE(dir_entries("/run").empty());
    EXPECT_TRUE(lock_names("/tmp").empty());
  }
  // Fifteen characters of every allowed kind are fine.
  clear_locks();
  EXPECT_TRUE(reached_run(run(launch({"Ab-_.0123456789", "client.conf", "k.key"}))));
  EXPECT_EQ(lock_names("/run"), std::vector<std::string>{"Ab-_.0123456789"});
}

// The first client waits in curl for a server that never answers, holding its lock.
TEST_F(Startup, OneClientPerTunName) {
  DateServer silent("", /*hold=*/true);
  Child first(launch({"tunL", "client.conf", "on_date"}, {"VPN_DATE_URL=" + silent.url()}));
  // The connection proves that the first client is past its lock, because the key date is fetched
  // after locking. Without this wait the second client could win the lock and the test would
  // depend on timing.
  ASSERT_TRUE(wait_until([&] { return silent.accepted() == 1; }, 20));

  // k.key needs no date, so this client does not depend on the silent server. It stops after the
  // lists line, which places the lock between the lists and the key, and --debug adds nothing to
  // the message.
  const Result same = run(launch({"--debug", "tunL", "client.conf", "k.key"}));
  EXPECT_EQ(same.status, 1);
  EXPECT_EQ(same.out, NO_LISTS);
  EXPECT_EQ(same.err, "[client] another vpn_client is already running on 'tunL'\n");  // and no report

  // Run while the first client still holds tunL: locks are per name, so tunM starts, and both lock
  // files are then present.
  EXPECT_TRUE(reached_run(run(launch({"tunM", "client.conf", "k.key"}))));
  EXPECT_EQ(lock_names("/run"), (std::vector<std::string>{"tunL", "tunM"}));

  first.signal(SIGTERM);
  // The process has to be gone before tunL is tried again below, since its lock lasts as long as
  // it does.
  const Result r = first.wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_LT(r.seconds, 15.0);
  // The lock went with the process; the file stays.
  EXPECT_TRUE(reached_run(run(launch({"tunL", "client.conf", "k.key"}))));
}

TEST_F(Startup, LockFallsBackToTmpWhenRunIsNotWritable) {
  DateServer silent("", /*hold=*/true);
  Launch holder = launch({"tunR", "client.conf", "on_date"}, {"VPN_DATE_URL=" + silent.url()});
  holder.readonly_run = true;
  Child first(holder);
  ASSERT_TRUE(wait_until([&] { return silent.accepted() == 1; }, 20));
  EXPECT_EQ(lock_names("/tmp"), std::vector<std::string>{"tunR"});

  Launch second = launch({"tunR", "client.conf", "k.key"});
  second.readonly_run = true;
  const Result r = run(second);
  EXPECT_EQ(r.status, 1);
  // The same refusal as with a lock in /run, so the fallback excludes a second client just as
  // well.
  EXPECT_EQ(r.err, "[client] another vpn_client is already running on 'tunR'\n");
  EXPECT_TRUE(lock_names("/run").empty());
  first.signal(SIGTERM);
  (void)first.wait();
}

TEST_F(Startup, LockFileIsNeverReachedThroughALink) {
  const std::string target = path("target");
  // The link sits exactly where the lock for tunS belongs and points at a file that does not
  // exist. Opening it with creation and following the link would make that file.
  ASSERT_EQ(::symlink(target.c_str(), "/run/zq58_tunS.lock"), 0);
  // No lock file: start-up goes on without a lock and without a word.
  EXPECT_TRUE(reached_run(run(launch({"tunS", "client.conf", "k.key"}))));
  EXPECT_FALSE(exists(target));
  ::unlink("/run/zq58_tunS.lock");
}

// The lock proves the journal's writer dead: what it lists is undone and said, once; one that
// cannot be trusted stops start-up before anything is changed.
TEST_F(Startup, JournalOfAKilledRunIsUndoneAtTheLock) {
  const std::string journal = "/run/zq58_tunK.journal";  // a stand-in: the run stops at the TUN
  // Each entry holds the address family, prefix, gateway and device. The fixture makes no
  // jrnodev0, and both entries still count, which gives the "removed 2" expected below.
  write_file(journal, "+route 4 198.18.3.0/24 198.18.0.1 jrnodev0\n+route 4 198.18.7.7/32 198.18.0.1 jrnodev0\n", 0600);
  const Result r = run(launch({"tunK", "client.conf", "k.key"}));
  EXPECT_TRUE(reached_run(r));
  // A starts-with test: rfind from position 0 can match just there. The notice stands between the
  // lists line and the key lines, so the undo happens before the key is read.
  EXPECT_EQ(r.out.rfind(NO_LISTS + "[client] previous run ended without cleanup: removed 2 leftover routes (" +
                            journal + ")\n" + K_KEY_LINES,
                        0),
            0u)
      << r.out;
  EXPECT_FALSE(exists(journal));  // and the run's own, made afresh, went with its exit

  // The first entry is well formed and the second has a backquoted word where the device belongs.
  // One bad entry refuses the whole journal, and the message gives its line number, 2.
  write_file(journal, "+route 4 198.18.3.0/24 198.18.0.1 jrnodev0\n+route 4 198.18.7.7/32 `reboot`\n", 0600);
  const Result refused = run(launch({"tunK", "client.conf", "k.key"}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, NO_LISTS);
  EXPECT_EQ(refused.err, "[client] refusing route journal " + journal +
                             ": line 2 is malformed; remove the routes it lists by hand, then delete it\n");
  // The journal has to survive the refusal, because the message sends the user to it for the
  // routes to remove by hand.
  EXPECT_TRUE(exists(journal));
  ::unlink(journal.c_str());
}

TEST_F(Startup, ControlPathAndSignalsStopACurlRun) {
  ASSERT_EQ(::mkfifo(path("ctl").c_str(), 0600), 0);
  write_file(path("ctl.txt"), "");
  // A stop during the fetch looks like any failed fetch: the client reports that the date did not
  // arrive and exits with status 1.
  const std::string failed_on_date =
      "on_date: failed to fetch online date from 198.18.0.1\nfailed to resolve key spec: on_date\n";
  struct Case {
    const char *what;
    std::vector<std::string> extra;
    // A value of -1 means that nothing is sent and no connection is awaited: a regular file as
    // control path stops the run by itself, possibly before curl connects.
    int signal;          // sent once curl is connected; 0: write a byte into the FIFO
  } cases[] = {
      {"a byte into the FIFO", {"--control", "ctl"}, 0},
      {"SIGTERM", {}, SIGTERM},
      {"SIGINT", {}, SIGINT},
      {"a regular file stops at once", {"--control", "ctl.txt"}, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // One server per row, so that accepted() and peers_gone() start from zero and the count of 1
    // awaited below belongs to this client.
    DateServer silent("", /*hold=*/true);  // curl alone would wait 10 s
    std::vector<std::string> args{"tunQ", "client.conf", "on_date"};
    // The option goes in right after the TUN name, giving "tunQ --control ctl client.conf
    // on_date", so it is also shown to work between positional arguments.
    args.insert(args.begin() + 1, c.extra.begin(), c.extra.end());
    Child client(launch(args, {"VPN_DATE_URL=" + silent.url()}));
    if (c.signal >= 0) {
      ASSERT_TRUE(wait_until([&] { return silent.accepted() == 1; }, 20));
      if (c.signal > 0) {
        client.signal(c.signal);
      } else {
        // Opening a FIFO for writing without blocking fails when nobody has it open for reading.
        // Success thus proves that the client is watching, and a client that is not fails the test
        // instead of hanging it.
        const int fd = ::open(path("ctl").c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
      }
    }
    const Result r = client.wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failed_on_date);
    EXPECT_LT(r.seconds, 5.0) << "the stop request waited for curl";
    // curl went with it, whether or not it had connected yet.
    EXPECT_TRUE(wait_until([&] { return silent.peers_gone() == silent.accepted(); }, 5));
  }
  // A control path that cannot be opened: no watcher, and start-up goes on.
  EXPECT_TRUE(reached_run(run(launch({"tunQ", "--control", path("none/ctl"), "client.conf", "k.key"}))));
}

TEST_F(Startup, ClientConfUnreadableOrUnparsable) {
  ASSERT_EQ(::mkdir(path("a_dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(path("a_fifo").c_str(), 0644), 0);
  write_file(path("bad_server.conf"), "server=not-an-address\n");
  // 65536 is one above the largest port number, 65535.
  write_file(path("bad_port.conf"), "server=198.18.0.1:65536\n");
  write_file(path("bad_line.conf"), "server=198.18.0.1\nprotocol_major=x\n");
  write_file(path("long_host.conf"), "server=" + std::string(300, '1') + "\n");
  for (const std::string label : {"missing.conf", "a_dir", "a_fifo"}) {
    const Result r = run(launch({"tunC", label, "k.key"}), 10);
    EXPECT_EQ(r.status, 1) << label;
    // Key and status lines are printed before client.conf is opened, so they appear in full even
    // though the run fails.
    EXPECT_EQ(r.out, NO_LISTS + K_KEY_LINES + STATUS_LINES);
    EXPECT_EQ(r.err, read_conf_failure(label));
    EXPECT_LT(r.seconds, 5.0) << label;  // a FIFO does not hang start-up
  }
  for (const std::string label : {"bad_server.conf", "bad_port.conf", "bad_line.conf", "long_host.conf"}) {
    const Result r = run(launch({"tunC", label, "k.key"}));
    EXPECT_EQ(r.status, 1) << label;
    EXPECT_EQ(r.err, "failed to parse client conf: " + label + "\n");
  }
  // A server without a port, and an empty client.conf (server 127.0.0.1): both go on.
  write_file(path("no_port.conf"), "server=198.18.0.1\n");
  write_file(path("empty.conf"), "");
  EXPECT_TRUE(reached_run(run(launch({"tunC", "no_port.conf", "k.key"}))));
  EXPECT_TRUE(reached_run(run(launch({"tunC", "empty.conf", "k.key"}))));

  // With --debug these failures print the profiler report after their message.
  const Result r = run(launch({"--debug", "tunC", "missing.conf", "k.key"}));
  // The extra character is the empty line that separates the message from the report.
  EXPECT_EQ(r.err.substr(0, read_conf_failure("missing.conf").size() + 1), read_conf_failure("missing.conf") + "\n");
  EXPECT_NE(r.err.find(PROFILER_BANNER), std::string::npos);
  // The key was resolved and loaded before client.conf failed, so its scopes are in the report
  // next to the one that failed.
  for (const char *scope : {"client.read_conf", "client.resolve_key_spec", "client.load_key_file"})
    EXPECT_NE(r.err.find(scope), std::string::npos) << scope;
}

TEST_F(Startup, FileModeListsConf) {
  // The files loaded below hold one zone each, yet zones=4 is expected: the count takes in more
  // than the file's own entries.
  const std::string loaded = "[client] routing lists: mode=blacklist zones=4 bypass_domains=0 bypass_ips=0 "
                             "vpn_domains=0 vpn_ips=0\n";
  ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("lists_dir").c_str(), 0755), 0);
  write_file(path("sub/client.conf"), CONF_TEXT);
  write_file(path("sub/lists.conf"), "bypass_zone=sub.example\n");
  write_file(path("other.conf"), "bypass_zone=other.example\n");
  // The empty first line counts too, so the error on foo is reported as bad.conf:2.
  write_file(path("bad.conf"), "\nfoo=1\n");
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string lists_line;  // empty: failure with err
    std::string err;
  } cases[] = {
      {"none beside client.conf", {"tunW", "client.conf", "k.key"}, {}, NO_LISTS, ""},
      {"beside the client.conf argument", {"tunW", "sub/client.conf", "k.key"}, {}, loaded, ""},
      {"beside VPN_CLIENT_CONF", {"tunW"}, {"VPN_CLIENT_CONF=sub/client.conf", "VPN_KEY=k.key"}, loaded, ""},
      {"VPN_LISTS first", {"tunW", "sub/client.conf", "k.key"}, {"VPN_LISTS=other.conf"}, loaded, ""},
      {"an empty VPN_LISTS is not set", {"tunW", "sub/client.conf", "k.key"}, {"VPN_LISTS="}, loaded, ""},
      {"VPN_LISTS naming nothing", {"tunW", "sub/client.conf", "k.key"}, {"VPN_LISTS=none.conf"}, NO_LISTS, ""},
      {"a folder cannot be read", {"tunW", "client.conf", "k.key"}, {"VPN_LISTS=lists_dir"}, "",
       "[lists] lists_dir: ошибка чтения 'lists_dir'\n"},
      {"a parse error names the file", {"tunW", "client.conf", "k.key"}, {"VPN_LISTS=bad.conf"}, "",
       "[lists] bad.conf:2: неизвестный ключ 'foo'\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share tunW without clearing locks. A leftover lock file does no harm once its
    // process has ended, and run() has finished before the next row starts.
    const Result r = run(launch(c.args, c.env));
    if (!c.lists_line.empty()) {
      EXPECT_TRUE(reached_run(r));
      EXPECT_EQ(r.out.substr(0, c.lists_line.size()), c.lists_line);
    } else {
      EXPECT_EQ(r.status, 1);
      // Not even the "routing lists: none" line is printed: the lists come first, and a failure
      // there stops start-up before any output.
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST_F(Startup, KeySpecOutcomesAndMessages) {
  DateServer server(date_response(ONLINE));
  // A good reply without a Date header. It must give the same message as a source that cannot be
  // reached.
  DateServer no_date("HTTP/1.1 200 OK\r\nServer: x\r\n\r\n");
  ASSERT_EQ(::mkdir(path("keys").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
  for (const char *f : {"05.06.2025.key", "keys/05.06.2025.key", "d/05.06.2025.key", "d/5.6.2025.key",
                        "d/05-06-2025.key"})
    write_file(path(f), KEY_BYTES, 0600);
  write_file(path("open.key"), KEY_BYTES, 0644);
  const std::string ok_url = "VPN_DATE_URL=" + server.url();
  // With "/05.06.2025.key" added the path would have 265 characters. The date source works in that
  // row and the message speaks of resolving, so the length is refused before any attempt to load a
  // key.
  const std::string long_dir(250, 'x');
  struct Case {
    std::string key_spec;
    // Left empty, launch() supplies a closed port. The d/05.06.2025.key row still succeeds with
    // it, which shows that start-up takes the date from the file name and leaves the online check
    // to the run.
    std::string url;
    std::string out;  // key lines; the run goes on when there are some
    std::string err;
  } cases[] = {
      {"on_date", ok_url,
       "[client] key spec: on_date\n[client] key file: 05.06.2025.key\n[client] key date: 05.06.2025\n"
       "[client] online date check: enabled\n", ""},
      {"keys/on_date", ok_url,
       "[client] key spec: keys/on_date\n[client] key file: keys/05.06.2025.key\n[client] key date: 05.06.2025\n"
       "[client] online date check: enabled\n", ""},
      {"d/05.06.2025.key", "",
       "[client] key spec: d/05.06.2025.key\n[client] key file: d/05.06.2025.key\n[client] key date: 05.06.2025\n"
       "[client] online date check: enabled\n", ""},
      {"d/5.6.2025.key", "",
       "[client] key spec: d/5.6.2025.key\n[client] key file: d/5.6.2025.key\n"
       "[client] online date check: disabled (key not in date format)\n", ""},
      {"d/05-06-2025.key", "",
       "[client] key spec: d/05-06-2025.key\n[client] key file: d/05-06-2025.key\n"
       "[client] online date check: disabled (key not in date format)\n", ""},
      {"missing.key", "", "", "failed to load key: missing.key\nGenerate it first:\n  ./vpn_tool keygen missing.key\n"},
      {"d", "", "", "[key] d: not a regular file, refusing to load key\nfailed to load key: d\nGenerate it first:\n"
                    "  ./vpn_tool keygen d\n"},
      {"open.key", "", "",
       "[key] open.key: mode 0644 allows group/other reads; run 'chmod 600 open.key' or set "
       "VPN_ALLOW_INSECURE_KEY=1 to override\nfailed to load key: open.key\nGenerate it first:\n"
       "  ./vpn_tool keygen open.key\n"},
      {"on_date", "", "", "on_date: failed to fetch online date from 198.18.0.1\nfailed to resolve key spec: on_date\n"},
      {"on_date", "VPN_DATE_URL=" + no_date.url(), "",
       "on_date: failed to fetch online date from 198.18.0.1\nfailed to resolve key spec: on_date\n"},
      {long_dir + "/on_date", ok_url, "", "failed to resolve key spec: " + long_dir + "/on_date\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key_spec + " " + c.url);
    std::vector<std::string> env;
    if (!c.url.empty()) env.push_back(c.url);
    const Result r = run(launch({"tunK", "client.conf", c.key_spec}, env));
    if (!c.out.empty()) {
      EXPECT_TRUE(reached_run(r));
      EXPECT_EQ(r.out, NO_LISTS + c.out + STATUS_LINES);
    } else {
      EXPECT_EQ(r.status, 1);
      // No key lines on failure: they are printed once the key has been both resolved and loaded.
      EXPECT_EQ(r.out, NO_LISTS);
      EXPECT_EQ(r.err, c.err);
    }
  }

  // lon_date: today's UTC day, here and under a folder, without the online check.
  for (const std::string prefix : {"", "keys/"}) {
    const std::string before = utc_date();
    // Midnight UTC may pass after "before" was taken. Asking again and writing a key for both
    // answers covers the change of day; usually they are equal and the same file is written twice.
    for (const auto &d : {before, utc_date()}) write_file(path(prefix + d + ".key"), KEY_BYTES, 0600);
    const Result r = run(launch({"tunK", "client.conf", prefix + "lon_date"}));
    const std::string after = utc_date();
    EXPECT_TRUE(reached_run(r));
    bool matched = false;
    // The client read the clock somewhere between the two readings, so output for either day is
    // right.
    for (const auto &d : {before, after})
      matched = matched || r.out == NO_LISTS + "[client] key spec: " + prefix + "lon_date\n[client] key file: " +
                                         prefix + d + ".key\n[client] key date: " + d +
                                         "\n[client] online date check: disabled\n" + STATUS_LINES;
    EXPECT_TRUE(matched) << r.out;
  }

  // With --debug a failing key prints the report, the fetch's own scope in it.
  const Result r = run(launch({"--debug", "tunK", "client.conf", "on_date"}));
  const std::string fail = "on_date: failed to fetch online date from 198.18.0.1\nfailed to resolve key spec: on_date\n";
  // Fixes the order as well: message, one empty line, then the report heading with nothing in
  // between.
  EXPECT_EQ(r.err.substr(0, fail.size() + 1 + PROFILER_BANNER.size()), fail + "\n" + PROFILER_BANNER);
  for (const char *scope : {"client.resolve_key_spec", "client.fetch_online_date_for_key"})
    EXPECT_NE(r.err.find(scope), std::string::npos) << scope;
}

TEST_F(Startup, ProfilerCsvOnlyIntoARegularFileReachedWithoutALink) {
  const std::string fail = read_conf_failure("missing.conf");
  // The missing client.conf ends each run early, before any TUN is touched, but after enough work
  // for the report to have something to show.
  auto debug_run = [&](const std::string &csv) {
    return run(launch({"--debug", "tunP", "missing.conf", "k.key"}, {"PROF_CSV=" + csv}));
  };
  // A new file: created 0600, the CSV in it, and the line that says so.
  Result r = debug_run(path("p.csv"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(0, fail.size()), fail);
  EXPECT_NE(r.err.find(PROFILER_BANNER), std::string::npos);
  const std::string said = "[client] profiler csv: " + path("p.csv") + "\n";
  // Guards the subtraction on the next line: sizes are unsigned, so a shorter text would wrap to a
  // huge offset and make substr throw.
  ASSERT_GE(r.err.size(), said.size());
  EXPECT_EQ(r.err.substr(r.err.size() - said.size()), said);
  struct stat st;
  // lstat describes the path itself, so a link put there would show its own mode, not that of its
  // target.
  ASSERT_EQ(::lstat(path("p.csv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string csv = read_file(path("p.csv"));
  EXPECT_EQ(csv.rfind("name,calls,total_ns,self_ns,avg_total_ns,avg_self_ns,min_total_ns,max_total_ns,"
                      "min_self_ns,max_self_ns\n", 0), 0u);
  // The 1 is the call count: client.conf was tried once, and the failed attempt is timed too.
  EXPECT_NE(csv.find("\"client.read_conf\",1,"), std::string::npos);

  // An existing longer file is rewritten whole.
  write_file(path("old.csv"), std::string(100000, 'z'), 0644);
  // The CSV is far shorter than 100000 bytes, so writing without truncating would leave a tail of
  // z behind it.
  r = debug_run(path("old.csv"));
  EXPECT_EQ(read_file(path("old.csv")).find('z'), std::string::npos);

  // A link, a FIFO, a folder, a missing folder: no CSV, no line, no hang, target untouched.
  write_file(path("target"), "precious");
  ASSERT_EQ(::symlink(path("target").c_str(), path("link.csv").c_str()), 0);
  ASSERT_EQ(::symlink(path("new_target").c_str(), path("dangling.csv").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("fifo.csv").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(path("read_fifo.csv").c_str(), 0600), 0);
  // fifo.csv has no reader, so opening it for writing blocks or fails. With a reader this one
  // opens at once, and it takes a check of the file type to keep the CSV out.
  const int reader = ::open(path("read_fifo.csv").c_str(), O_RDONLY | O_NONBLOCK);  // so it opens for writing
  ASSERT_GE(reader, 0);
  for (const std::string &name : {path("link.csv"), path("dangling.csv"), path("fifo.csv"), path("read_fifo.csv"),
                                 path("keys_dir_missing/x.csv"), path("."), std::string("/dev/null")}) {
    r = debug_run(name);
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_NE(r.err.find(PROFILER_BANNER), std::string::npos) << name;
    EXPECT_EQ(r.err.find("profiler csv"), std::string::npos) << name;
    EXPECT_LT(r.seconds, 10.0) << name;
  }
  char buf[16];
  // The descriptor does not block: read gives 0 or -1 when the FIFO is empty and a positive count
  // if any of the runs above wrote to it.
  EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "the CSV went into a FIFO";
  ::close(reader);
  EXPECT_EQ(read_file(path("target")), "precious");
  // Following the dangling link with creation would have made this file.
  EXPECT_FALSE(exists(path("new_target")));
  // Without --debug, no report and no CSV.
  r = run(launch({"tunP", "missing.conf", "k.key"}, {"PROF_CSV=" + path("quiet.csv")}));
  EXPECT_EQ(r.err, fail);
  EXPECT_FALSE(exists(path("quiet.csv")));
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The whole program on a free interface name: start-up hands over, host preparation makes
// the TUN in this namespace, the loop runs (the server is unreachable) until SIGTERM.
TEST_F(Startup, WholeProgramStartsAndStops) {
  // One day after the date in 05.06.2025.key, so the check in the last row must find a mismatch.
  DateServer other_day(date_response("Fri, 06 Jun 2025 08:00:00 GMT"));
  write_file(path("no_port.conf"), "server=198.18.0.1\n");
  write_file(path("05.06.2025.key"), KEY_BYTES, 0600);
  const std::string p = path("p.tar.gz");
  vpn::test::write_archive(p, {{"client.conf", "server=198.18.0.1:443\n"}, {"keys/a.key", KEY_BYTES}});
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string stdin_path;
    std::string startup_out;  // what start-up printed, first
    // Printed by the run, not by start-up, so it marks the hand-over. It also shows the final
    // port: 41678 when client.conf names none.
    std::string target;       // the run's tun= line
    std::string err_part;     // what the run says on standard error, if anything
  } cases[] = {
      {"no port: 41678", {"tunG", "no_port.conf", "k.key"}, {}, "/dev/null", NO_LISTS + K_KEY_LINES + STATUS_LINES,
       "[client] tun=tunG target=198.18.0.1:41678\n", ""},
      {"a port", {"tunG", "client.conf", "k.key"}, {}, "/dev/null", NO_LISTS + K_KEY_LINES + STATUS_LINES,
       "[client] tun=tunG target=198.18.0.1:443\n", ""},
      {"a profile on standard input", {"--profile", "-", "tunH"}, {}, p,
       "[client] using profile: (stdin)\n[client] key from profile: keys/a.key\n" + NO_LISTS + STATUS_LINES,
       "[client] tun=tunH target=198.18.0.1:443\n", ""},
      {"a dated key checked before connecting", {"tunG", "client.conf", "05.06.2025.key"},
       {"VPN_DATE_URL=" + other_day.url()}, "/dev/null",
       NO_LISTS + "[client] key spec: 05.06.2025.key\n[client] key file: 05.06.2025.key\n"
                  "[client] key date: 05.06.2025\n[client] online date check: enabled\n" + STATUS_LINES,
       "[client] tun=tunG target=198.18.0.1:443\n",
       "[client] date mismatch: key=05.06.2025 online=06.06.2025, refusing to connect\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Launch l = launch(c.args, c.env);
    l.stdin_path = c.stdin_path;
    Child client(l);
    // SIGTERM must not arrive earlier: a stop during start-up can end with status 1, while the
    // rows expect the clean exit of a running client.
    EXPECT_TRUE(wait_until([&] { return has(client.out_so_far(), c.target); }, 20)) << client.out_so_far();
    if (!c.err_part.empty()) {
      EXPECT_TRUE(wait_until([&] { return has(client.err_so_far(), c.err_part); }, 20)) << client.err_so_far();
    }
    client.signal(SIGTERM);
    const Result r = client.wait();
    // A mismatched date also ends this way: the client reports it, refuses to connect, and still
    // exits with 0 after SIGTERM.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, c.startup_out.size()), c.startup_out);
    EXPECT_TRUE(has(r.out, "[client] exited cleanly\n")) << r.out;
    EXPECT_FALSE(has(r.err, "failed to")) << r.err;
    // Matters for the row that reads its profile from standard input: the copy made in /tmp must
    // be gone when the client has exited.
    EXPECT_TRUE(stdin_copies().empty());
  }
}

// With CAP_NET_ADMIN but not root, the commands the client runs keep the capability.
// curl is the one start-up runs; a stand-in on PATH records what it holds.
TEST_F(Startup, NetAdminWithoutRootReachesTheCommandsItRuns) {
  if (std::system("command -v setcap >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs setcap";
  ASSERT_EQ(::chmod(dir().c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(path("bin").c_str(), 0755), 0);
  const std::string client = path("bin/vpn_client");
  ASSERT_EQ(std::system(("cp '" + std::string(VPN_CLIENT_BIN) + "' '" + client + "'").c_str()), 0);
  ASSERT_EQ(std::system(("setcap cap_net_admin+ep '" + client + "'").c_str()), 0);
  write_file(path("bin/curl"), "#!/bin/sh\ngrep -E '^Cap(Eff|Amb):' /proc/self/status > \"$CAPS_OUT\"\nexit 7\n",
             0755);
  Launch s = launch({"tunN", "client.conf", "on_date"},
                {"PATH=" + path("bin") + ":/usr/bin:/bin", "CAPS_OUT=" + path("caps")});
  s.binary = client;
  s.argv0 = "vpn_client";
  s.as_nobody = true;
  const Result r = run(s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "on_date: failed to fetch online date from 198.18.0.1\nfailed to resolve key spec: on_date\n");
  EXPECT_EQ(lock_names("/tmp"), std::vector<std::string>{"tunN"});  // /run is root's
  const std::string caps = read_file(path("caps"));
  ASSERT_FALSE(caps.empty()) << "the stand-in curl did not run";
  for (const char *set : {"CapEff:", "CapAmb:"}) {
    const auto at = caps.find(set);
    ASSERT_NE(at, std::string::npos) << caps;
    const unsigned long long bits = std::strtoull(caps.c_str() + at + std::strlen(set), nullptr, 16);
    EXPECT_NE(bits & (1ull << 12), 0u) << set << " of curl: " << caps;
  }
}

}  // namespace
}  // namespace vpn::client_test
