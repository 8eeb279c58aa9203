// The crash journal as recovery reads it: any bytes parse to a result code, a refusal names
// its line, and the live records it keeps pass their kind's check and, written out again,
// parse to the same records.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lists/journal.h"

namespace {

std::string line_of(const vpn::journal_record &r) {
  std::string s = "+";
  s += r.kind;
  for (std::size_t i = 0; i < r.nfields; ++i) s += std::string(" ") + r.field[i];
  return s + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::size_t nkinds = 0;
  const vpn::journal_kind *kinds = vpn::journal_kinds(&nkinds);
  vpn::journal_contents c;
  const int rc = vpn::journal_parse(reinterpret_cast<const char *>(data), size, kinds, nkinds, &c);
  if (rc == -1) {
    if (c.bad_line == 0 || c.live != nullptr) std::abort();
    return 0;
  }
  if (rc != 0) {
    if (rc != -2 && rc != -3) std::abort();
    return 0;
  }
  std::string again;
  for (std::size_t i = 0; i < c.nlive; ++i) {
    const vpn::journal_record &r = c.live[i];
    if (r.sign != '+' || r.nfields == 0 || r.nfields > vpn::JOURNAL_FIELDS_MAX) std::abort();
    bool known = false;
    for (std::size_t k = 0; k < nkinds; ++k)
      if (std::strcmp(kinds[k].name, r.kind) == 0) known = kinds[k].check(r) == 0;
    if (!known) std::abort();
    const std::string l = line_of(r);
    if (l.size() > vpn::JOURNAL_LINE_MAX) std::abort();
    again += l;
  }
  vpn::journal_contents d;
  if (vpn::journal_parse(again.data(), again.size(), kinds, nkinds, &d) != 0 || d.nlive != c.nlive) std::abort();
  for (std::size_t i = 0; i < c.nlive; ++i)
    if (line_of(c.live[i]) != line_of(d.live[i])) std::abort();
  vpn::journal_contents_free(&c);
  vpn::journal_contents_free(&d);
  return 0;
}
