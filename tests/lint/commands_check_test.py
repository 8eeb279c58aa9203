#!/usr/bin/env python3
"""commands_check.py on small trees of its own: each case changes the tree and names the lines
the check must print (or must not) and its exit code. The first case is the clean tree, with
words that only look like commands (arguments, case patterns, for lists, here-documents)."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "commands_check.py")

SETUP = """#!/usr/bin/env bash
pkgs=(
  iproute2 ethtool  # a comment in the list
  procps python3
)
"""
TABLE = """[base]
bash coreutils
[commands]
bash: bash
coreutils: cat env sleep timeout
iproute2: ip
ethtool: ethtool
procps: sysctl
python3: python3
openvpn: openvpn
[ignore]
"""
CPP = """#include <cstdlib>
static int sh(const std::string &cmd) { return std::system(cmd.c_str()); }
void f(const std::string &ns) {
  const std::string in = "ip netns exec " + ns + " ";
  (void)sh(in + "ethtool -k x0 | cat");
}
"""
SHELL = """#!/usr/bin/env bash
ns_c() { ip netns exec "$C" "$@"; }
case $1 in
  frob0) ns_c sysctl -q -w a=1 ;;
esac
for x in frob0 two; do sleep 1; done
cat <<EOF
frob0 here
EOF
cat <<<"frob0"
"""
BENCH = """#!/usr/bin/env python3
APT_NEEDS = {"openvpn": "openvpn"}
def sh(cmd):
    pass
sh(["openvpn", "--version"])
"""
BASE = {"scripts/setup": SETUP, "tests/lint/commands.txt": TABLE, "tests/a/a_test.cc": CPP,
        "tests/a/b.sh": SHELL, "bench/tunnel": BENCH}

NONE = "no package in scripts/setup provides it"
CASES = [
    # name, files changed, exit code, lines the output must hold, words it must not
    ("the tree as it is", {}, 0, [], ["frob0", "two"]),
    ("ethtool left out of scripts/setup", {"scripts/setup": SETUP.replace(" ethtool", "")}, 1,
     [f"tests/a/a_test.cc:5: ethtool: {NONE}"], ["b.sh"]),
    ("made-up commands in each command position of a script",
     {"tests/a/b.sh": SHELL + "x=$(frob1 -a)\n"             # 11
                              "true && timeout 5 frob2\n"   # 12
                              "ns_c frob3 arg\n"            # 13
                              "ip netns exec n1 env A=1 frob4\n"
                              "if frob5; then :; fi\n"      # 15
                              "wrap=(setsid frob6)\n"       # 16
                              "\"${wrap[@]}\" x\n"
                              "sh -c 'cat a | frob7'\n"},   # 18
     1, [f"tests/a/b.sh:{n}: frob{k}: {NONE}" for n, k in
         ((11, 1), (12, 2), (13, 3), (14, 4), (15, 5), (16, 6), (18, 7))] +
        ["tests/a/b.sh:16: setsid"], ["frob0"]),
    ("a made-up command in C++ and in Python argv lists",
     {"tests/a/a_test.cc": CPP + "int g(bool c) { return std::system(c ? \"cat y\" : \"frob8 x\"); }\n",
      "tests/a/c.py": "import subprocess\ncmd = [\"frob9\", \"x\"]\nsubprocess.run(cmd)\n"},
     1, [f"tests/a/a_test.cc:7: frob8: {NONE}", f"tests/a/c.py:3: frob9: {NONE}"], []),
    ("a table entry whose package scripts/setup lacks",
     {"tests/lint/commands.txt": TABLE.replace("[ignore]", "frob-utils: frob\n[ignore]")}, 1,
     ["frob: its package frob-utils is neither in scripts/setup nor in [base]"], []),
    ("a package only the benchmark installs, run by a test",
     {"tests/a/b.sh": SHELL + "openvpn --version\n"}, 1,
     [f"tests/a/b.sh:11: openvpn: {NONE} (tests/lint/commands.txt takes it from openvpn, "
      "which only bench/tunnel installs)"], ["bench/tunnel:"]),
    ("an exception", {"tests/a/b.sh": SHELL + "frob1\n",
                      "tests/lint/commands.txt": TABLE + "tests/a/b.sh frob1  # why\n"}, 0, [], ["frob1"]),
]


def run_case(files):
    with tempfile.TemporaryDirectory(prefix="cmdcheck.") as root:
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        r = subprocess.run([sys.executable, CHECK, "--root", root, "--no-dpkg"], capture_output=True, text=True,
                           timeout=60)
        return r.returncode, r.stdout + r.stderr


def main():
    failed = 0
    for name, change, want_rc, want, unwanted in CASES:
        rc, out = run_case(dict(BASE, **change))
        bad = [f"exit {rc}, not {want_rc}"] if rc != want_rc else []
        bad += [f"no line '{w}'" for w in want if w not in out]
        bad += [f"names '{u}'" for u in unwanted if u in out]
        print(f"{'ok  ' if not bad else 'FAIL'} {name}")
        if bad:
            failed += 1
            print("  " + "\n  ".join(bad) + "\n  output:\n    " + out.replace("\n", "\n    "))
    print(f"{len(CASES) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
