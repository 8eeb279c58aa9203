// Frames taken off a fuzz-chosen buffer: every frame must lie inside what was given.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  // First two bytes choose the caller's payload capacity.
  std::size_t cap = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % (vpn::FRAME_MAX_PAYLOAD + 2);
  data += 2;
  size -= 2;
  std::vector<std::uint8_t> buf(data, data + size);
  std::vector<std::uint8_t> out(cap + 1);
  std::size_t fill = buf.size();
  for (;;) {
    std::size_t before = fill, len = 0;
    std::uint8_t type = 0;
    int r = vpn::net_parse_frame(buf.data(), &fill, &type, out.data(), cap, &len);
    if (r != 1) {
      if (fill != before) std::abort();  // nothing consumed unless a frame came out
      break;
    }
    if (len > cap || len > vpn::FRAME_MAX_PAYLOAD || fill + len + vpn::FRAME_HEADER_LEN != before) std::abort();
    // The payload is the bytes that stood right after the header.
    const std::uint8_t *src = data + (size - before) + vpn::FRAME_HEADER_LEN;
    if (len > 0 && std::memcmp(out.data(), src, len) != 0) std::abort();
  }
  return 0;
}
