// Rules every answer handed to the callback must keep, whatever the input.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

struct AnswerBounds {
  const std::uint8_t *begin;
  const std::uint8_t *end;
};

inline void check_answer(const char *name, const std::uint8_t *a, int family, std::uint32_t, void *ctx) {
  const auto *b = static_cast<const AnswerBounds *>(ctx);
  if (name == nullptr || (family != 4 && family != 6)) std::abort();
  const std::size_t n = strnlen(name, 256);
  if (n > 255) std::abort();  // names are NUL-terminated within their 256 bytes
  for (std::size_t i = 0; i < n; ++i)
    if (name[i] >= 'A' && name[i] <= 'Z') std::abort();  // always lower case
  const std::size_t alen = family == 4 ? 4 : 16;
  if (a < b->begin || a + alen > b->end) std::abort();  // the address lies in the input
}
