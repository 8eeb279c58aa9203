// The manual pages against the programs themselves: every option, tool command and
// environment variable that a program's usage text names, and every option of the
// client's option table, must appear in its page; and every page renders without a
// warning.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "client/startup.h"

namespace {

const std::string kPages = VPN_SOURCE_DIR "/packaging/man/";

struct Program {
  const char *binary;
  const char *page;
};

const Program kPrograms[] = {
    {VPN_CLIENT_BIN, "vpn_client.8"},
    {VPN_SERVER_BIN, "vpn_server.8"},
    {VPN_TOOL_BIN, "vpn_tool.1"},
};

const char *const kAllPages[] = {"vpn_client.8", "vpn_server.8", "vpn_tool.1", "client.conf.5", "lists.conf.5"};

std::string shell_quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Standard output and standard error of a shell command, together.
std::string run(const std::string &command) {
  std::string out;
  std::FILE *p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  (void)::pclose(p);
  return out;
}

std::string usage_of(const Program &p) { return run(shell_quote(p.binary) + " --help"); }

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "-x" and "--long-name" wherever a word starts with them.
std::set<std::string> options_in(const std::string &text) {
  std::set<std::string> found;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '-' || (i > 0 && (word_char(text[i - 1]) || text[i - 1] == '.'))) continue;
    std::size_t j = i + 1;
    if (j < text.size() && text[j] == '-') ++j;
    if (j >= text.size() || !letter(text[j])) continue;
    std::size_t end = j;
    while (end < text.size() && word_char(text[end])) ++end;
    found.insert(text.substr(i, end - i));
    i = end;
  }
  return found;
}

// NAME=... where NAME is an upper-case identifier with an underscore.
std::set<std::string> variables_in(const std::string &text) {
  std::set<std::string> found;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((i > 0 && word_char(text[i - 1])) || text[i] < 'A' || text[i] > 'Z') continue;
    std::size_t end = i;
    while (end < text.size() && ((text[end] >= 'A' && text[end] <= 'Z') || text[end] == '_' ||
                                 (text[end] >= '0' && text[end] <= '9')))
      ++end;
    const std::string name = text.substr(i, end - i);
    if (end < text.size() && text[end] == '=' && name.find('_') != std::string::npos) found.insert(name);
    i = end;
  }
  return found;
}

// The commands of the tool's "Usage:" lines ("  vpn_tool NAME ...").
std::set<std::string> tool_commands_in(const std::string &usage) {
  std::set<std::string> found;
  std::istringstream lines(usage);
  std::string line;
  const std::string lead = "  vpn_tool ";
  while (std::getline(lines, line)) {
    if (line.rfind(lead, 0) != 0) continue;
    std::size_t end = lead.size();
    while (end < line.size() && (letter(line[end]) || line[end] == '-')) ++end;
    if (end > lead.size() && letter(line[lead.size()])) found.insert(line.substr(lead.size(), end - lead.size()));
  }
  return found;
}

// The page's text with the roff escapes that can stand inside a word taken out.
std::string page_text(const std::string &page) {
  std::ifstream f(kPages + page);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string src = ss.str();
  std::string out;
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (src[i] != '\\' || i + 1 >= src.size()) {
      out += src[i];
      continue;
    }
    const char e = src[i + 1];
    if (e == '-') {
      out += '-';
      ++i;
    } else if (e == '&' || e == ':') {
      ++i;
    } else if (e == 'f') {  // \fB, \fI, \fR, \fP, \f(CW, \f[...]
      i += 2;
      if (i < src.size() && src[i] == '(') i += 2;
      else if (i < src.size() && src[i] == '[') i = src.find(']', i);
    } else if (e == 'e') {
      out += '\\';
      ++i;
    } else {
      out += src[i];
    }
  }
  return out;
}

// The token as a word of its own: not a piece of a longer option or name.
bool mentions(const std::string &text, const std::string &token) {
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 1)) {
    const bool left = at == 0 || !word_char(text[at - 1]);
    const std::size_t after = at + token.size();
    const bool right = after >= text.size() || !word_char(text[after]);
    if (left && right) return true;
  }
  return false;
}

TEST(ManPages, EveryOptionOfTheUsageTextIsInThePage) {
  for (const Program &p : kPrograms) {
    const std::string usage = usage_of(p);
    const std::set<std::string> options = options_in(usage);
    ASSERT_FALSE(options.empty()) << p.binary << " --help printed no option:\n" << usage;
    const std::string page = page_text(p.page);
    for (const std::string &o : options) EXPECT_TRUE(mentions(page, o)) << o << " is not in " << p.page;
  }
}

TEST(ManPages, EveryOptionOfTheClientsTableIsInItsPage) {
  const std::string page = page_text("vpn_client.8");
  for (const char *o : vpn::CLIENT_OPTIONS) EXPECT_TRUE(mentions(page, o)) << o << " is not in vpn_client.8";
}

TEST(ManPages, EveryToolCommandIsInThePage) {
  const Program &tool = kPrograms[2];
  const std::set<std::string> commands = tool_commands_in(usage_of(tool));
  ASSERT_FALSE(commands.empty());
  const std::string page = page_text(tool.page);
  for (const std::string &c : commands) EXPECT_TRUE(mentions(page, c)) << c << " is not in " << tool.page;
}

// Every server option is also a server.conf key: --max-clients is max_clients=.
TEST(ManPages, EveryServerSettingIsInThePage) {
  const Program &server = kPrograms[1];
  const std::string page = page_text(server.page);
  for (const std::string &o : options_in(usage_of(server))) {
    if (o.rfind("--", 0) != 0 || o == "--help" || o == "--config" || o == "--version") continue;
    std::string key = o.substr(2);
    for (char &c : key) c = c == '-' ? '_' : c;
    EXPECT_TRUE(mentions(page, key)) << "setting " << key << " is not in " << server.page;
  }
}

TEST(ManPages, EveryVariableOfTheUsageTextIsInThePage) {
  for (const Program &p : kPrograms) {
    const std::string page = page_text(p.page);
    for (const std::string &v : variables_in(usage_of(p))) EXPECT_TRUE(mentions(page, v)) << v << " is not in " << p.page;
  }
}

bool have(const char *program) {
  return run(std::string("command -v ") + program + " >/dev/null && echo yes").find("yes") != std::string::npos;
}

TEST(ManPages, RenderWithoutWarnings) {
  if (!have("groff")) GTEST_SKIP() << "groff is not installed";
  const bool with_man = have("man");
  for (const char *page : kAllPages) {
    const std::string path = shell_quote(kPages + page);
    // -k: the pages are UTF-8 (lists.conf quotes the client's Russian messages).
    EXPECT_EQ(run("groff -k -man -Tutf8 -ww -z " + path), "") << page;
    if (with_man) {
      EXPECT_EQ(run("{ MANWIDTH=80 man -l --warnings=w " + path + " >/dev/null; }"), "") << page;
    }
  }
}

}  // namespace
