// The fixture of the start-up cases that need root: each runs in a network namespace of
// its own (tests/netns/in_netns) with /run and /tmp private to it, in a scratch folder
// holding a client.conf and a key, with the online date source pointed at a stand-in.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "client/client_harness.h"
#include "client/date_server.h"
#include "netns/netns_test.h"
#include "profile/test_archive.h"

namespace vpn::client_test {

inline constexpr const char *CONF_TEXT = "server=198.18.0.1:443\n";
inline const std::string KEY_BYTES(32, 'k');

// What file mode prints for the key k.key once the lists are read.
inline const std::string K_KEY_LINES =
    "[client] key spec: k.key\n[client] key file: k.key\n"
    "[client] online date check: disabled (key not in date format)\n";
inline const std::string STATUS_LINES = "[client] debug profiler: disabled\n[client] tun mtu: 1280\n";
inline const std::string NO_LISTS = "[client] routing lists: none\n";

inline std::string utc_date(int key_suffix = 0) {
  const std::time_t t = std::time(nullptr);
  struct tm tm_utc;
  gmtime_r(&t, &tm_utc);
  char name[32];
  std::strftime(name, sizeof name, key_suffix != 0 ? "%d.%m.%Y.key" : "%d.%m.%Y", &tm_utc);
  return name;
}

// Interfaces of these names stand ready in every case's namespace and are no TUN
// devices: a client that gets through start-up on one of them is refused by host
// preparation at once, touching nothing. Names outside the list get a real run.
inline const std::vector<std::string> STAND_IN_TUNS = {
    "tun0", "tun7", "tunA", "tunB", "tunC", "tunD", "tunK", "tunL", "tunM", "tunP", "tunQ",
    "tunS", "tunV", "tunW", "tunX", "--debug", "Ab-_.0123456789"};

// Start-up went all the way and handed over to client_run, which refused the stand-in.
inline ::testing::AssertionResult reached_run(const Result &r) {
  const std::string last = "[client] tun mtu: 1280\n";
  const std::string refused = "' exists and is not a TUN device; refusing to touch it\n";
  const std::size_t at = r.err.find(refused);
  if (r.status == 1 && r.err.rfind("[client] interface '", 0) == 0 && at != std::string::npos &&
      r.err.find('\n') == at + refused.size() - 1 && r.out.size() >= last.size() &&
      r.out.compare(r.out.size() - last.size(), last.size(), last) == 0)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "start-up did not hand over: status " << r.status << "\nstdout:\n"
                                       << r.out << "stderr:\n" << r.err;
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    VPN_REQUIRE_NETNS();
    isolate_mounts();
    if (HasFatalFailure()) return;
    clear_locks();  // the cases may share one process and its /run
    make_stand_ins();
    dir_ = std::make_unique<vpn::test::TempDir>();  // in the private /tmp
    ASSERT_EQ(::chmod(dir_->path().c_str(), 0755), 0);
    vpn::test::write_file(path("client.conf"), CONF_TEXT);
    vpn::test::write_file(path("k.key"), KEY_BYTES, 0600);
  }

  [[nodiscard]] std::string path(const std::string &name) const { return *dir_ / name; }
  [[nodiscard]] const std::string &dir() const { return dir_->path(); }

  // A run in the scratch folder; the date source is a closed port unless env names one.
  [[nodiscard]] Launch launch(std::vector<std::string> args, std::vector<std::string> env = {}) const {
    Launch s;
    s.args = std::move(args);
    bool has_url = false;
    for (const auto &e : env) has_url = has_url || e.rfind("VPN_DATE_URL=", 0) == 0;
    if (!has_url) env.push_back("VPN_DATE_URL=" + closed_port_url());
    s.env = std::move(env);
    s.cwd = dir();
    return s;
  }

  // Files matching zq58-profile-* in /tmp: the copies of standard input.
  static std::vector<std::string> stdin_copies() {
    std::vector<std::string> found;
    for (const auto &n : dir_entries("/tmp"))
      if (n.rfind("zq58-profile-", 0) == 0) found.push_back(n);
    return found;
  }

  static void make_stand_ins() {
    std::string cmds;
    for (const auto &n : STAND_IN_TUNS) cmds += "link add name " + n + " type bridge\n";
    vpn::test::write_file("/tmp/stand_ins.batch", cmds);
    // -force: in a shared process the interfaces may exist already.
    (void)std::system("ip -force -batch /tmp/stand_ins.batch >/dev/null 2>&1");
    ::unlink("/tmp/stand_ins.batch");
  }

  // Removes the lock files of earlier runs, so lock_names shows this run's alone.
  static void clear_locks() {
    for (const char *d : {"/run", "/tmp"})
      for (const auto &n : lock_names(d)) ::unlink((std::string(d) + "/zq58_" + n + ".lock").c_str());
  }

 private:
  std::unique_ptr<vpn::test::TempDir> dir_;
};

}  // namespace vpn::client_test
