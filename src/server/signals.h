// SIGINT and SIGTERM ask the loop to stop and wake it through a pipe it watches.
#pragma once

#include "common/common.h"

namespace vpn {

class StopSignals {
 public:
  StopSignals() = default;
  ~StopSignals();  // the handlers stay, but write to no pipe any more
  StopSignals(const StopSignals &) = delete;
  StopSignals &operator=(const StopSignals &) = delete;

  // Clears the stop flag, makes the pipe and installs the handlers; ignores SIGPIPE.
  // 0, or -1.
  [[nodiscard]] int install();
  // The end of the pipe to watch; -1 before install().
  [[nodiscard]] int wake_fd() const { return read_.get(); }
  void drain();
  [[nodiscard]] static bool requested();

 private:
  UniqueFd read_;
  UniqueFd write_;
};

}  // namespace vpn
