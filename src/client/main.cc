// vpn_client: start-up turns the command line, the environment and the files they name
// into a client_inputs, then client_run does the rest. Every start-up failure exits 1.
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/client.h"
#include "client/startup.h"
#include "common/common.h"
#include "common/version.h"
#include "datachannel/datachannel.h"
#include "hostnet/args.h"
#include "lists/lists.h"
#include "profiler/profiler.h"

namespace vpn {

std::atomic<int> stop_requested{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores to stop_requested");

namespace {

// Kept in static storage: the run sequence's threads may still read the lists while the
// process exits.
client_inputs g_inputs;

constexpr const char *GUI_MESSAGE =
    "GUI is not available: Qt6 was not found at build time.\n"
    "Use CLI arguments to run without GUI.\n";

// What the command line says once the options are taken out of it.
struct command_line {
  int argc;
  char **argv;
  const char *argv0;
  bool debug = false;
  const char *profile = nullptr;  // profile value, or null: file mode
  const char *control = nullptr;

  [[nodiscard]] const char *positional(int n) const { return n < argc ? argv[n] : nullptr; }
};

// The later start-up failures print the profiler report first (with --debug).
int fail(const command_line &cl) {
  if (cl.debug) client_profiler_report();
  return 1;
}

const char *env_or(const char *name, const char *fallback) {
  const char *v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

// The interface: an argument, VPN_TUN, or in profile mode tun_if or "tun0".
int choose_tun_name(const command_line &cl, const ProfileLoad &profile, char *out, std::size_t size) {
  const char *name = cl.positional(1);
  if (name == nullptr) name = std::getenv("VPN_TUN");
  if (name == nullptr || name[0] == '\0') {
    if (cl.profile == nullptr) {
      print_usage(cl.argv0);
      return fail(cl);
    }
    name = profile.tun_if[0] != '\0' ? profile.tun_if : "tun0";
  }
  // The name goes into a file path and every ip command: refuse it before either.
  if (!hostnet::valid_ifname(name)) {
    std::fprintf(stderr, hostnet::INVALID_TUN_NAME_MESSAGE, name, hostnet::IFNAME_MAX);
    return fail(cl);
  }
  std::snprintf(out, size, "%s", name);
  return 0;
}

// The file-mode key, the two status lines, the configuration text and the server address
// in it.
int load_conf_and_key(const command_line &cl, ProfileLoad *profile, client_inputs *in) {
  const char *label = cl.positional(2);
  if (label == nullptr) label = env_or("VPN_CLIENT_CONF", cl.profile != nullptr ? "(profile)" : "client.conf");
  if (cl.profile == nullptr) {
    const char *key_spec = cl.positional(3);
    if (key_spec == nullptr) key_spec = env_or("VPN_KEY", "on_date");
    key_choice choice;
    if (resolve_key_spec(key_spec, &choice) != 0) {
      std::fprintf(stderr, "failed to resolve key spec: %s\n", key_spec);
      return fail(cl);
    }
    if (client_load_file_key(key_spec, choice, in->static_key) != 0) return fail(cl);
    in->date_check = choice.date_check;
    std::snprintf(in->key_date, sizeof in->key_date, "%s", choice.date);
  }
  std::printf("[client] debug profiler: %s\n[client] tun mtu: %d\n", cl.debug ? "enabled" : "disabled",
              CLIENT_TUN_MTU);
  {
    PROF_SCOPE("client.read_conf");
    in->conf_text = cl.profile != nullptr ? strdup(profile->conf_text) : read_text_file(label);
  }
  if (in->conf_text == nullptr) {
    std::fprintf(stderr, "failed to read client conf: %s\n", label);
    return fail(cl);
  }
  int r;
  {
    PROF_SCOPE("client.parse_server_conf");
    r = hs_message_server_target(in->conf_text, in->server_host, sizeof in->server_host, &in->server_port);
  }
  if (r != 0) {
    std::fprintf(stderr, "failed to parse client conf: %s\n", label);
    return fail(cl);
  }
  if (in->server_port == 0) in->server_port = CLIENT_DEFAULT_PORT;
  char value[256];
  if (client_conf_apply_dns(in->conf_text, &in->apply_dns, value, sizeof value) != 0) {
    char shown[64];
    copy_safe(shown, sizeof shown, value, true);
    std::fprintf(stderr, "Error: apply_dns in %s must be yes or no, not '%s'\n", label, shown);
    return fail(cl);
  }
  return 0;
}

// From the profile to the server address. Everything handed on lands in *in; the caller
// releases it on failure.
int load_inputs(command_line &cl, client_inputs *in) {
  ProfileLoad profile;
  struct release {
    ProfileLoad *p;
    ~release() { profile_load_release(p); }
  } release_profile{&profile};

  if (cl.profile != nullptr && client_load_profile(cl.profile, in->static_key, &profile) != 0) return 1;
  if (client_load_lists(cl.profile != nullptr, profile.lists_text,
                        cl.positional(2) != nullptr ? cl.positional(2) : std::getenv("VPN_CLIENT_CONF"),
                        &in->lists) != 0)
    return 1;
  int r;
  if ((r = choose_tun_name(cl, profile, in->tun_name, sizeof in->tun_name)) != 0) return r;
  if (client_take_lock(in->tun_name, &in->lock_held) != 0) return 1;  // no report: another client runs
  client_start_control_watcher(cl.control);
  in->debug = cl.debug;
  return load_conf_and_key(cl, &profile, in);
}

void release_inputs(client_inputs *in) {
  wipe(in->static_key, sizeof in->static_key);
  std::free(in->conf_text);
  in->conf_text = nullptr;
  lists_free(in->lists);
  in->lists = nullptr;
}

constexpr int SHOWN_HELP = -1;

// Buffering, options, privileges, signals, crypto, profiler. 0 to go on,
// SHOWN_HELP, or the exit code of a failure.
int prepare(command_line &cl) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
  cl.debug = take_flag(&cl.argc, cl.argv, CLIENT_OPT_DEBUG);
  if (cl.argc > 1 && (std::strcmp(cl.argv[1], CLIENT_OPT_HELP_SHORT) == 0 || std::strcmp(cl.argv[1], CLIENT_OPT_HELP) == 0)) {
    print_usage(cl.argv0);
    return SHOWN_HELP;
  }
  if (cl.argc > 1 && std::strcmp(cl.argv[1], CLIENT_OPT_VERSION) == 0) {
    print_version(stdout, "vpn_client");
    return SHOWN_HELP;
  }
  if (cl.argc <= 1 && std::getenv("VPN_TUN") == nullptr) {
    std::fputs(GUI_MESSAGE, stderr);
    return 1;
  }
  char host[256];
  if (date_url_host(online_date_url(), host, sizeof host) != 0) {
    std::fprintf(stderr, "Error: VPN_DATE_URL must be an http:// or https:// URL with a host: %s\n",
                 online_date_url());
    return 1;
  }
  if (client_check_privileges(cl.argv0) != 0) return 1;
  client_install_signals();
  if (hs_init() != 0) {
    std::fputs("hs_init failed\n", stderr);
    return 1;
  }
  if (dc_init() != 0) {
    std::fputs("dc_init failed\n", stderr);
    return 1;
  }
  if (cl.debug) prof_set_enabled(1);
  if (cl.argc > 1) {
    cl.profile = take_option(&cl.argc, cl.argv, CLIENT_OPT_PROFILE);
    cl.control = take_option(&cl.argc, cl.argv, CLIENT_OPT_CONTROL);
  }
  return 0;
}

}  // namespace
}  // namespace vpn

int main(int argc, char **argv) {
  using namespace vpn;
  command_line cl{argc, argv, argc > 0 && argv[0] != nullptr ? argv[0] : "vpn_client"};
  if (argc < 1) {  // no argv[0]: the options start at position 1 of an argv we make
    static char *none[] = {const_cast<char *>("vpn_client"), nullptr};
    cl.argc = 1;
    cl.argv = none;
  }
  const int r = prepare(cl);
  if (r != 0) return r == SHOWN_HELP ? 0 : r;
  if (load_inputs(cl, &g_inputs) != 0) {
    release_inputs(&g_inputs);
    return 1;
  }
  const int code = client_run(&g_inputs);
  wipe(g_inputs.static_key, sizeof g_inputs.static_key);
  return code;
}
