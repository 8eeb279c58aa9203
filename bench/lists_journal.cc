// The crash journal's cost on the path that learns a DNS route: a note before the add and a
// retraction at expiry, beside two bare appends of the same lines to a file in the same
// directory. Its rewrites (every few thousand lines here, since nothing stays live) are in
// the figure. The kernel request each note accompanies costs tens of microseconds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/run_file.h"
#include "lists/journal.h"

namespace {

constexpr const char *TUN = "jrbench";

void BM_JournalNoteRetract(benchmark::State &state) {
  if (vpn::journal_open(TUN) != 0) {
    state.SkipWithError("cannot open the journal");
    return;
  }
  std::uint8_t dst[16] = {198, 18, 7, 0};
  int failed = 0;
  for (auto _ : state) {
    ++dst[3];
    failed |= vpn::journal_note_route(4, dst, 32, "198.18.0.1", "eth0");
    failed |= vpn::journal_retract_route(4, dst, 32, "198.18.0.1", "eth0");
  }
  vpn::journal_remove();
  if (failed != 0) state.SkipWithError("a journal write failed");
}
BENCHMARK(BM_JournalNoteRetract);

void BM_BareAppendOfTheSameLines(benchmark::State &state) {
  char path[vpn::RUN_FILE_PATH_MAX];
  if (vpn::run_file_path(TUN, "bare", path, sizeof path) != 0) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("cannot open the file");
    return;
  }
  const std::string note = "+route 4 198.18.7.123/32 198.18.0.1 eth0\n";
  const std::string retract = "-route 4 198.18.7.123/32 198.18.0.1 eth0\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd, note.data(), note.size()));
    benchmark::DoNotOptimize(::write(fd, retract.data(), retract.size()));
  }
  ::close(fd);
  ::unlink(path);
}
BENCHMARK(BM_BareAppendOfTheSameLines);

}  // namespace
