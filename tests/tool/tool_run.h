// Runs the built vpn_tool as a user does, with its output captured.
#pragma once

#include <string>
#include <vector>

#include "profile/test_archive.h"

namespace vpn::tool_test {

struct Result {
  int status = -1;  // exit status, or -1 when the tool did not exit normally
  std::string out;
  std::string err;
};

// Runs vpn_tool with args in an environment from which VPN_ALLOW_INSECURE_KEY is removed;
// an extra_env entry "NAME=value" sets a variable, a bare "NAME" removes it. Standard input
// is stdin_path.
Result run_tool(const vpn::test::TempDir &dir, const std::vector<std::string> &args,
                const std::vector<std::string> &extra_env = {}, const std::string &stdin_path = "/dev/null");

}  // namespace vpn::tool_test
