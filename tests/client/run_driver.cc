// A stand-in for vpn_client's start-up, for the end-to-end tests of the run side: it fills
// client_inputs from a small command line and calls client_run.
//
//   run_driver [--debug] [--control FIFO] TUN CLIENT_CONF KEY_FILE     (VPN_LISTS: lists.conf)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "client/client.h"
#include "handshake/handshake.h"
#include "lists/lists.h"

namespace vpn {
volatile std::sig_atomic_t stop_requested = 0;
}  // namespace vpn

using namespace vpn;

namespace {

void on_stop(int) { stop_requested = 1; }

char *read_all(const char *path) {
  std::FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return nullptr;
  std::string s;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  char *out = static_cast<char *>(std::malloc(s.size() + 1));
  if (out != nullptr) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  setvbuf(stderr, nullptr, _IOLBF, 0);
  client_inputs in;
  const char *control = nullptr;
  int i = 1;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--debug") == 0) {
      in.debug = true;
    } else if (std::strcmp(argv[i], "--control") == 0 && i + 1 < argc) {
      control = argv[++i];
    } else {
      break;
    }
  }
  if (argc - i != 3) {
    std::fprintf(stderr, "usage: %s [--debug] [--control FIFO] TUN CLIENT_CONF KEY_FILE\n", argv[0]);
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  if (hs_init() != 0) return 1;
  if (control != nullptr) {
    const int fd = open(control, O_RDWR | O_CLOEXEC);
    if (fd < 0) return 1;
    std::thread([fd] {
      char c;
      while (read(fd, &c, 1) < 0) {
      }
      stop_requested = 1;
    }).detach();
  }
  std::snprintf(in.tun_name, sizeof in.tun_name, "%s", argv[i]);
  in.conf_text = read_all(argv[i + 1]);
  if (in.conf_text == nullptr || hs_message_server_target(in.conf_text, in.server_host, sizeof in.server_host,
                                                          &in.server_port) != 0)
    return 1;
  if (in.server_port == 0) in.server_port = CLIENT_DEFAULT_PORT;
  if (hs_load_key_file(argv[i + 2], in.static_key) != 0) return 1;
  const char *lists_path = std::getenv("VPN_LISTS");
  if (lists_path != nullptr && lists_path[0] != '\0') {
    in.lists = lists_create();
    ListsError err{};
    if (in.lists == nullptr || lists_load_file(in.lists, lists_path, &err) != 0) {
      std::fprintf(stderr, "lists: %s\n", err.message);
      return 1;
    }
  }
  const int rc = client_run(&in);
  std::free(in.conf_text);
  lists_free(in.lists);
  return rc;
}
