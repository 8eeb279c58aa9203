// A stand-in for the online date source: an HTTP server on 198.18.0.1 in the test's own
// network namespace that answers every request with one fixed response, or holds every
// connection open without a word (a server that never answers).
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vpn::client_test {

inline constexpr const char *DATE_SERVER_ADDR = "198.18.0.1";

// A response carrying a Date header with that value.
std::string date_response(const std::string &date_value);

class DateServer {
 public:
  // hold: accept and never answer, until the peer goes away or the server stops.
  explicit DateServer(std::string response, bool hold = false);
  ~DateServer();
  DateServer(const DateServer &) = delete;
  DateServer &operator=(const DateServer &) = delete;

  [[nodiscard]] std::string url() const;
  [[nodiscard]] int accepted() const { return accepted_.load(); }
  // Held connections whose peer has closed its end.
  [[nodiscard]] int peers_gone() const { return peers_gone_.load(); }

 private:
  void serve();
  std::string response_;
  bool hold_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  unsigned port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> peers_gone_{0};
  std::thread thread_;
};

// A URL on the stand-in's address where nothing listens: curl fails at once.
std::string closed_port_url();

}  // namespace vpn::client_test
