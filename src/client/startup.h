// vpn_client start-up: the pieces main() strings together, from the command line to a
// filled client_inputs. Each either succeeds or prints its own message; the exit code and
// the profiler report before it are main()'s decision.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/client.h"
#include "profile/profile_load.h"

namespace vpn {

inline constexpr std::size_t CLIENT_PATH_MAX = 1024;      // profile path, lists.conf path
inline constexpr std::size_t CLIENT_KEY_PATH_MAX = 256;   // key path and key member
inline constexpr std::size_t CLIENT_DATE_LEN = 10;        // "DD.MM.YYYY"

// ---- command line --------------------------------------------------------------------

// Every option of the command line. The parsers take them by these names and the manual
// page's test reads the table, so an option added here is one the page has to describe.
inline constexpr const char CLIENT_OPT_DEBUG[] = "--debug";
inline constexpr const char CLIENT_OPT_PROFILE[] = "--profile";
inline constexpr const char CLIENT_OPT_CONTROL[] = "--control";
inline constexpr const char CLIENT_OPT_HELP_SHORT[] = "-h";
inline constexpr const char CLIENT_OPT_HELP[] = "--help";
inline constexpr const char CLIENT_OPT_VERSION[] = "--version";
inline constexpr const char *const CLIENT_OPTIONS[] = {CLIENT_OPT_DEBUG, CLIENT_OPT_PROFILE, CLIENT_OPT_CONTROL,
                                                       CLIENT_OPT_HELP_SHORT, CLIENT_OPT_HELP, CLIENT_OPT_VERSION};

// Removes the first argv[i] (i >= 1) equal to flag; true when there was one.
[[nodiscard]] bool take_flag(int *argc, char **argv, const char *flag);
// Removes the first argv[i] (i >= 1) equal to name together with the argument after it and
// returns that argument; null (and nothing removed) when there is none or nothing follows.
[[nodiscard]] const char *take_option(int *argc, char **argv, const char *name);
// The usage text on standard error.
void print_usage(const char *argv0);

// ---- privileges, signals, control watcher, lock -------------------------------------

// 0 when the process may change the network configuration (root, or CAP_NET_ADMIN, which
// is then raised into the ambient set so the commands the client runs keep it); else 1
// after the message.
[[nodiscard]] int client_check_privileges(const char *argv0);
// SIGPIPE ignored; SIGINT and SIGTERM set stop_requested (no SA_RESTART).
void client_install_signals();
// A detached thread that sets stop_requested once a read from path returns. Failures to
// open or to start it are silent: the client then runs without a watcher.
void client_start_control_watcher(const char *path);
// 0 when the per-interface lock is held (the journal of a run that ended without its
// teardown then undone, with its line), or no lock file could be opened; 1 after the
// message when another client holds it or that journal is refused.
// *held says whether this process holds it (and so may keep the journal).
[[nodiscard]] int client_take_lock(const char *tun_name, bool *held);

// ---- online date and key selection --------------------------------------------------

// The online date source in force: VPN_DATE_URL when set and not empty, else the URL
// fixed at build time.
[[nodiscard]] const char *online_date_url();
// Host of an http:// or https:// URL (user information and port left out). 0, or -1 for
// any other URL, one with blanks or control characters, or a host that does not fit.
[[nodiscard]] int date_url_host(const char *url, char *host, std::size_t size);
// The host that messages name for the date source in force (the URL itself when it is
// not usable; start-up refuses such a VPN_DATE_URL).
[[nodiscard]] const char *online_date_host(char *buf, std::size_t size);
// Finds the Date header in curl's output as it arrives: lines are cut as a 512-byte fgets
// cuts them, and the first one that begins with "date:" in any case gives the value (blanks
// after the colon skipped, at most 127 characters).
struct date_header_scan {
  static constexpr std::size_t LINE_CHARS = 511;
  static constexpr std::size_t VALUE_CHARS = 127;
  char line[LINE_CHARS + 1] = {};
  std::size_t len = 0;
  char value[VALUE_CHARS + 1] = {};
  bool found = false;

  void feed(const char *p, std::size_t n);
  void finish();  // the last line, when the output does not end with a line break

 private:
  void end_line();
};
// "DD.MM.YYYY" from the value of a Date header ("Thu, 05 Jun 2025 23:59:59 GMT"). 0 or -1.
[[nodiscard]] int date_from_http_value(const char *value, char out[CLIENT_DATE_LEN + 1]);
// Today's date from the Date header of a HEAD request to the date source, run with curl.
// Gives up as soon as stop_requested is set. 0, or -1 on any failure.
[[nodiscard]] int fetch_online_date(char *out, std::size_t cap);

struct key_choice {
  char path[CLIENT_KEY_PATH_MAX] = {};
  char date[CLIENT_DATE_LEN + 1] = {};  // empty: the key carries no date
  bool date_check = false;
};
// File mode: what key_spec names. 0, or -1 (the on_date failure line already printed).
[[nodiscard]] int resolve_key_spec(const char *key_spec, key_choice *out);
// Loads the key of a resolved key_spec and prints what was chosen. 0, or 1 after the
// failure lines.
[[nodiscard]] int client_load_file_key(const char *key_spec, const key_choice &choice,
                                       std::uint8_t key[HS_KEY_LEN]);

// ---- profile mode --------------------------------------------------------------------

// Reads client.conf, the key and lists.conf from the profile named by value (a path, a
// profile name or "-" for standard input) and prints the two profile lines. 0, or 1 after
// the message.
[[nodiscard]] int client_load_profile(const char *value, std::uint8_t key[HS_KEY_LEN], ProfileLoad *out);

// ---- lists, configuration text -------------------------------------------------------

// Creates the store and fills it: in profile mode from lists_text (null: no lists), in
// file mode from VPN_LISTS or the lists.conf beside conf_path. Prints the summary line.
// 0 and *out, or 1 after the message.
[[nodiscard]] int client_load_lists(bool profile_mode, const char *lists_text, const char *conf_path,
                                    RoutingLists **out);
// apply_dns of a client.conf text: 0 with *out (absent: no); -1 for a value other than yes
// or no, which is left in value.
[[nodiscard]] int client_conf_apply_dns(const char *conf_text, bool *out, char *value, std::size_t size);
// The whole file as a heap, NUL-terminated text, or null.
[[nodiscard]] char *read_text_file(const char *path);

}  // namespace vpn
