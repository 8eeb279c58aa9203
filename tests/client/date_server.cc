/*
 * Serves one canned HTTP response, or silence, from a background thread. The constructor opens the
 * listener and a stop pipe and then starts serve(), which polls both together with the connections
 * it holds open. The destructor wakes the thread through the pipe, joins it and closes the
 * descriptors. Tests follow the thread's progress through two atomic counters.
 */
#include "client/date_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vpn::client_test {
namespace {

void add_address_once() {
  static bool done = false;
  if (done) return;
  // Only ever inside the namespace the test runs in (tests/netns/in_netns).
  ASSERT_NE(std::getenv("VPN_TEST_NETNS"), nullptr);
  (void)std::system("ip addr add 198.18.0.1/32 dev lo 2>/dev/null");
  done = true;
}

// Reads until the end of the request head (or 8 KiB, or 5 s): curl sends its HEAD at once.
void read_request(int fd) {
  char buf[8192];
  std::size_t got = 0;
  while (got < sizeof buf) {
    struct pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n <= 0) return;
    got += static_cast<std::size_t>(n);
    // Searches everything received so far, because the blank line may be split between two reads.
    if (std::string(buf, got).find("\r\n\r\n") != std::string::npos) return;
  }
}

}  // namespace

std::string date_response(const std::string &date_value) {
  return "HTTP/1.1 200 OK\r\nServer: stand-in\r\nDate: " + date_value + "\r\nContent-Length: 0\r\n\r\n";
}

DateServer::DateServer(std::string response, bool hold) : response_(std::move(response)), hold_(hold) {
  add_address_once();
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(listen_fd_, 0);
  const int one = 1;
  (void)::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free one; getsockname below reads it back for url().
  a.sin_port = 0;
  ::inet_pton(AF_INET, DATE_SERVER_ADDR, &a.sin_addr);
  EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(listen_fd_, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
  port_ = ntohs(a.sin_port);
  EXPECT_EQ(::pipe2(stop_pipe_, O_CLOEXEC), 0);
  // Started last, as serve() uses the listener and the pipe. Clients can connect even before it
  // runs, since listen() already queues them.
  thread_ = std::thread([this] { serve(); });
}

DateServer::~DateServer() {
  // The byte ends the poll in serve(). Closing waits for the join, or the thread could poll
  // descriptors that are closed or reused.
  if (stop_pipe_[1] >= 0) (void)::write(stop_pipe_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]})
    if (fd >= 0) ::close(fd);
}

std::string DateServer::url() const { return "http://" + std::string(DATE_SERVER_ADDR) + ":" + std::to_string(port_) + "/"; }

void DateServer::serve() {
  std::vector<int> held;
  for (;;) {
    // Rebuilt each round because held changes: slot 0 is the stop pipe, 1 the listener, and held
    // connections start at 2.
    std::vector<pollfd> fds{{stop_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (int fd : held) fds.push_back({fd, POLLIN, 0});
    // An interrupted poll leaves every revents at 0, so the round falls through and starts again.
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char buf[512];
      // Request bytes are read and dropped; only end of stream or an error counts as gone.
      if (::read(fds[i].fd, buf, sizeof buf) <= 0) {  // the peer is gone
        ::close(fds[i].fd);
        // Safe inside the loop, which walks fds and not held.
        held.erase(std::find(held.begin(), held.end(), fds[i].fd));
        ++peers_gone_;
      }
    }
    if (fds[1].revents == 0) continue;
    const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Counted before the reply, so a test that has its answer also sees the count.
    ++accepted_;
    if (hold_) {
      held.push_back(c);
      continue;
    }
    // Closing with unread input could reset the connection and cost the client the response.
    read_request(c);
    (void)::send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }
  for (int fd : held) ::close(fd);
}

std::string closed_port_url() {
  add_address_once();
  return "http://" + std::string(DATE_SERVER_ADDR) + ":9/";
}

}  // namespace vpn::client_test
