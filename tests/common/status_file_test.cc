// The status file: its JSON line, read back strictly, and the file checks of the reader.
#include "common/status_file.h"
#include "common/run_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace vpn {
namespace {

// Must stay in step with SAMPLE_JSON, which spells the same record as text; fields left unset
// appear there as an empty string or 0. tx_bytes is 2^64 - 1, so a reader going through a signed
// or floating type would not return it intact.
ClientStatus sample() {
  ClientStatus s;
  s.pid = 4242;
  std::snprintf(s.tun, sizeof s.tun, "stT");
  std::snprintf(s.server, sizeof s.server, "198.18.0.1");
  s.port = 41678;
  std::snprintf(s.assigned_ip, sizeof s.assigned_ip, "198.18.100.2");
  s.connected = true;
  s.connected_since = 1766580000;
  s.reconnects = 2;
  s.last_handshake = 1766580001;
  s.tx_packets = 10;
  s.tx_bytes = 18446744073709551615u;
  s.rx_packets = 20;
  s.rx_bytes = 2000;
  std::snprintf(s.mode, sizeof s.mode, "blacklist");
  s.zones = 3;
  s.bypass_ips = 1;
  return s;
}

// Members stand in the writer's order, and the text ends with the braces of lists and of the
// record, then a newline. The edits in the tests below find their places by this exact spelling.
const std::string SAMPLE_JSON =
    "{\"pid\":4242,\"tun\":\"stT\",\"server\":\"198.18.0.1\",\"port\":41678,\"assigned_ip\":\"198.18.100.2\","
    "\"assigned_ip6\":\"\",\"connected\":true,\"connected_since\":1766580000,\"reconnects\":2,"
    "\"last_handshake\":1766580001,\"tx_packets\":10,\"tx_bytes\":18446744073709551615,\"rx_packets\":20,"
    "\"rx_bytes\":2000,\"mode\":\"blacklist\",\"lists\":{\"zones\":3,\"bypass_domains\":0,\"bypass_ips\":1,"
    "\"vpn_domains\":0,\"vpn_ips\":0}}\n";

int parse(const std::string &text, ClientStatus *out, std::string *why) {
  return status_parse(text.data(), text.size(), out, why);
}

TEST(StatusFile, OneJsonLineReadBackAsWritten) {
  EXPECT_EQ(status_to_json(sample()), SAMPLE_JSON);
  ClientStatus back;
  std::string why;
  ASSERT_EQ(parse(SAMPLE_JSON, &back, &why), 0) << why;
  EXPECT_TRUE(back == sample());
  // Members in another order, blanks between tokens, escapes of printable characters.
  std::string shuffled = SAMPLE_JSON;
  // Cuts the first member with its comma, right behind the opening brace, so that pid can return
  // at the end.
  shuffled.replace(1, std::string("\"pid\":4242,").size(), "");
  // Two bytes before the end stands the outer closing brace, so pid lands behind the lists object
  // but still inside the record.
  shuffled.insert(shuffled.size() - 2, " , \"pid\" : 4242 ");
  const std::size_t tun = shuffled.find("\"stT\"");
  shuffled.replace(tun, 5, "\"s\\u0074T\"");
  ASSERT_EQ(parse(shuffled, &back, &why), 0) << why << "\n" << shuffled;
  EXPECT_TRUE(back == sample());
}

TEST(StatusFile, TextFieldsLeaveAsPrintableAscii) {
  ClientStatus s = sample();
  std::snprintf(s.server, sizeof s.server, "a\"b\\c\x1b[2J\xc3\xa9");
  const std::string json = status_to_json(s);
  EXPECT_NE(json.find("\"server\":\"a\\\"b\\\\c\\u001b[2J\\u00c3\\u00a9\""), std::string::npos) << json;
  ClientStatus back;
  std::string why;
  // The reader takes only printable ASCII back: this record is refused, never shown.
  EXPECT_EQ(parse(json, &back, &why), -1);
}

// Several cases sit just past a limit: 18446744073709551616 is 2^64, 9223372036854775808 is 2^63,
// 65536 is one above the largest port, and the long TUN name has 16 characters where Linux allows
// 15. Putting a second port in place of reconnects keeps the number of members unchanged, so a
// reader that merely counted them would miss it.
TEST(StatusFile, DamagedOrUnexpectedTextIsRefused) {
  struct Case {
    const char *what;
    std::string from, to;  // the first `from` in SAMPLE_JSON becomes `to`
  } cases[] = {
      {"cut short", "\"vpn_ips\":0}}\n", "\"vpn_ips\":0}"},
      {"empty", SAMPLE_JSON, ""},
      {"bytes after the object", "}}\n", "}}x"},
      {"a member twice", "\"port\":41678", "\"port\":41678,\"port\":1"},
      {"a member twice in place of another", "\"reconnects\":2", "\"port\":1"},
      {"lists twice", "\"lists\":{", "\"lists\":{},\"lists\":{"},
      {"a member missing", "\"reconnects\":2,", ""},
      {"a list count missing", "\"vpn_ips\":0", "\"x\":0"},
      {"an unknown member", "\"pid\":4242", "\"pid\":4242,\"evil\":1"},
      {"a negative number", "\"reconnects\":2", "\"reconnects\":-2"},
      {"a leading zero", "\"reconnects\":2", "\"reconnects\":02"},
      {"a fraction", "\"reconnects\":2", "\"reconnects\":2.5"},
      {"a number too large", "18446744073709551615", "18446744073709551616"},
      {"a pid of 0", "\"pid\":4242", "\"pid\":0"},
      {"a pid beyond int64", "\"pid\":4242", "\"pid\":9223372036854775808"},
      {"a port beyond 16 bits", "\"port\":41678", "\"port\":65536"},
      {"a string for a number", "\"port\":41678", "\"port\":\"41678\""},
      {"a number for a string", "\"tun\":\"stT\"", "\"tun\":7"},
      {"an empty TUN name", "\"tun\":\"stT\"", "\"tun\":\"\""},
      {"a TUN name too long", "\"tun\":\"stT\"", "\"tun\":\"0123456789abcdef\""},
      {"a raw control byte", "198.18.0.1", "198.18\n0.1"},
      {"an escaped control byte", "198.18.0.1", "198.18\\u000a0.1"},
      {"a non-ASCII byte", "198.18.0.1", "198.18.0.1\xc3\xa9"},
      {"an escape it never writes", "198.18.0.1", "198.18.0.1\\n"},
      {"a bad \\u escape", "198.18.0.1", "198.18.0.1\\u00g1"},
      {"an unknown mode", "\"blacklist\"", "\"greylist\""},
      {"a bool spelled otherwise", "true", "True"},
      {"not an object", SAMPLE_JSON, "[1]"},
      {"a string without its end", "\"mode\":\"blacklist\"", "\"mode\":\"blacklist"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = SAMPLE_JSON;
    const std::size_t at = text.find(c.from);
    // If SAMPLE_JSON changes and a pattern no longer occurs, the case stops here instead of
    // testing nothing.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, c.from.size(), c.to);
    ClientStatus out = sample();
    // A marker unlike the 4242 in the text: it survives only if the parser leaves the caller's
    // record alone until the whole text has passed.
    out.pid = 1;
    std::string why;
    EXPECT_EQ(parse(text, &out, &why), -1) << text;
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(out.pid, 1) << "a refused text changed the record";
  }
}

// Gives each test a fresh directory, so a file, link or FIFO planted by one can't be seen by
// another.
class StatusFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/st_status_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/zq58_stT.status";
  }
  void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }
  // The chmod is needed because the umask limits the mode of a new file and an existing file keeps
  // its old one. The stream is a temporary, closed at the end of its statement, so the text is on
  // file before the mode is set.
  void plant(const std::string &text, mode_t mode) {
    std::ofstream(path_, std::ios::binary) << text;
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
  }
  std::string dir_, path_;
};

TEST_F(StatusFileOnDisk, WrittenWholeWithMode0644WhateverTheUmask) {
  // Under this umask a file created with 0644 would end up as 0600, so the writer has to set the
  // mode explicitly.
  const mode_t old = ::umask(077);
  ASSERT_EQ(status_write(path_.c_str(), sample()), 0);
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ClientStatus back;
  std::string why;
  unsigned uid = 99999;
  EXPECT_EQ(status_read(path_.c_str(), &back, &why, &uid), 1) << why;
  EXPECT_TRUE(back == sample());
  EXPECT_EQ(uid, ::getuid());
  // A link planted at the name is replaced, not written through.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  const std::string target = dir_ + "/target";
  std::ofstream(target) << "keep";
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  ASSERT_EQ(status_write(path_.c_str(), sample()), 0);
  std::ifstream t(target);
  std::string kept((std::istreambuf_iterator<char>(t)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "keep");
}

// status_read returns 1 for a record, 0 when there is no file and -1 for a refusal, with the
// reason in why. The mode and link cases use a good record, so the text itself can't cause the
// refusal.
TEST_F(StatusFileOnDisk, TheReaderTrustsOnlyAPlainFileOfItsOwner) {
  ClientStatus out;
  std::string why;
  EXPECT_EQ(status_read(path_.c_str(), &out, &why, nullptr), 0) << "no file";

  plant(SAMPLE_JSON, 0664);
  EXPECT_EQ(status_read(path_.c_str(), &out, &why, nullptr), -1);
  EXPECT_EQ(why, "writable by others than its owner");

  plant(std::string(STATUS_FILE_MAX + 1, ' '), 0644);
  EXPECT_EQ(status_read(path_.c_str(), &out, &why, nullptr), -1);
  EXPECT_EQ(why, "too large");
  // Blanks after the record are accepted, so padding brings the file to exactly STATUS_FILE_MAX
  // and shows that the limit is inclusive.
  plant(SAMPLE_JSON + std::string(STATUS_FILE_MAX - SAMPLE_JSON.size(), ' '), 0644);
  EXPECT_EQ(status_read(path_.c_str(), &out, &why, nullptr), 1) << "exactly the limit: " << why;

  ASSERT_EQ(::unlink(path_.c_str()), 0);
  const std::string real = dir_ + "/real";
  std::ofstream(real) << SAMPLE_JSON;
  ASSERT_EQ(::symlink(real.c_str(), path_.c_str()), 0);
  EXPECT_EQ(status_read(path_.c_str(), &out, &why, nullptr), -1);
  EXPECT_EQ(why, "a symbolic link");

  // A blocking read-only open of a FIFO waits for a writer, so the reader must find out the file
  // type without such an open.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_EQ(::mkfifo(path_.c_str(), 0644), 0);  // with no writer: must not hang
  EXPECT_EQ(status_read(path_.c_str(), &out, &why, nullptr), -1);
  EXPECT_EQ(why, "not a regular file");
}

TEST(StatusFilePath, BesideTheLock) {
  char out[STATUS_PATH_MAX];
  ASSERT_EQ(run_file_path_in("/run", "tun0", "status", out, sizeof out), 0);
  EXPECT_STREQ(out, "/run/zq58_tun0.status");
  ASSERT_EQ(run_file_path_in("/tmp", "tun0", "lock", out, sizeof out), 0);
  EXPECT_STREQ(out, "/tmp/zq58_tun0.lock");
  // The path has 19 characters and needs a twentieth byte for the terminator, so 19 is refused,
  // not cut short.
  EXPECT_EQ(run_file_path_in("/tmp", "tun0", "lock", out, 19), -1);
  ASSERT_EQ(run_file_path("tun0", "status", out, sizeof out), 0);
  // The directory depends on who runs the test: /run if it is writable, otherwise /tmp. Asking the
  // same question here lets the test pass for root and for ordinary users.
  EXPECT_STREQ(out, ::access("/run", W_OK) == 0 ? "/run/zq58_tun0.status" : "/tmp/zq58_tun0.status");
}

}  // namespace
}  // namespace vpn
