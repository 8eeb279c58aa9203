// vpn_tool status on status files planted in /tmp: shown only for a live process that holds
// the interface's lock; every other file is skipped with the reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <string>

#include "common/common.h"
#include "common/status_file.h"
#include "profile/test_archive.h"
#include "tool/tool_run.h"

namespace {

using vpn::ClientStatus;
using vpn::test::TempDir;
using vpn::tool_test::Result;
using vpn::tool_test::run_tool;

// Plants a status file and its lock under an interface name of the test's own, runs the tool's
// status command and compares what it prints. The fixture fills a complete status and takes the
// lock; a test then alters one thing, plants the result and checks either the report or the reason
// for skipping. Because the test process is itself the client named in the file, its pid and its
// lock decide whether the file is believed. Times are rendered here in the report's own format.
std::string utc(std::int64_t t) {
  const auto tt = static_cast<std::time_t>(t);
  struct tm tm_utc;
  gmtime_r(&tt, &tm_utc);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm_utc);
  return buf;
}

// A status file and its lock in /tmp under an interface name of this process's own; the
// lock is held by this process unless released.
class PlantedStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    // At most nine characters, within the 15 an interface name may have: pid 1234567 gives
    // st234567T.
    tun_ = "st" + std::to_string(::getpid() % 1000000) + "T";
    path_ = "/tmp/zq58_" + tun_ + ".status";
    lock_path_ = "/tmp/zq58_" + tun_ + ".lock";
    lock_.reset(::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    ASSERT_TRUE(lock_.valid());
    // The lock belongs to this open descriptor, and O_CLOEXEC keeps it from passing to the tool
    // when that is executed. LOCK_NB makes a lock held elsewhere fail the test instead of hanging
    // it.
    ASSERT_EQ(::flock(lock_.get(), LOCK_EX | LOCK_NB), 0);
    // Connected three and a half days ago: the durations shown stay put for half an hour.
    since_ = static_cast<std::int64_t>(std::time(nullptr)) - 3 * 86400 - 1800;
    s_.pid = ::getpid();
    std::snprintf(s_.tun, sizeof s_.tun, "%s", tun_.c_str());
    std::snprintf(s_.server, sizeof s_.server, "198.18.0.1");
    s_.port = 41678;
    std::snprintf(s_.assigned_ip, sizeof s_.assigned_ip, "198.18.100.2");
    std::snprintf(s_.assigned_ip6, sizeof s_.assigned_ip6, "fd00::2");
    s_.connected = true;
    // The age is 3 days and 30 minutes, shown as 3d 00h; it would turn to 3d 01h only after
    // another 30 minutes.
    s_.connected_since = since_;
    s_.reconnects = 2;
    s_.last_handshake = since_;
    s_.tx_packets = 10;
    s_.tx_bytes = 1000;
    s_.rx_packets = 20;
    s_.rx_bytes = 2000;
    std::snprintf(s_.mode, sizeof s_.mode, "blacklist");
    s_.zones = 3;
    s_.bypass_ips = 2;
  }
  // gtest calls this after a failed assertion too, so a broken test leaves neither file in /tmp.
  void TearDown() override {
    ::unlink(path_.c_str());
    ::unlink(lock_path_.c_str());
  }
  void plant(const ClientStatus &s) { ASSERT_EQ(vpn::status_write(path_.c_str(), s), 0); }
  // Removing the old file first matters: writing through a symbolic link left by an earlier step
  // would reach its target, and opening a FIFO would block.
  void plant_text(const std::string &text, mode_t mode = 0644) {
    ::unlink(path_.c_str());
    std::ofstream(path_, std::ios::binary) << text;
    // Set explicitly because the umask trims the mode of a new file: with 022, 0666 would become
    // 0644.
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
  }
  [[nodiscard]] Result status(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"status", tun_};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_tool(dir_, args);
  }
  // Standard error is compared whole, so a second warning fails the check as well.
  void expect_skipped(const std::string &why) const {
    const Result r = status();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "no vpn_client is running on '" + tun_ + "'\n");
    EXPECT_EQ(r.err, "[tool] skipping " + path_ + ": " + why + "\n");
  }

  TempDir dir_;
  std::string tun_, path_, lock_path_;
  vpn::UniqueFd lock_;
  std::int64_t since_ = 0;
  ClientStatus s_;
};

TEST_F(PlantedStatus, ARunningClientForPeopleAndAsJson) {
  plant(s_);
  Result r = status();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "vpn_client on " + tun_ + " (pid " + std::to_string(::getpid()) + ")\n" +
                       "  server:         198.18.0.1:41678\n"
                       "  state:          connected since " + utc(since_) + " (3d 00h)\n"
                       "  addresses:      198.18.100.2, fd00::2\n"
                       "  reconnects:     2\n"
                       "  last handshake: " + utc(since_) + " (3d 00h ago)\n"
                       "  sent:           10 packets, 1000 bytes\n"
                       "  received:       20 packets, 2000 bytes\n"
                       "  mode:           blacklist (zones=3 bypass_domains=0 bypass_ips=2 vpn_domains=0 vpn_ips=0)\n");
  // The JSON form must be the planted file byte for byte.
  r = status({"--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, vpn::test::read_file(path_));

  // Not connected, full tunnel, an IPv6 server, no address yet.
  s_.connected = false;
  s_.connected_since = 0;
  // An empty string in both fields stands for no address, shown as (none).
  s_.assigned_ip[0] = s_.assigned_ip6[0] = '\0';
  std::snprintf(s_.server, sizeof s_.server, "2001:db8::1");
  std::snprintf(s_.mode, sizeof s_.mode, "full");
  plant(s_);
  r = status();
  // An IPv6 server is bracketed so that its port can be told from the address.
  EXPECT_NE(r.out.find("  server:         [2001:db8::1]:41678\n  state:          not connected (connects again when there is traffic)\n"
                       "  addresses:      (none)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  mode:           full\n"), std::string::npos) << r.out;

  // Without a TUN: every running client, this one among them.
  r = run_tool(dir_, {"status"});
  EXPECT_EQ(r.status, 0);
  // Searched, not compared whole, since real clients may be running on the same machine.
  EXPECT_NE(r.out.find("vpn_client on " + tun_ + " (pid "), std::string::npos) << r.out;
}

TEST_F(PlantedStatus, NoFileMeansNoClient) {
  Result r = status();
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "no vpn_client is running on '" + tun_ + "'\n");
  EXPECT_EQ(r.err, "");
  // With --json the message moves to standard error, so a program reading the output never meets
  // plain text.
  r = status({"--json"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "no vpn_client is running on '" + tun_ + "'\n");
}

TEST_F(PlantedStatus, FilesNotToBelieveAreSkippedWithTheReason) {
  // A process that has ended.
  const pid_t child = ::fork();
  // _exit skips the exit handlers and the buffers inherited from the test process.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Until it is reaped, an ended child still occupies its pid. The lock is still held here, so
  // only the pid can be the reason.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  ClientStatus dead = s_;
  dead.pid = child;
  plant(dead);
  expect_skipped("stale: pid " + std::to_string(child) + " no longer runs");

  // A live process without the lock.
  plant(s_);
  lock_.close();
  expect_skipped("stale: pid " + std::to_string(::getpid()) + " does not hold " + lock_path_);
  // The lock is taken again so that the cases below are skipped for their own reasons.
  lock_.reset(::open(lock_path_.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(lock_.get(), LOCK_EX | LOCK_NB), 0);

  ClientStatus other = s_;
  // The file's name still carries this interface; only the name inside differs.
  std::snprintf(other.tun, sizeof other.tun, "stOther");
  plant(other);
  expect_skipped("written for another interface");

  const std::string good = vpn::status_to_json(s_);
  plant_text(good, 0666);
  expect_skipped("writable by others than its owner");
  // Half the text with a normal mode: only the start of the message is checked, not the parser's
  // wording.
  plant_text(good.substr(0, good.size() / 2));
  const Result r = status();
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err.rfind("[tool] skipping " + path_ + ": ", 0), 0u) << r.err;

  ::unlink(path_.c_str());
  ASSERT_EQ(::mkfifo(path_.c_str(), 0644), 0);
  expect_skipped("not a regular file");
  ::unlink(path_.c_str());
  // The target is an existing regular file, so the link itself must be the reason.
  ASSERT_EQ(::symlink("/etc/passwd", path_.c_str()), 0);
  expect_skipped("a symbolic link");

  plant_text(good);  // and a good file is believed again
  EXPECT_EQ(status().status, 0);
}

TEST_F(PlantedStatus, MistakenArgumentsFail) {
  // A second name, a repeated flag and an unknown option share one message.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"status", "a", "b"}, {"status", "--json", "--json"}, {"status", "--all"}}) {
    const Result r = run_tool(dir_, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: status takes an optional TUN and --json\nRun 'vpn_tool --help' for usage.\n");
  }
  // A slash is refused outright, as the name becomes part of a file path.
  const Result r = run_tool(dir_, {"status", "a/b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: invalid TUN interface name 'a/b'\nRun 'vpn_tool --help' for usage.\n");
}

}  // namespace
