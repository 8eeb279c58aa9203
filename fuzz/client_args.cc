// The command line as start-up takes it apart: the input, cut at its NUL bytes, is argv
// after argv[0]. --debug, --profile VALUE and --control VALUE come out as in start-up
// (the options only when a value follows), what stays is the rest in its order, and the
// third positional argument (or the whole input when there is none) goes through the
// key specification: a path that fits, a date taken from a DD.MM.YYYY.key name. on_date
// would ask the network, so it is left out here.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/startup.h"

namespace {

constexpr std::size_t ARGS_MAX = 16;

bool is_subsequence(const std::vector<const char *> &part, const std::vector<const char *> &whole) {
  std::size_t j = 0;
  for (const char *p : part) {
    while (j < whole.size() && whole[j] != p) ++j;
    if (j == whole.size()) return false;
    ++j;
  }
  return true;
}

void check_key_spec(const char *spec) {
  const char *slash = std::strrchr(spec, '/');
  const char *base = slash != nullptr ? slash + 1 : spec;
  if (std::strcmp(base, "on_date") == 0) return;
  vpn::key_choice c;
  if (vpn::resolve_key_spec(spec, &c) != 0) {
    if (std::strcmp(base, "lon_date") != 0 && std::strlen(spec) < sizeof c.path) std::abort();
    return;
  }
  if (strnlen(c.path, sizeof c.path) >= sizeof c.path) std::abort();
  if (c.date[0] != '\0' && std::strlen(c.date) != vpn::CLIENT_DATE_LEN) std::abort();
  if (std::strcmp(base, "lon_date") == 0) {
    if (c.date_check || std::strlen(c.path) != static_cast<std::size_t>(base - spec) + 14) std::abort();
  } else if (std::strcmp(c.path, spec) != 0 || (c.date_check && std::strncmp(c.date, base, 10) != 0)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::vector<std::string> words(1, "vpn_client");
  std::string cur;
  for (std::size_t i = 0; i < size && words.size() < ARGS_MAX; ++i) {
    if (data[i] == 0) {
      words.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  if (words.size() < ARGS_MAX && !cur.empty()) words.push_back(cur);
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const std::vector<const char *> before(argv.begin(), argv.end() - 1);
  int argc = static_cast<int>(words.size());

  const bool debug = vpn::take_flag(&argc, argv.data(), "--debug");
  int expect = static_cast<int>(words.size()) - (debug ? 1 : 0);
  if (argc != expect) std::abort();
  if (argc > 1) {
    const char *profile = vpn::take_option(&argc, argv.data(), "--profile");
    expect -= profile != nullptr ? 2 : 0;
    const char *control = vpn::take_option(&argc, argv.data(), "--control");
    expect -= control != nullptr ? 2 : 0;
  }
  if (argc != expect || argv[static_cast<std::size_t>(argc)] != nullptr || argv[0] != before[0]) std::abort();
  const std::vector<const char *> after(argv.begin(), argv.begin() + argc);
  if (!is_subsequence(after, before)) std::abort();
  check_key_spec(argc > 3 ? argv[3] : std::string(reinterpret_cast<const char *>(data), size).c_str());
  return 0;
}
