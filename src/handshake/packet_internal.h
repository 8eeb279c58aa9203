// Packet pieces below the public header, for this library's tests, fuzz targets and
// benchmarks (not for other subsystems).
#pragma once

#include <cstddef>
#include <cstdint>

#include "handshake/handshake.h"

namespace vpn::hs_packet {

// Seals an already parsed message (after its random session id and padding length were
// settled) into a packet. pad_len may be up to HS_PAD_LEN_ACCEPTED so tests can make
// the longest packet a parser takes. Same codes as hs_packet_build, 4 for pad_len.
[[nodiscard]] int seal_message(const std::uint8_t static_key[HS_KEY_LEN], const HandshakeMessage &msg,
                               std::uint32_t pad_len, std::uint8_t *out, std::size_t cap,
                               std::size_t *out_len, unsigned faults);

// Salts tried by builds on this thread so far (the embedding attempts).
[[nodiscard]] std::uint64_t embed_attempts();

// The plaintext layout of a message, 156 or 220 bytes.
void pack_plaintext(const HandshakeMessage &msg, std::uint8_t *plain, std::size_t plain_len);
void unpack_plaintext(const std::uint8_t *plain, std::size_t plain_len, HandshakeMessage *msg);

}  // namespace vpn::hs_packet
