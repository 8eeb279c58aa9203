// Helpers every module shares: a descriptor owner, a secret buffer that wipes itself,
// and text made safe for a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

namespace vpn {

// Move-only owner of a file descriptor; closes it when it dies. close() sets it to -1,
// so closing twice is harmless.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { close(); }
  UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
  UniqueFd &operator=(UniqueFd &&o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  [[nodiscard]] int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);
  void close() { reset(-1); }

 private:
  int fd_ = -1;
};

// Wipes memory in a way the compiler cannot drop.
void wipe(void *p, std::size_t n);
inline void wipe(std::span<std::uint8_t> s) { wipe(s.data(), s.size()); }

// Heap buffer for secret bytes (keys, plaintexts); wiped before it is freed.
// Allocation failure leaves it empty (data() == nullptr), never throws.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::size_t n);
  ~SecretBuffer() { clear(); }
  SecretBuffer(SecretBuffer &&o) noexcept : p_(o.p_), n_(o.n_) {
    o.p_ = nullptr;
    o.n_ = 0;
  }
  SecretBuffer &operator=(SecretBuffer &&o) noexcept;
  SecretBuffer(const SecretBuffer &) = delete;
  SecretBuffer &operator=(const SecretBuffer &) = delete;

  [[nodiscard]] std::uint8_t *data() { return p_; }
  [[nodiscard]] const std::uint8_t *data() const { return p_; }
  [[nodiscard]] std::size_t size() const { return n_; }
  [[nodiscard]] bool empty() const { return n_ == 0; }
  [[nodiscard]] std::span<std::uint8_t> span() { return {p_, n_}; }
  [[nodiscard]] std::span<const std::uint8_t> span() const { return {p_, n_}; }
  // Wipes and frees the bytes.
  void clear();

 private:
  std::uint8_t *p_ = nullptr;
  std::size_t n_ = 0;
};

// Fixed-size secret (a key) on the stack, wiped when it goes out of scope.
template <std::size_t N>
struct SecretArray {
  std::uint8_t bytes[N] = {};
  SecretArray() = default;
  ~SecretArray() { wipe(bytes, N); }
  SecretArray(const SecretArray &) = delete;
  SecretArray &operator=(const SecretArray &) = delete;
  std::uint8_t *data() { return bytes; }
  const std::uint8_t *data() const { return bytes; }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return std::span<std::uint8_t, N>(bytes, N); }
};

// Copies s into out (size bytes with the NUL, cut before a character that does not fit)
// with every byte that could drive a terminal shown as '?': C0 controls, DEL and, beyond
// ASCII, whatever is not well-formed UTF-8 of a printable character (C1 controls among
// them). ascii_only replaces every byte outside printable ASCII.
void copy_safe(char *out, std::size_t size, const char *s, bool ascii_only);
// Prints s with every byte outside printable ASCII shown as '?', so that names from an
// archive cannot drive the terminal.
void print_safe(std::FILE *f, const char *s);

}  // namespace vpn
