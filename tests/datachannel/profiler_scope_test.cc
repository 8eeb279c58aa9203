/*
 * Runs data-channel operations a known number of times with the profiler on, then reads the
 * profiler's CSV and compares the call counts per scope name. The counters are global, so they are
 * reset before the run and again once the counts have been copied out.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "datachannel/datachannel.h"
#include "dc_test_util.h"
#include "profiler/profiler.h"

namespace vpn {
namespace {

using dctest::Bytes;

// Turns a row starting with "dc.init",1 into the entry dc.init = 1: the closing quote is at index
// 8, so the name is the 7 characters from index 1 and the count starts at 10. Rows without a
// quoted first field are skipped.
std::map<std::string, unsigned long> calls_by_scope() {
  char *buf = nullptr;
  std::size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  prof_write_csv(f);
  // buf and len are valid only after a flush or close of the stream, and the caller must free the
  // buffer.
  std::fclose(f);
  std::istringstream in(std::string(buf, len));
  std::free(buf);
  std::map<std::string, unsigned long> calls;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    const auto close = line.find("\",");
    if (line.size() < 2 || line[0] != '"' || close == std::string::npos) continue;
    calls[line.substr(1, close - 1)] = std::strtoul(line.c_str() + close + 2, nullptr, 10);
  }
  return calls;
}

TEST(DcProfilerScopes, OperationsRunInsideTheirNamedScopes) {
  // Counts are zeroed, not freed: call sites keep the ids they cached on their first
  // run, which a freed and rebuilt table would no longer know.
  ASSERT_EQ(prof_init(), 0);
  prof_reset();
  prof_set_enabled(1);
  Bytes c2s = dctest::key_of(1), s2c = dctest::key_of(2);
  std::uint8_t secret[32] = {}, context[16] = {}, a[32], b[32];
  ASSERT_EQ(dc_init(), 0);
  ASSERT_EQ(dc_generate_key(a), 0);
  ASSERT_EQ(dc_derive_session_keys(secret, context, a, b), 0);

  dc_endpoint ep{};
  ASSERT_EQ(dc_endpoint_init(&ep, c2s.data()), 0);
  dctest::SentPackets sent;
  Bytes two = dctest::pattern(2000), one = dctest::pattern(100);
  // 2000 bytes make two packets and 100 bytes one, so sent.packets[2] is a complete message that
  // the server below can open by itself under the same key.
  ASSERT_EQ(dc_send_message(c2s.data(), two.data(), two.size(), dctest::capture_packet, &sent), 0);
  ASSERT_EQ(dc_send_message(c2s.data(), one.data(), one.size(), dctest::capture_packet, &sent), 0);
  dctest::Delivered got;
  for (const Bytes &p : sent.packets)
    ASSERT_EQ(dc_endpoint_receive(&ep, p.data(), p.size(), 1, dctest::capture_message, &got), 0);
  dc_endpoint_free(&ep);

  dc_server srv{};
  ASSERT_EQ(dc_server_init(&srv), 0);
  ASSERT_EQ(dc_server_add_session(&srv, c2s.data(), s2c.data(), 1), 0);
  ASSERT_EQ(dc_server_receive(&srv, sent.packets[2].data(), sent.packets[2].size(), 1, nullptr,
                              nullptr),
            0);
  ASSERT_EQ(dc_server_send(&srv, 0, one.data(), one.size(), dctest::capture_packet, &sent), 0);
  ASSERT_EQ(dc_server_tick(&srv, 1), 0);
  dc_server_free(&srv);

  const auto calls = calls_by_scope();
  prof_set_enabled(0);
  prof_reset();
  // Nested calls count too: four packets are sealed (2 + 1, and 1 by the server) and four
  // received. Of those, two are fragments that are appended and assembled into one message, and
  // two are complete messages delivered directly.
  const std::pair<const char *, unsigned long> want[] = {
      {"dc.init", 1},
      {"dc.generate_key", 1},
      {"dc.derive_session_keys", 1},
      {"dc.derive_label", 2},
      {"dc.endpoint_init", 2},
      {"dc.send_message", 3},
      {"dc.encrypt_packet", 4},
      {"dc.endpoint_receive", 4},
      {"dc.crypto_aead_decrypt", 4},
      {"dc.process_payload_call", 4},
      {"dc.process_payload", 4},
      {"dc.rx_append", 2},
      {"dc.on_message_assembled", 1},
      {"dc.on_message_direct", 2},
      {"dc.server_init", 1},
      {"dc.server_add_session", 1},
      {"dc.server_receive", 1},
      {"dc.server_send", 1},
      {"dc.server_tick", 1},
  };
  for (const auto &[name, n] : want) {
    SCOPED_TRACE(name);
    auto it = calls.find(name);
    ASSERT_NE(it, calls.end());
    EXPECT_EQ(it->second, n);
  }
}

}  // namespace
}  // namespace vpn
