// The handshake packet: salt, hidden block with the record, XChaCha20-Poly1305 body and
// random padding, with no structure in the clear.
#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "handshake/handshake.h"
#include "handshake/mix128.h"
#include "handshake/packet_internal.h"

namespace vpn {
namespace hs_packet {
namespace {

constexpr std::size_t kOffHidden = HS_SALT_LEN;                 // 16
constexpr std::size_t kOffNonce = kOffHidden + HS_HIDDEN_LEN;   // 80
constexpr std::size_t kOffCipher = kOffNonce + HS_NONCE_LEN;    // 104
constexpr std::size_t kTagLen = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// The offsets and sizes in this code assume these values; a change in the library or the header
// stops the build here instead of shifting fields in the packet.
static_assert(kTagLen == 16 && crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == HS_NONCE_LEN);
static_assert(HS_BODY_SHORT == HS_NONCE_LEN + HS_PLAIN_SHORT + kTagLen);
static_assert(HS_BODY_LONG == HS_NONCE_LEN + HS_PLAIN_LONG + kTagLen);

// Salts are drawn in batches: one random call per batch instead of per attempt.
constexpr std::size_t kSaltBatch = 32;
// The last bytes of the padding redrawn per attempt, and the attempts made with one salt
// (a salt whose terminator is one of the record's length bytes never admits the record).
constexpr std::size_t kPadTail = 4;
constexpr int kTailTries = 64;

// Counts placement tries across the packets built on this thread; seal_message adds to it and does
// not reset it.
thread_local std::uint64_t t_embed_attempts = 0;

void put_le32(std::uint8_t *p, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(v >> (8 * k));
}
std::uint32_t get_le32(const std::uint8_t *p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
void put_le64(std::uint8_t *p, std::uint64_t v) {
  for (int k = 0; k < 8; ++k) p[k] = static_cast<std::uint8_t>(v >> (8 * k));
}
std::uint64_t get_le64(const std::uint8_t *p) {
  std::uint64_t v = 0;
  // Starts from the highest byte, so p[0] ends up lowest, matching put_le64.
  for (int k = 7; k >= 0; --k) v = (v << 8) | p[k];
  return v;
}

// Record position: p = mix128(hidden key || salt); start p[0] (mod 64), terminator p[1].
void record_position(const std::uint8_t *hidden_key, const std::uint8_t *salt, std::uint8_t *s,
                     std::uint8_t *t) {
  std::uint8_t in[HS_KEY_LEN + HS_SALT_LEN];
  std::memcpy(in, hidden_key, HS_KEY_LEN);
  std::memcpy(in + HS_KEY_LEN, salt, HS_SALT_LEN);
  std::uint8_t p[16];
  mix128(in, sizeof in, p);
  // The buffer held a copy of the hidden key.
  sodium_memzero(in, sizeof in);
  *s = p[0];
  *t = p[1];
}

// digest = mix128(hidden key || salt || body || padding || body_len LE32 || pad_len LE32)
void record_digest(const std::uint8_t *hidden_key, const std::uint8_t *salt, const std::uint8_t *body,
                   std::size_t body_len, const std::uint8_t *pad, std::size_t pad_len, std::uint8_t out[16]) {
  std::uint8_t lens[8];
  put_le32(lens, static_cast<std::uint32_t>(body_len));
  put_le32(lens + 4, static_cast<std::uint32_t>(pad_len));
  hs_mix::Mix128 m;
  // The announced total must equal the sum of the five pieces below. seal_message absorbs the same
  // pieces in the same order, split around the padding's tail, so a change here must be made there
  // too or the reader will answer 7.
  hs_mix::mix128_init(&m, HS_KEY_LEN + HS_SALT_LEN + body_len + pad_len + sizeof lens);
  hs_mix::mix128_update(&m, hidden_key, HS_KEY_LEN);
  hs_mix::mix128_update(&m, salt, HS_SALT_LEN);
  hs_mix::mix128_update(&m, body, body_len);
  hs_mix::mix128_update(&m, pad, pad_len);
  hs_mix::mix128_update(&m, lens, sizeof lens);
  hs_mix::mix128_final(&m, out);
}

// Both packet keys, wiped when they go out of scope.
struct PacketKeys {
  // This key sets the record's position and the digest; the other one encrypts the body.
  SecretArray<HS_KEY_LEN> hidden;
  SecretArray<HS_KEY_LEN> payload;
};

}  // namespace

// Lays the message out at fixed offsets, multi-byte numbers in little-endian. unpack_plaintext
// reads the same offsets, so the two must change together.
void pack_plaintext(const HandshakeMessage &m, std::uint8_t *p, std::size_t plain_len) {
  // Bytes that no field covers, such as 141 to 155, go out as zeros. An ephemeral key that is not
  // set also stays zero, which is how the reader tells it is missing.
  std::memset(p, 0, plain_len);
  p[0] = m.protocol_major;
  p[1] = m.protocol_minor;
  p[2] = m.program_major;
  p[3] = m.program_minor;
  p[4] = m.message_type;
  p[5] = m.flags;
  p[6] = m.dns4_count;
  p[7] = m.ip_version;
  std::memcpy(p + 8, m.desired_ip4, 4);
  std::memcpy(p + 12, m.assigned_ip4, 4);
  std::memcpy(p + 16, m.dns4, 12);
  put_le32(p + 28, m.keepalive_interval);
  put_le32(p + 32, m.keepalive_timeout);
  std::memcpy(p + 36, m.session_id, 16);
  put_le64(p + 52, m.sequence);
  std::memcpy(p + 60, m.desired_ip6, 16);
  std::memcpy(p + 76, m.assigned_ip6, 16);
  std::memcpy(p + 92, m.dns6, 48);
  p[140] = m.dns6_count;
  if (plain_len == HS_PLAIN_LONG) {
    if (m.has_eph_pub_c) std::memcpy(p + 156, m.eph_pub_c, 32);
    if (m.has_eph_pub_s) std::memcpy(p + 188, m.eph_pub_s, 32);
  }
}

void unpack_plaintext(const std::uint8_t *p, std::size_t plain_len, HandshakeMessage *m) {
  *m = HandshakeMessage{};
  // Id and padding length are settled in a received message, so the defaults must not mark them as
  // still to be drawn.
  m->session_id_random = false;
  m->pad_len_random = false;
  m->protocol_major = p[0];
  m->protocol_minor = p[1];
  m->program_major = p[2];
  m->program_minor = p[3];
  // The type and the two DNS counts are taken over unchecked; hs_packet_parse tests their ranges
  // before the message is reported.
  m->message_type = p[4];
  m->flags = p[5];
  m->dns4_count = p[6];
  m->ip_version = p[7];
  std::memcpy(m->desired_ip4, p + 8, 4);
  std::memcpy(m->assigned_ip4, p + 12, 4);
  std::memcpy(m->dns4, p + 16, 12);
  m->keepalive_interval = get_le32(p + 28);
  m->keepalive_timeout = get_le32(p + 32);
  std::memcpy(m->session_id, p + 36, 16);
  m->sequence = get_le64(p + 52);
  std::memcpy(m->desired_ip6, p + 60, 16);
  std::memcpy(m->assigned_ip6, p + 76, 16);
  std::memcpy(m->dns6, p + 92, 48);
  m->dns6_count = p[140];
  if (plain_len == HS_PLAIN_LONG) {
    std::memcpy(m->eph_pub_c, p + 156, 32);
    std::memcpy(m->eph_pub_s, p + 188, 32);
    // There is no presence bit on the wire: a key of 32 zero bytes means that none was sent.
    m->has_eph_pub_c = !sodium_is_zero(m->eph_pub_c, 32);
    m->has_eph_pub_s = !sodium_is_zero(m->eph_pub_s, 32);
  }
}

std::uint64_t embed_attempts() { return t_embed_attempts; }

// Returns 0, or 4 for bad arguments, 5 when out is too small, 1 when the cryptography fails and 6
// when no try could place the record. out_len is set only on success, while out may already be
// partly written on failure.
int seal_message(const std::uint8_t static_key[HS_KEY_LEN], const HandshakeMessage &msg, std::uint32_t pad_len,
                 std::uint8_t *out, std::size_t cap, std::size_t *out_len, unsigned faults) {
  if (static_key == nullptr || out == nullptr || out_len == nullptr || pad_len > HS_PAD_LEN_ACCEPTED) return 4;
  // One ephemeral key is enough to select the long form; the missing one is sent as zeros.
  const std::size_t plain_len = (msg.has_eph_pub_c || msg.has_eph_pub_s) ? HS_PLAIN_LONG : HS_PLAIN_SHORT;
  const std::size_t body_len = plain_len + HS_NONCE_LEN + kTagLen;
  const std::size_t base = kOffNonce + body_len;
  // Checked before the first write, as the steps below fill out up to base + pad_len.
  if (cap < base + pad_len) return 5;

  PacketKeys keys;
  if (!hs_derive_packet_keys(static_key, keys.hidden.data(), keys.payload.data())) return 1;

  if ((faults & HS_FAULT_RANDOM_BODY) != 0) {
    // Random bytes replace nonce, ciphertext and tag alike. The digest is still computed over
    // them, so a reader gets as far as decryption and fails there.
    randombytes_buf(out + kOffNonce, body_len);
  } else {
    SecretArray<HS_PLAIN_LONG> plain;
    pack_plaintext(msg, plain.data(), plain_len);
    // A fresh nonce is drawn straight into its place in the packet, and the encryption below reads
    // it from there.
    randombytes_buf(out + kOffNonce, HS_NONCE_LEN);
    unsigned long long clen = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(out + kOffCipher, &clen, plain.data(), plain_len, nullptr, 0,
                                                   nullptr, out + kOffNonce, keys.payload.data()) != 0 ||
        clen != plain_len + kTagLen)
      return 1;
  }
  // out[base - 1] is the last byte of the tag. It is flipped before the digest is computed, so a
  // reader passes the hash check (7) and stops at decryption (8).
  if ((faults & HS_FAULT_BAD_TAG) != 0) out[base - 1] = static_cast<std::uint8_t>(~out[base - 1]);
  // The padding is drawn once here; the loop below redraws just its last bytes.
  if (pad_len > 0) randombytes_buf(out + base, pad_len);

  std::uint8_t *salt = out;
  std::uint8_t *block = out + kOffHidden;
  if ((faults & HS_FAULT_NO_RECORD) != 0) {
    // Salt and block are plain random bytes, so the packet has its usual size but carries no
    // deliberately placed record.
    randombytes_buf(salt, HS_SALT_LEN);
    randombytes_buf(block, HS_HIDDEN_LEN);
    *out_len = base + pad_len;
    return 0;
  }

  std::uint8_t record[HS_RECORD_LEN];
  // The record holds the digest in bytes 0 to 15, body_len at 16 and pad_len at 20. The lengths
  // are fixed now, while the digest changes with each try.
  put_le32(record + 16, static_cast<std::uint32_t>(body_len));
  put_le32(record + 20, pad_len);
  std::uint8_t lens[8];
  std::memcpy(lens, record + 16, sizeof lens);
  // The digest absorbs the whole body for every salt, one serial step per byte: most of a
  // build. With padding, each salt is tried with several draws of the padding's last bytes
  // instead, and only those bytes are absorbed again. Salt and padding stay random bytes.
  const std::size_t tail = pad_len < kPadTail ? pad_len : kPadTail;
  std::uint8_t *tail_at = out + base + pad_len - tail;
  // Without a tail nothing would differ between tries with the same salt, so a single try is made
  // before moving on.
  const int tries_per_salt = tail > 0 ? kTailTries : 1;
  std::uint8_t salts[kSaltBatch][HS_SALT_LEN];
  // Starting at the end of the batch makes the first pass fill it.
  std::size_t next_salt = kSaltBatch;
  std::uint8_t tails[kTailTries][kPadTail];
  bool placed = false;
  // attempt is advanced by the inner loop, so HS_EMBED_ATTEMPTS bounds the tries over all salts
  // together, not per salt.
  for (int attempt = 0; attempt < HS_EMBED_ATTEMPTS && !placed;) {
    if (next_salt == kSaltBatch) {
      randombytes_buf(salts, sizeof salts);
      next_salt = 0;
    }
    std::memcpy(salt, salts[next_salt++], HS_SALT_LEN);
    std::uint8_t s = 0, t = 0;
    // Position and terminator depend on the salt alone, so they hold for the tries made with it.
    record_position(keys.hidden.data(), salt, &s, &t);
    hs_mix::Mix128 head;
    // The total counts the tail and the lengths although head stops short of them; they are added
    // to the copies made below.
    hs_mix::mix128_init(&head, HS_KEY_LEN + HS_SALT_LEN + body_len + pad_len + sizeof lens);
    hs_mix::mix128_update(&head, keys.hidden.data(), HS_KEY_LEN);
    hs_mix::mix128_update(&head, salt, HS_SALT_LEN);
    hs_mix::mix128_update(&head, out + kOffNonce, body_len);
    hs_mix::mix128_update(&head, out + base, pad_len - tail);
    if (tail > 0) randombytes_buf(tails, sizeof tails);
    for (int k = 0; k < tries_per_salt && attempt < HS_EMBED_ATTEMPTS && !placed; ++k, ++attempt) {
      ++t_embed_attempts;
      // The tail is written into the packet itself, so the bytes that were digested are the ones
      // sent. The loop ends on success and leaves the winning tail in place.
      std::memcpy(tail_at, tails[k], tail);
      // Copying the state resumes right after the shared part and keeps head intact for the next
      // try.
      hs_mix::Mix128 m = head;
      hs_mix::mix128_update(&m, tail_at, tail);
      hs_mix::mix128_update(&m, lens, sizeof lens);
      hs_mix::mix128_final(&m, record);
      // Flipping one byte of the digest leaves the lengths readable, so a reader finds the record
      // and stops at the hash check (7).
      if ((faults & HS_FAULT_BAD_DIGEST) != 0) record[0] = static_cast<std::uint8_t>(~record[0]);
      // The filler is drawn only for the attempt that admits the record: the block that goes
      // out is the same fresh random bytes plus the record either way.
      std::uint8_t filler[HS_HIDDEN_LEN];
      std::memset(filler, 0, sizeof filler);
      if (hidden_embed(filler, record, HS_RECORD_LEN, s, t)) {
        randombytes_buf(block, HS_HIDDEN_LEN);
        // The outcome of this second call is what counts: if it refuses, placed stays false and
        // the loop goes on to another try.
        placed = hidden_embed(block, record, HS_RECORD_LEN, s, t);
      }
    }
    // This state has absorbed the hidden key, so it is wiped before the next salt is taken.
    sodium_memzero(&head, sizeof head);
  }
  if (!placed) return 6;
  *out_len = base + pad_len;
  return 0;
}

}  // namespace hs_packet

// Hashes two different labels under the static key, which gives two unrelated keys from one
// secret. Both peers must use the same labels, or the reader will look for the record in the wrong
// place.
bool hs_derive_packet_keys(const std::uint8_t static_key[HS_KEY_LEN], std::uint8_t hidden_key[HS_KEY_LEN],
                           std::uint8_t payload_key[HS_KEY_LEN]) {
  if (static_key == nullptr || hidden_key == nullptr || payload_key == nullptr) return false;
  static constexpr char kHidden[] = "handshake-hidden";
  static constexpr char kPayload[] = "handshake-payload";
  // sizeof counts the literal's NUL; the - 1 keeps it out of the hash.
  bool ok = crypto_generichash(hidden_key, HS_KEY_LEN, reinterpret_cast<const unsigned char *>(kHidden),
                               sizeof kHidden - 1, static_key, HS_KEY_LEN) == 0 &&
            crypto_generichash(payload_key, HS_KEY_LEN, reinterpret_cast<const unsigned char *>(kPayload),
                               sizeof kPayload - 1, static_key, HS_KEY_LEN) == 0;
  // If one hash fails, both outputs are cleared, so a caller is not left with half a pair.
  if (!ok) {
    sodium_memzero(hidden_key, HS_KEY_LEN);
    sodium_memzero(payload_key, HS_KEY_LEN);
  }
  return ok;
}

// Parses the text, settles the random fields, applies the requested faults to the message and then
// seals it. The faults come after parsing because the text form would refuse a DNS count such as
// 9.
int hs_packet_build(const std::uint8_t static_key[HS_KEY_LEN], const char *text, std::uint8_t *out,
                    std::size_t cap, std::size_t *out_len, unsigned faults) {
  if (hs_init() != 0) return 1;
  if (static_key == nullptr || text == nullptr || out == nullptr || out_len == nullptr) return 4;
  HandshakeMessage msg;
  if (!hs_message_parse(text, &msg)) return 4;
  // randombytes_uniform excludes its upper bound, so the + 1 lets HS_PAD_LEN_MAX itself be drawn.
  std::uint32_t pad_len = msg.pad_len_random ? randombytes_uniform(HS_PAD_LEN_MAX + 1) : msg.pad_len;
  if ((faults & HS_FAULT_BAD_MAJOR) != 0) msg.protocol_major = 255;
  // Just the count byte is wrong: pack_plaintext copies a fixed 12 bytes of dns4, so nothing
  // beyond the array is read. The reader answers 9.
  if ((faults & HS_FAULT_BAD_DNS) != 0) msg.dns4_count = 9;
  if (msg.session_id_random) randombytes_buf(msg.session_id, sizeof msg.session_id);
  int rc = hs_packet::seal_message(static_key, msg, pad_len, out, cap, out_len, faults);
  sodium_memzero(&msg, sizeof msg);
  return rc;
}

// Works inward: the salt gives the position, the position the record, the record the lengths, and
// only then are digest, decryption and field values checked. Steps must stay in this order, since
// each relies on what the previous one established; the failing step picks the result code.
int hs_packet_parse(const std::uint8_t static_key[HS_KEY_LEN], const std::uint8_t *packet, std::size_t len,
                    char *report, std::size_t cap, std::size_t *report_len) {
  using namespace hs_packet;
  if (hs_init() != 0) return hs_report_error(report, cap, report_len, 1, "lib");
  if (static_key == nullptr || packet == nullptr || report == nullptr || cap == 0) return 4;
  // The salt and the hidden block are read right after this, so HS_PACKET_MIN must cover at least
  // the first 80 bytes.
  if (len < HS_PACKET_MIN || len > HS_PACKET_MAX)
    return hs_report_error(report, cap, report_len, 5, "short_packet");

  PacketKeys keys;
  if (!hs_derive_packet_keys(static_key, keys.hidden.data(), keys.payload.data()))
    return hs_report_error(report, cap, report_len, 1, "derive");

  std::uint8_t s = 0, t = 0;
  record_position(keys.hidden.data(), packet, &s, &t);
  std::uint8_t record[HS_RECORD_LEN];
  if (!hidden_extract(packet + kOffHidden, s, t, HS_RECORD_LEN, record))
    return hs_report_error(report, cap, report_len, 6, "hidden");

  // These lengths are not yet verified: the digest that covers them can be computed only with
  // them, so they are bounded first.
  const std::uint32_t body_len = get_le32(record + 16);
  const std::uint32_t pad_len = get_le32(record + 20);
  // Only two sizes pass, so plain_len below is one of the two plaintext sizes and fits the
  // HS_PLAIN_LONG buffer.
  if (body_len != HS_BODY_LONG && body_len != HS_BODY_SHORT)
    return hs_report_error(report, cap, report_len, 5, "payload_len");
  if (pad_len > HS_PAD_LEN_ACCEPTED) return hs_report_error(report, cap, report_len, 5, "pad_len");
  // The match must be exact. This keeps the body and padding pointers below inside the packet and
  // refuses trailing bytes.
  if (len != kOffNonce + body_len + pad_len) return hs_report_error(report, cap, report_len, 5, "total_len");

  std::uint8_t digest[16];
  record_digest(keys.hidden.data(), packet, packet + kOffNonce, body_len, packet + kOffNonce + body_len, pad_len,
                digest);
  // Compares in constant time, so timing does not tell how many bytes matched. A mismatch ends
  // here, before decryption is tried.
  if (crypto_verify_16(digest, record) != 0) return hs_report_error(report, cap, report_len, 7, "hash");

  const std::size_t plain_len = body_len - HS_NONCE_LEN - kTagLen;
  // malloc, not the stack: running out of memory is a result (10), not a crash.
  auto *plain = static_cast<std::uint8_t *>(std::malloc(HS_PLAIN_LONG));
  if (plain == nullptr) return hs_report_error(report, cap, report_len, 10, "plain_alloc");
  // From here on the function has several exits; the guard wipes and frees the plaintext on each
  // of them.
  struct PlainGuard {
    std::uint8_t *p;
    ~PlainGuard() {
      sodium_memzero(p, HS_PLAIN_LONG);
      std::free(p);
    }
  } guard{plain};

  unsigned long long opened = 0;
  // The length passed in includes the tag: the body without its nonce.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain, &opened, nullptr, packet + kOffCipher,
                                                 body_len - HS_NONCE_LEN, nullptr, 0, packet + kOffNonce,
                                                 keys.payload.data()) != 0)
    return hs_report_error(report, cap, report_len, 8, "decrypt");
  if (opened != plain_len) return hs_report_error(report, cap, report_len, 5, "plain_len");

  HandshakeMessage msg;
  unpack_plaintext(plain, plain_len, &msg);
  int rc = 0;
  // The DNS counts come from the wire and the arrays hold three entries per family, so larger
  // counts must be stopped before the report is made.
  if (msg.protocol_major != 1 || msg.dns4_count > 3 || msg.dns6_count > 3 || msg.message_type < 1 ||
      msg.message_type > 3) {
    rc = hs_report_error(report, cap, report_len, 9, "config");
  } else {
    // Only the two low bits are kept, and none set means IPv4: a received 6 becomes 2, and a 4
    // becomes 0 and then IPv4.
    msg.ip_version = static_cast<std::uint8_t>(msg.ip_version & 3u);
    if (msg.ip_version == 0) msg.ip_version = IP_FAMILY_V4;
    std::size_t n = 0;
    rc = hs_report_success(report, cap, &msg, pad_len, &n);
    if (rc == 0 && report_len != nullptr) *report_len = n;
  }
  // The branches above set rc instead of returning, so the message is wiped after a refusal as
  // well.
  sodium_memzero(&msg, sizeof msg);
  return rc;
}

}  // namespace vpn
