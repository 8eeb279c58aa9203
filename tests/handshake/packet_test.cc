#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "handshake/handshake.h"
#include "handshake/packet_internal.h"
#include "hs_test_util.h"

namespace vpn {
namespace {

constexpr const char *kEph = "eph_pub_c=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n";

struct Parsed {
  int rc;
  std::string report;
};

class HsPacket : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hs_init(), 0);
    for (int i = 0; i < 32; ++i) key_[i] = static_cast<std::uint8_t>(0x40 + i);
  }
  std::vector<std::uint8_t> build(const std::string &text, unsigned faults = 0) {
    std::vector<std::uint8_t> out(HS_PACKET_MAX);
    std::size_t len = 0;
    EXPECT_EQ(hs_packet_build(key_, text.c_str(), out.data(), out.size(), &len, faults), 0) << text;
    out.resize(len);
    return out;
  }
  Parsed parse(const std::vector<std::uint8_t> &p, const std::uint8_t *key = nullptr) {
    char rep[8192];
    std::size_t n = 0;
    int rc = hs_packet_parse(key != nullptr ? key : key_, p.data(), p.size(), rep, sizeof rep, &n);
    return {rc, std::string(rep, n)};
  }
  static std::string error(int code, const char *stage) {
    return "{\"status\":\"error\",\"error_code\":" + std::to_string(code) + ",\"error\":\"" + stage + "\"}";
  }
  // Start index and terminator of the record, from the packet's own salt.
  std::pair<std::uint8_t, std::uint8_t> position(const std::vector<std::uint8_t> &p) {
    std::uint8_t hk[32], pk[32], in[48], pos[16];
    EXPECT_TRUE(hs_derive_packet_keys(key_, hk, pk));
    std::memcpy(in, hk, 32);
    std::memcpy(in + 32, p.data(), 16);
    mix128(in, 48, pos);
    return {pos[0], pos[1]};
  }
  // Positions of the record in the hidden block.
  std::vector<std::size_t> record_positions(const std::vector<std::uint8_t> &p) {
    auto [s, t] = position(p);
    std::vector<std::size_t> out;
    std::size_t at = s % 64;
    for (int j = 0; j < 24; ++j) {
      out.push_back(at);
      at = (at + static_cast<std::uint8_t>(p[16 + at] ^ t)) % 64;
    }
    return out;
  }
  // Rewrites the record with the given lengths and a correct digest under a new salt.
  // The salts come from a counter, so the same packet always gets the same record.
  void rewrite_record(std::vector<std::uint8_t> &p, std::uint32_t body_len, std::uint32_t pad_len) {
    std::uint8_t hk[32], pk[32];
    ASSERT_TRUE(hs_derive_packet_keys(key_, hk, pk));
    for (std::uint32_t attempt = 0; attempt < 20000; ++attempt) {
      for (std::size_t k = 0; k < 16; ++k) p[k] = static_cast<std::uint8_t>((attempt >> (8 * (k % 4))) + k);
      std::vector<std::uint8_t> in(hk, hk + 32);
      in.insert(in.end(), p.begin(), p.begin() + 16);
      std::uint8_t pos[16];
      mix128(in.data(), in.size(), pos);
      in.insert(in.end(), p.begin() + 80, p.end());
      for (std::uint32_t v : {body_len, pad_len})
        for (int k = 0; k < 4; ++k) in.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
      std::uint8_t rec[24];
      mix128(in.data(), in.size(), rec);
      for (int k = 0; k < 4; ++k) {
        rec[16 + k] = static_cast<std::uint8_t>(body_len >> (8 * k));
        rec[20 + k] = static_cast<std::uint8_t>(pad_len >> (8 * k));
      }
      if (hidden_embed(p.data() + 16, rec, 24, pos[0], pos[1])) return;
    }
    FAIL() << "no salt admitted the record";
  }
  // A valid packet made only of fixed bytes (nonce, filler, padding and salt), so that
  // what another key reads in it is the same on every run.
  std::vector<std::uint8_t> fixed_packet(bool long_form, std::uint32_t pad_len) {
    HandshakeMessage m;
    if (long_form) {
      m.has_eph_pub_c = true;
      for (int i = 0; i < 32; ++i) m.eph_pub_c[i] = static_cast<std::uint8_t>(i + 1);
    }
    const std::size_t plain_len = long_form ? HS_PLAIN_LONG : HS_PLAIN_SHORT;
    const std::size_t body_len = plain_len + 40;
    std::vector<std::uint8_t> p(80 + body_len + pad_len);
    unsigned char seed[randombytes_SEEDBYTES] = {};
    seed[0] = static_cast<unsigned char>(long_form);
    seed[1] = static_cast<unsigned char>(pad_len);
    randombytes_buf_deterministic(p.data(), p.size(), seed);
    std::uint8_t plain[HS_PLAIN_LONG], hk[32], pk[32];
    hs_packet::pack_plaintext(m, plain, plain_len);
    EXPECT_TRUE(hs_derive_packet_keys(key_, hk, pk));
    unsigned long long clen = 0;
    EXPECT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt(p.data() + 104, &clen, plain, plain_len, nullptr, 0,
                                                         nullptr, p.data() + 80, pk),
              0);
    rewrite_record(p, static_cast<std::uint32_t>(body_len), pad_len);
    return p;
  }
  std::uint8_t key_[32];
};

TEST_F(HsPacket, RoundTripShortAndLong) {
  struct {
    std::string text;
    std::size_t len;
    bool eph;
  } cases[] = {
      {"pad_len=0\n", 276, false},
      // Around the padding's last bytes, which the builder redraws per attempt.
      {"pad_len=1\n", 276 + 1, false},
      {"pad_len=3\n", 276 + 3, false},
      {"pad_len=4\n", 276 + 4, false},
      {"pad_len=5\n", 276 + 5, false},
      {"pad_len=1023\n", 276 + 1023, false},
      {std::string("pad_len=0\n") + kEph, 340, true},
      {std::string("pad_len=1023\n") + kEph, 340 + 1023, true},
  };
  for (auto &c : cases) {
    for (int round = 0; round < 20; ++round) {
      auto p = build(c.text + "protocol_minor=7\nsession_id=alice\nmessage_type=response\n");
      ASSERT_EQ(p.size(), c.len);
      Parsed r = parse(p);
      ASSERT_EQ(r.rc, 0) << r.report;
      EXPECT_NE(r.report.find("\"protocol\":\"1.7\""), std::string::npos) << r.report;
      EXPECT_NE(r.report.find("\"pad_len\":" + std::to_string(c.len - (c.eph ? 340 : 276)) + ","), std::string::npos);
      EXPECT_NE(r.report.find("\"session_id\":\"9e8828cec80af64fcc23c59a1cbf16dc\""), std::string::npos) << r.report;
      EXPECT_NE(r.report.find("\"message_name\":\"response\""), std::string::npos);
      EXPECT_EQ(r.report.find("\"eph_pub_c\":\"\""), c.eph ? std::string::npos : r.report.find("\"eph_pub_c\""));
      if (c.eph) {
        EXPECT_NE(r.report.find("\"eph_pub_c\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\",\"eph_pub_s\":\"\"}"),
                  std::string::npos)
            << r.report;
      }
    }
  }
}

TEST_F(HsPacket, EveryBuildDrawsAfresh) {
  auto a = build("dns=198.18.0.53\n");
  auto b = build("dns=198.18.0.53\n");
  ASSERT_GE(a.size(), 276u);
  EXPECT_NE(std::memcmp(a.data(), b.data(), 16), 0);        // salt
  EXPECT_NE(std::memcmp(a.data() + 80, b.data() + 80, 24), 0);  // nonce
  Parsed ra = parse(a), rb = parse(b);
  ASSERT_EQ(ra.rc, 0);
  ASSERT_EQ(rb.rc, 0);
  auto sid = [](const std::string &r) { return r.substr(r.find("\"session_id\""), 47); };
  EXPECT_NE(sid(ra.report), sid(rb.report));
  EXPECT_NE(ra.report.find("\"dns\":[\"198.18.0.53\"]"), std::string::npos);
}

TEST_F(HsPacket, FaultsLandOnTheirStage) {
  struct {
    unsigned fault;
    int code;
    const char *stage;
  } cases[] = {
      {HS_FAULT_RANDOM_BODY, 8, "decrypt"}, {HS_FAULT_BAD_DIGEST, 7, "hash"}, {HS_FAULT_BAD_TAG, 8, "decrypt"},
      {HS_FAULT_BAD_MAJOR, 9, "config"},    {HS_FAULT_BAD_DNS, 9, "config"},
  };
  for (auto &c : cases) {
    for (const char *text : {"", kEph}) {
      Parsed r = parse(build(text, c.fault));
      EXPECT_EQ(r.rc, c.code) << c.fault;
      EXPECT_EQ(r.report, error(c.code, c.stage)) << c.fault;
    }
  }
  // Without the record the walk from the packet's position nearly always fails
  // ("hidden"); when it happens to succeed on the random bytes, a later check refuses.
  for (int i = 0; i < 20; ++i) {
    auto p = build("", HS_FAULT_NO_RECORD);
    auto [s, t] = position(p);
    std::uint8_t walked[24];
    bool walk = hidden_extract(p.data() + 16, s, t, 24, walked);
    Parsed r = parse(p);
    EXPECT_NE(r.rc, 0) << r.report;
    EXPECT_EQ(r.report == error(6, "hidden"), !walk) << r.report;
  }
}

TEST_F(HsPacket, LengthBounds) {
  std::vector<std::uint8_t> p(275, 0x11);
  EXPECT_EQ(parse(p).report, error(5, "short_packet"));
  p.assign(1365, 0x11);
  EXPECT_EQ(parse(p).report, error(5, "short_packet"));

  // The longest packet a parser takes: long form with 1024 bytes of padding.
  HandshakeMessage m;
  m.has_eph_pub_s = true;
  m.eph_pub_s[0] = 9;
  std::vector<std::uint8_t> big(1364);
  std::size_t len = 0;
  ASSERT_EQ(hs_packet::seal_message(key_, m, 1024, big.data(), big.size(), &len, 0), 0);
  ASSERT_EQ(len, 1364u);
  Parsed r = parse(big);
  ASSERT_EQ(r.rc, 0) << r.report;
  EXPECT_NE(r.report.find("\"pad_len\":1024,"), std::string::npos);
  EXPECT_NE(r.report.find("\"eph_pub_c\":\"\",\"eph_pub_s\":\"CQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\""),
            std::string::npos)
      << r.report;
}

TEST_F(HsPacket, RecordLengthChecks) {
  auto p = build("pad_len=40\n");
  auto q = p;
  q.push_back(0);  // one byte more than the record says
  EXPECT_EQ(parse(q).report, error(5, "total_len"));
  q = p;
  rewrite_record(q, 200, 40);
  EXPECT_EQ(parse(q).report, error(5, "payload_len"));
  q = p;
  rewrite_record(q, 196, 1025);
  EXPECT_EQ(parse(q).report, error(5, "pad_len"));
  q = p;
  rewrite_record(q, 196, 40);  // a correct record under a new salt
  EXPECT_EQ(parse(q).rc, 0);
}

TEST_F(HsPacket, Tampering) {
  auto p = build("pad_len=50\n");
  ASSERT_EQ(parse(p).rc, 0);
  for (std::size_t at : {std::size_t{80}, std::size_t{150}, std::size_t{275}, std::size_t{276}, std::size_t{325}}) {
    auto q = p;
    q[at] ^= 0x01;
    EXPECT_EQ(parse(q).report, error(7, "hash")) << at;
  }
  // A changed salt moves the record; any later stage may catch it, but never success.
  for (std::size_t at = 0; at < 16; ++at) {
    auto q = p;
    q[at] ^= 0x80;
    EXPECT_NE(parse(q).rc, 0) << at;
  }
  // Filler bytes off the walk carry nothing.
  auto used = record_positions(p);
  int filler = 0;
  for (std::size_t pos = 0; pos < 64; ++pos) {
    if (std::find(used.begin(), used.end(), pos) != used.end()) continue;
    auto q = p;
    q[16 + pos] ^= 0xff;
    EXPECT_EQ(parse(q).rc, 0) << pos;
    ++filler;
  }
  EXPECT_EQ(filler, 40);
  auto q = p;
  q[16 + used[3]] ^= 0x04;
  EXPECT_NE(parse(q).rc, 0);
}

// Under another static key the record sits somewhere else: the walk from the other
// position fails ("hidden"), or reads filler whose lengths make no sense ("payload_len",
// in principle "pad_len" or "total_len"), or joins the real walk and reads the real
// record, whose digest the other key cannot reproduce ("hash"). Nothing later is
// reachable without breaking the digest, so the body is never opened.
TEST_F(HsPacket, OtherStaticKey) {
  const std::string reachable[] = {error(6, "hidden"), error(5, "payload_len"), error(5, "pad_len"),
                                   error(5, "total_len"), error(7, "hash")};
  std::map<std::string, int> seen;
  for (bool long_form : {false, true}) {
    for (std::uint32_t pad_len : {0u, 300u}) {
      auto p = fixed_packet(long_form, pad_len);
      ASSERT_EQ(parse(p).rc, 0);
      for (std::uint32_t k = 1; k <= 1500; ++k) {
        std::uint8_t other[32];
        std::memcpy(other, key_, 32);
        for (int b = 0; b < 4; ++b) other[b] ^= static_cast<std::uint8_t>(k >> (8 * b));
        Parsed r = parse(p, other);
        EXPECT_NE(std::find(std::begin(reachable), std::end(reachable), r.report), std::end(reachable))
            << "key " << k << ": " << r.report;
        ++seen[r.report];
      }
    }
  }
  // The fixed packets and keys cover the common refusal and both rare ones.
  EXPECT_GT(seen[error(6, "hidden")], 0);
  EXPECT_GT(seen[error(5, "payload_len")], 0);
  EXPECT_GT(seen[error(7, "hash")], 0);
}

TEST_F(HsPacket, MessageFieldChecks) {
  Parsed r = parse(build("protocol_major=2\n"));
  EXPECT_EQ(r.report, error(9, "config"));
  // Bytes the parser does not check travel as they are.
  r = parse(build("protocol_minor=7\nprogram_major=9\nkeepalive_interval=0\n"));
  ASSERT_EQ(r.rc, 0);
  EXPECT_NE(r.report.find("\"protocol_minor\":7,\"program\":\"9.1\""), std::string::npos) << r.report;
  EXPECT_NE(r.report.find("\"keepalive_interval\":0,"), std::string::npos);

  // Sealed records with one field at or past its bound: the counts and the type are
  // checked after opening, the other bits of ip_version are not.
  const struct {
    const char *name;
    void (*set)(HandshakeMessage &);
    const char *expect;  // the error report, or a piece of the success report
  } cases[] = {
      {"message_type 0", [](HandshakeMessage &m) { m.message_type = 0; }, "config"},
      {"message_type 4", [](HandshakeMessage &m) { m.message_type = 4; }, "config"},
      {"dns4_count 4", [](HandshakeMessage &m) { m.dns4_count = 4; }, "config"},
      {"dns6_count 4", [](HandshakeMessage &m) { m.dns6_count = 4; }, "config"},
      {"dns4_count 3", [](HandshakeMessage &m) { m.dns4_count = 3; }, "\"dns\":[\"0.0.0.0\",\"0.0.0.0\",\"0.0.0.0\"],"},
      {"dns6_count 3", [](HandshakeMessage &m) { m.dns6_count = 3; }, "\"dns\":[\"::\",\"::\",\"::\"],"},
      {"ip_version 0xfc", [](HandshakeMessage &m) { m.ip_version = 0xfc; }, "\"ip_version\":1,"},  // low bits 0: IPv4
  };
  for (const auto &c : cases) {
    HandshakeMessage m;
    c.set(m);
    std::vector<std::uint8_t> p(HS_PACKET_MAX);
    std::size_t len = 0;
    ASSERT_EQ(hs_packet::seal_message(key_, m, 0, p.data(), p.size(), &len, 0), 0) << c.name;
    p.resize(len);
    r = parse(p);
    if (std::string(c.expect) == "config") {
      EXPECT_EQ(r.report, error(9, "config")) << c.name;
    } else {
      EXPECT_EQ(r.rc, 0) << c.name << ": " << r.report;
      EXPECT_NE(r.report.find(c.expect), std::string::npos) << c.name << ": " << r.report;
    }
  }
}

TEST_F(HsPacket, ReportBufferTooSmall) {
  auto p = build("");
  char rep[100];
  std::size_t n = 777;
  EXPECT_EQ(hs_packet_parse(key_, p.data(), p.size(), rep, sizeof rep, &n), 10);
  EXPECT_EQ(n, 777u);
  // Error reports fit small buffers.
  char small[64];
  std::vector<std::uint8_t> junk(300, 0);
  int rc = hs_packet_parse(key_, junk.data(), junk.size(), small, sizeof small, &n);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(std::string(small, n).rfind("{\"status\":\"error\"", 0), 0u);
}

TEST_F(HsPacket, ArgumentChecks) {
  std::vector<std::uint8_t> out(HS_PACKET_MAX);
  std::size_t len = 0;
  EXPECT_EQ(hs_packet_build(nullptr, "", out.data(), out.size(), &len, 0), 4);
  EXPECT_EQ(hs_packet_build(key_, nullptr, out.data(), out.size(), &len, 0), 4);
  EXPECT_EQ(hs_packet_build(key_, "", nullptr, out.size(), &len, 0), 4);
  EXPECT_EQ(hs_packet_build(key_, "", out.data(), out.size(), nullptr, 0), 4);
  EXPECT_EQ(hs_packet_build(key_, "message_type=9", out.data(), out.size(), &len, 0), 4);
  EXPECT_EQ(hs_packet_build(key_, "pad_len=10", out.data(), 285, &len, 0), 5);
  EXPECT_EQ(hs_packet_build(key_, "pad_len=10", out.data(), 286, &len, 0), 0);
  EXPECT_EQ(len, 286u);
  EXPECT_EQ(hs_packet_build(key_, kEph, out.data(), 339, &len, 0), 5);

  char rep[64];
  std::size_t n = 0;
  EXPECT_EQ(hs_packet_parse(nullptr, out.data(), 286, rep, sizeof rep, &n), 4);
  EXPECT_EQ(hs_packet_parse(key_, nullptr, 286, rep, sizeof rep, &n), 4);
  EXPECT_EQ(hs_packet_parse(key_, out.data(), 286, nullptr, sizeof rep, &n), 4);
  EXPECT_EQ(hs_packet_parse(key_, out.data(), 286, rep, 0, &n), 4);
}

TEST(HsPacketKeys, RecordedVectors) {
  std::uint8_t key[32], hk[32], pk[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(hs_derive_packet_keys(key, hk, pk));
  using hs_test::hex;
  EXPECT_EQ(hex(hk, 32), "251a377fb416cde2aeafd2ab130dc423d6a8490a361108cc6d60f3bcc7974d93");
  EXPECT_EQ(hex(pk, 32), "27f5ba76594daf0707b7a2ee29cb3ae0c24700d8ea658d9f4936aac192af8b0e");
  // Record position for a fixed salt: start = byte 0 mod 64, terminator = byte 1.
  std::uint8_t in[48], pos[16];
  std::memcpy(in, hk, 32);
  for (int i = 0; i < 16; ++i) in[32 + i] = static_cast<std::uint8_t>(0x40 + i);
  mix128(in, 48, pos);
  EXPECT_EQ(hex(pos, 16), "1e798d7adea125aada43c52dbbc54920");
  EXPECT_FALSE(hs_derive_packet_keys(nullptr, hk, pk));
}

}  // namespace
}  // namespace vpn
