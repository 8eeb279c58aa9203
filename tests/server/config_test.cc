/*
 * Checks how server settings are read from config text, from single key and value pairs, and from
 * the command line. server_conf_parse takes a whole text, server_conf_set checks and stores one
 * value, and server_parse_args combines a config file with options and tells the caller to run, to
 * show help or the version, or to stop with an error. The ServerArgs fixture shares one config and
 * one error string between the calls of a test and removes the temporary file afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "server/server.h"

namespace vpn {
namespace {

TEST(ServerConf, DefaultsWithoutAnyKey) {
  ServerConfig c;
  std::string err;
  // Text without a key setting parses fine; the missing key is an error only in server_parse_args,
  // as HelpAndErrors shows.
  ASSERT_EQ(server_conf_parse("# nothing here\n", &c, &err), 0);
  EXPECT_EQ(c.listen_host, "0.0.0.0");
  EXPECT_EQ(c.listen_port, 41678);
  EXPECT_EQ(c.tun, "vpns0");
  EXPECT_EQ(c.keepalive_interval, 25u);
  EXPECT_EQ(c.keepalive_timeout, 75u);
  EXPECT_EQ(c.max_clients, 256u);
  EXPECT_EQ(c.workers, 1u);
  EXPECT_FALSE(c.has_subnet6);
  EXPECT_TRUE(c.nat_if.empty());
  EXPECT_TRUE(c.dns.empty());
}

TEST(ServerConf, EveryKeyWithClientConfLineRules) {
  // Both # and ; start a comment, and blanks and a carriage return at the end of a value are
  // dropped. A line without an equals sign or with an unknown key is skipped without an error.
  const char *text =
      "listen = [fd00::1]:5000   # comment\r\n"
      "key=/etc/vpn/server.key\n"
      "tun=vpns1;trailing\n"
      "subnet=198.18.100.77/24\n"
      "subnet6=fd00:1:2:3::/64\n"
      "keepalive=10,30\n"
      "nat=eth0\n"
      "max_clients=12\n"
      "max_clients=13\n"
      "dns=198.18.2.53, FD00:0::53\n"
      "workers=4\n"
      "no equals sign here\n"
      "unknown=ignored\n";
  ServerConfig c;
  std::string err;
  ASSERT_EQ(server_conf_parse(text, &c, &err), 0) << err;
  EXPECT_EQ(c.listen_host, "fd00::1");
  EXPECT_EQ(c.listen_port, 5000);
  EXPECT_EQ(c.key_path, "/etc/vpn/server.key");
  EXPECT_EQ(c.tun, "vpns1");
  EXPECT_EQ(server_ipv4_text(c.subnet), "198.18.100.0");  // host bits dropped
  EXPECT_EQ(c.subnet_prefix, 24);
  ASSERT_TRUE(c.has_subnet6);
  EXPECT_EQ(server_ipv6_text(c.subnet6), "fd00:1:2:3::");
  EXPECT_EQ(c.keepalive_interval, 10u);
  EXPECT_EQ(c.keepalive_timeout, 30u);
  EXPECT_EQ(c.nat_if, "eth0");
  EXPECT_EQ(c.max_clients, 13u);  // the last one wins
  EXPECT_EQ(c.dns, (std::vector<std::string>{"198.18.2.53", "fd00::53"}));  // canonical forms
  EXPECT_EQ(c.workers, 4u);
}

TEST(ServerConf, DnsForms) {
  struct Case {
    const char *value;
    std::vector<std::string> dns;
  } cases[] = {
      {"", {}},
      {"198.18.2.53", {"198.18.2.53"}},
      {"198.18.2.53,198.18.2.54,2001:db8::1", {"198.18.2.53", "198.18.2.54", "2001:db8::1"}},
      {" 2001:DB8:0:0::53 ,\t198.18.2.53", {"2001:db8::53", "198.18.2.53"}},
  };
  // An empty value is valid and clears the list. Blanks around an entry are dropped, and IPv6
  // addresses are stored in their short lowercase form.
  for (const Case &k : cases) {
    ServerConfig c;
    c.dns = {"198.18.9.9"};  // a later setting replaces the earlier list
    std::string err;
    ASSERT_EQ(server_conf_set(&c, "dns", k.value, &err), 0) << k.value << ": " << err;
    EXPECT_EQ(c.dns, k.dns) << k.value;
  }
}

TEST(ServerConf, ListenForms) {
  struct Case {
    const char *value;
    const char *host;
    int port;
  } cases[] = {
      {"198.18.0.1:443", "198.18.0.1", 443},
      {"198.18.0.1", "198.18.0.1", 41678},
      {"198.18.0.1:0", "198.18.0.1", 41678},
      {"[::]:41679", "::", 41679},
      {"[::1]", "::1", 41678},
      {"::", "::", 41678},
  };
  // A missing port and port 0 both give the default 41678. An IPv6 address needs brackets to carry
  // a port, because a bare :: is taken whole as the address; the stored host has no brackets.
  for (const Case &k : cases) {
    ServerConfig c;
    std::string err;
    ASSERT_EQ(server_conf_set(&c, "listen", k.value, &err), 0) << k.value << ": " << err;
    EXPECT_EQ(c.listen_host, k.host) << k.value;
    EXPECT_EQ(c.listen_port, k.port) << k.value;
  }
}

TEST(ServerConf, InvalidValuesAreRefusedWithTheirName) {
  // These values skip the line rules of the config text, so a semicolon or a newline stays part of
  // the value and makes it invalid. The long tun name has 17 characters, where Linux allows 15.
  struct Case {
    const char *key;
    const char *value;
  } cases[] = {
      {"listen", ""},
      {"listen", "gateway:443"},
      {"listen", "198.18.0.1:70000"},
      {"listen", "198.18.0.1:"},
      {"listen", "[fd00::1]x"},
      {"listen", "198.18.0.1\nkey=x"},
      {"subnet", "198.18.100.0"},
      {"subnet", "198.18.100.0/15"},
      {"subnet", "198.18.100.0/31"},
      {"subnet", "198.18.100.0/24x"},
      {"subnet", "fd00::/24"},
      {"subnet", "/24"},
      {"subnet6", "fd00::/48"},
      {"subnet6", "198.18.0.0/64"},
      {"keepalive", "25"},
      {"keepalive", "0,75"},
      {"keepalive", "25,0"},
      {"keepalive", "25,1000001"},
      {"keepalive", "+5,75"},
      {"keepalive", "25,75,1"},
      {"tun", ""},
      {"tun", "a-very-long-name0"},
      {"tun", "tun;rm"},
      {"nat", "eth 0"},
      {"max_clients", "0"},
      {"max_clients", "65536"},
      {"max_clients", "-1"},
      {"workers", "0"},
      {"workers", "65"},
      {"workers", "2x"},
      {"key", ""},
      {"dns", "198.18.2.1,198.18.2.2,198.18.2.3,198.18.2.4"},
      {"dns", "198.18.2.1,,198.18.2.2"},
      {"dns", "198.18.2.1,"},
      {"dns", "resolver.example"},
      {"dns", "198.18.2.256"},
      {"dns", "198.18.2.1/32"},
      {"dns", "0.0.0.0"},
      {"dns", "::"},
      {"dns", "any"},
      {"dns", "[fd00::53]"},
  };
  for (const Case &k : cases) {
    ServerConfig c;
    std::string err;
    EXPECT_NE(server_conf_set(&c, k.key, k.value, &err), 0) << k.key << "=" << k.value;
    EXPECT_NE(err.find(k.key), std::string::npos) << err;
  }
}

TEST(ServerConf, FirstInvalidValueFailsTheText) {
  ServerConfig c;
  std::string err;
  // The first line is valid, so both the failure and the name in err must come from the second.
  EXPECT_NE(server_conf_parse("tun=ok0\nsubnet=nonsense\n", &c, &err), 0);
  EXPECT_NE(err.find("subnet"), std::string::npos);
}

class ServerArgs : public ::testing::Test {
 protected:
  int parse(std::vector<std::string> args) {
    // The program name goes in before any pointer is taken, since inserting later could move the
    // strings and leave argv dangling. The pointers lead into args, this function's own copy,
    // which lives until the parser has returned.
    args.insert(args.begin(), "vpn_server");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    return server_parse_args(static_cast<int>(argv.size()), argv.data(), &cfg, &err);
  }
  void TearDown() override {
    if (!conf_path.empty()) unlink(conf_path.c_str());
  }
  std::string write_conf(const char *text) {
    // mkstemp writes the real name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/server_conf_XXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    std::FILE *f = fdopen(fd, "w");
    std::fputs(text, f);
    // Flushes the text so the parser can read it, and closes fd too, which the stream took over.
    std::fclose(f);
    // TearDown removes only this one path, so a test should write at most one file.
    conf_path = tmpl;
    return conf_path;
  }
  ServerConfig cfg;
  std::string err;
  std::string conf_path;
};

TEST_F(ServerArgs, OptionsOverrideTheFileWhereverTheyStand) {
  std::string path = write_conf("key=/k\ntun=fromfile\nkeepalive=5,6\ndns=198.18.2.53\n");
  // --tun stands before --config and still wins, so the order of the arguments does not matter.
  // The DNS option replaces the list from the file instead of adding to it, while key and
  // keepalive, not given as options, keep the file's values.
  ASSERT_EQ(parse({"--tun", "fromargs", "--config", path, "--max-clients=3", "--dns", "fd00::53,198.18.2.54",
                   "--workers", "2"}),
            SERVER_ARGS_RUN)
      << err;
  EXPECT_EQ(cfg.dns, (std::vector<std::string>{"fd00::53", "198.18.2.54"}));
  EXPECT_EQ(cfg.tun, "fromargs");
  EXPECT_EQ(cfg.key_path, "/k");
  EXPECT_EQ(cfg.keepalive_interval, 5u);
  EXPECT_EQ(cfg.max_clients, 3u);
  EXPECT_EQ(cfg.workers, 2u);
}

TEST_F(ServerArgs, HelpAndErrors) {
  // Help and version are answered even when no key is given.
  EXPECT_EQ(parse({"--help"}), SERVER_ARGS_HELP);
  EXPECT_EQ(parse({"--key", "/k", "-h"}), SERVER_ARGS_HELP);
  EXPECT_EQ(parse({"--version"}), SERVER_ARGS_VERSION);
  EXPECT_EQ(parse({"--key", "/k", "--version"}), SERVER_ARGS_VERSION);
  EXPECT_NE(std::string(SERVER_USAGE).find("  --version "), std::string::npos);
  // Earlier calls passed a key and cfg is shared, yet this one must still report it missing:
  // nothing may carry over from call to call.
  EXPECT_EQ(parse({}), SERVER_ARGS_ERROR);
  EXPECT_NE(err.find("no static key"), std::string::npos);
  EXPECT_EQ(parse({"--key"}), SERVER_ARGS_ERROR);
  EXPECT_NE(err.find("needs a value"), std::string::npos);
  EXPECT_EQ(parse({"--key", "/k", "--bogus"}), SERVER_ARGS_ERROR);
  EXPECT_NE(err.find("--bogus"), std::string::npos);
  EXPECT_EQ(parse({"--key", "/k", "--subnet6"}), SERVER_ARGS_ERROR);
  EXPECT_EQ(parse({"--config", "/nonexistent/server.conf"}), SERVER_ARGS_ERROR);
  EXPECT_NE(err.find("/nonexistent/server.conf"), std::string::npos);
  // The file can be read, but its /8 subnet is refused, and the error must name the file.
  std::string path = write_conf("key=/k\nsubnet=10.0.0.0/8\n");
  EXPECT_EQ(parse({"--config", path}), SERVER_ARGS_ERROR);
  EXPECT_NE(err.find(path), std::string::npos);
}

}  // namespace
}  // namespace vpn
