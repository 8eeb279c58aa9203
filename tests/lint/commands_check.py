#!/usr/bin/env python3
"""Every program that a test, script or benchmark of this tree runs must come from a Debian
package that scripts/setup installs (files under bench/ may also use the packages of
bench/tunnel's APT_NEEDS, which the benchmark installs itself), so that a missing package
shows here, on a developer's machine, and not as a failing test on a fresh one.

  commands_check.py [--root DIR] [--no-dpkg]

Reads tests/lint/commands.txt (each command's package, the base set, the exceptions),
scripts/setup's pkgs=( ... ) and bench/tunnel's APT_NEEDS. Finds the commands that:
  - shell scripts run: words in command position (line start, after | ; & && || ( $( `
    then do else ...), and the command behind wrappers (ip netns exec NS, timeout N,
    taskset -c X, setsid, env VAR=x, sudo, exec, unshare, nsenter, sh -c '...', and the
    script's own functions that run "$@"), `command -v X` probes, argv arrays such as
    wrap=(unshare -m ...), and /usr/bin/X or /sbin/X paths;
  - Python scripts run: the argv lists given to subprocess, sh() and spawn(), also through
    a variable assigned in the same function, and shutil.which("X");
  - C++ code runs: the strings given to std::system, popen, sh, sh_out, run, output, peer,
    run_command and read_command_line (pieces joined by +, a ?: taken both ways, a name
    replaced by the string it was set to in the same file), and execlp-style program names;
  - CMake runs at configure time: COMMAND words.
What is not seen: a command that reaches a runner only through a table field, a parameter
or a variable set elsewhere; such a command counts as the program's own path.
Each command must be a shell builtin or keyword, a function of the script (or of a file it
sources or that sources it), a listed exception, or in the table with a package of the
lists above. Where a command is installed here, dpkg must name its table package (or a
direct dependency of it) as the owner of the file, so the table cannot lie.
Standard library only; needs no root.
"""
import ast
import os
import re
import subprocess
import sys

TABLE = "tests/lint/commands.txt"
SETUP = "scripts/setup"
BENCH_INSTALL = "bench/tunnel"
SCAN_DIRS = ("tests", "scripts", "bench", "fuzz", "packaging", "src", ".ci")
SKIP_DIRS = {".git", "corpus"}
BIN_DIRS = ("/usr/sbin", "/usr/bin", "/sbin", "/bin")

BUILTINS = set("""
. : [ alias bg bind break builtin caller cd command compgen complete compopt continue declare
dirs disown echo enable eval exec exit export false fc fg getopts hash help history jobs kill
let local logout mapfile popd printf pushd pwd read readarray readonly return set shift shopt
source suspend test times trap true type typeset ulimit umask unalias unset wait
""".split())
KEYWORDS = set("if then else elif fi case esac for select while until do done in function time { } ! [[ ]] coproc".split())
GAP = "\x01"  # stands for text only known at run time
SYSTEM_PATH = re.compile(r"(?<![\w/.$}\x01-])/(?:usr/)?s?bin/([A-Za-z0-9_.+-]+)")
NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
ASSIGN = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(\[[^]]*\])?\+?=")

# Wrappers: the options that take a value, and how many operands come before the command.
WRAPPERS = {
    "exec": ({"-a"}, 0),
    "sudo": ({"-u", "-g", "-C", "-D", "-h", "-p", "-r", "-t", "-U"}, 0),
    "setsid": (set(), 0),
    "nohup": (set(), 0),
    "nice": ({"-n"}, 0),
    "ionice": ({"-c", "-n", "-p", "-P", "-u"}, 0),
    "stdbuf": ({"-i", "-o", "-e"}, 0),
    "timeout": ({"-s", "-k", "--signal", "--kill-after"}, 1),
    "taskset": (set(), 1),
    "env": ({"-u", "-C", "-S", "--unset", "--chdir"}, 0),
    "unshare": ({"--propagation", "--setgroups", "--map-user", "--map-group", "-S", "-G", "-R", "-w",
                 "--setuid", "--setgid", "--root", "--wd"}, 0),
    "nsenter": ({"-t", "--target", "-S", "-G", "--setuid", "--setgid", "-r", "-w"}, 0),
    "xargs": ({"-n", "-P", "-I", "-d", "-a", "-s", "-L", "-E"}, 0),
    "strace": ({"-o", "-e", "-p", "-s", "-u"}, 0),
    "valgrind": (set(), 0),
    "watch": ({"-n"}, 0),
}
PROBES = {"command", "type", "hash", "which"}  # command -v X, type X: X must be there
SHELLS = {"sh", "bash", "dash"}


class Use:
    def __init__(self, path, line, cmd, shell):
        self.path, self.line, self.cmd, self.shell = path, line, cmd, shell


# ---------------------------------------------------------------------------------------------
# Shell

class Word:
    def __init__(self, line):
        self.line = line
        self.val = []          # text with each expansion as GAP
        self.dynamic = False   # holds an expansion
        self.subs = []         # (text, line) of $( ), ` `, <( )
        self.array = None      # (name, text, line) of NAME=( ... )
        self.allargs = False   # the word is "$@"
        self.raw = ""          # as written

    @property
    def approx(self):
        return "".join(self.val)

    @property
    def static(self):
        return None if self.dynamic else self.approx


def match_close(text, i, open_c="(", close_c=")"):
    """Index of the bracket closing the one at i, past quotes and escapes."""
    depth, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "\\":
            i += 2
            continue
        if c == "'":
            j = text.find("'", i + 1)
            i = n if j < 0 else j + 1
            continue
        if c == '"':
            i += 1
            while i < n and text[i] != '"':
                i += 2 if text[i] == "\\" else 1
            i += 1
            continue
        if c == open_c:
            depth += 1
        elif c == close_c:
            depth -= 1
            if depth == 0:
                return i
        i += 1
    return n - 1


def lex_dollar(text, i, w, quoted, line_at):
    """A $ expansion at i into word w; returns the index after it."""
    n = len(text)
    if text.startswith("$((", i):
        j = match_close(text, i + 1)
        w.val.append(GAP)
        w.dynamic = True
        return j + 1
    if text.startswith("$(", i):
        j = match_close(text, i + 1)
        w.subs.append((text[i + 2:j], line_at(i)))
        w.val.append(GAP)
        w.dynamic = True
        return j + 1
    if text.startswith("${", i):
        j = match_close(text, i + 1, "{", "}")
        w.val.append(GAP)
        w.dynamic = True
        return j + 1
    if text.startswith("$'", i) and not quoted:
        j = i + 2
        while j < n and text[j] != "'":
            j += 2 if text[j] == "\\" else 1
        w.val.append(text[i + 2:j])
        return j + 1
    if i + 1 < n and (text[i + 1] in "@*#?$!-" or text[i + 1].isdigit()):
        w.val.append(GAP)
        w.dynamic = True
        return i + 2
    m = NAME.match(text, i + 1)
    if m:
        w.val.append(GAP)
        w.dynamic = True
        return m.end()
    w.val.append("$")
    return i + 1


def lex_backtick(text, i, w, line_at):
    """`...` from i (a command substitution): its text goes to w.subs; returns the next index."""
    j = text.find("`", i + 1)
    j = len(text) if j < 0 else j
    w.subs.append((text[i + 1:j], line_at(i)))
    w.val.append(GAP)
    w.dynamic = True
    return j + 1


def lex_word(text, i, line):
    """A word from i; returns (Word, next index). Lines of nested text are counted from line."""
    w = Word(line)
    n, start = len(text), i

    def sub_line(k):
        return line + text.count("\n", start, k)

    while i < n:
        c = text[i]
        if c in " \t\n;&|()<>":
            if c == "(" and ASSIGN.fullmatch(text[start:i]):
                j = match_close(text, i)
                w.array = (text[start:i].rstrip("+="), text[i + 1:j], sub_line(i))
                w.dynamic = True
                i = j + 1
                continue
            if c in "<>" and i + 1 < n and text[i + 1] == "(" and i == start:
                j = match_close(text, i + 1)
                w.subs.append((text[i + 2:j], sub_line(i)))
                w.dynamic = True
                w.val.append(GAP)
                i = j + 1
                continue
            break
        if c == "\\":
            if text.startswith("\\\n", i):
                i += 2
                continue
            w.val.append(text[i + 1:i + 2])
            i += 2
            continue
        if c == "'":
            j = text.find("'", i + 1)
            j = n if j < 0 else j
            w.val.append(text[i + 1:j])
            i = j + 1
            continue
        if c == '"':
            i += 1
            while i < n and text[i] != '"':
                d = text[i]
                if d == "\\" and i + 1 < n and text[i + 1] in '$`"\\\n':
                    if text[i + 1] != "\n":
                        w.val.append(text[i + 1])
                    i += 2
                elif d == "$":
                    i = lex_dollar(text, i, w, True, sub_line)
                elif d == "`":
                    i = lex_backtick(text, i, w, sub_line)
                else:
                    w.val.append(d)
                    i += 1
            i += 1
            continue
        if c == "$":
            i = lex_dollar(text, i, w, False, sub_line)
            continue
        if c == "`":
            i = lex_backtick(text, i, w, sub_line)
            continue
        w.val.append(c)
        i += 1
    w.raw = text[start:i]
    if w.raw in ('"$@"', "$@", '"${@}"', "${@}"):
        w.allargs = True
    return w, i


OPS = ("&&", "||", ";;&", ";;", ";&", "|&", "&>>", "&>", "<<<", "<<-", "<<", ">>", ">&", "<&", "<>", ">|",
       "(", ")", "|", "&", ";", "<", ">")
REDIRS = {"&>>", "&>", "<<<", "<<-", "<<", ">>", ">&", "<&", "<>", ">|", "<", ">"}


def lex(text, line):
    """Tokens: ("w", Word), ("op", str, line), ("redir", str, line, heredoc holder)."""
    toks, i, n, pending = [], 0, len(text), []
    while i < n:
        c = text[i]
        if text.startswith("\\\n", i):
            i += 2
            line += 1
            continue
        if c in " \t\r":
            i += 1
            continue
        if c == "\n":
            toks.append(("op", "\n", line))
            line += 1
            i += 1
            for delim, strip, holder in pending:  # here-document bodies follow the line
                body_line = line
                lines = []
                while i < n:
                    j = text.find("\n", i)
                    j = n if j < 0 else j
                    ln = text[i:j]
                    i = j + 1
                    line += 1
                    if (ln.lstrip("\t") if strip else ln) == delim:
                        break
                    lines.append(ln)
                holder.append(("\n".join(lines), body_line))
            pending = []
            continue
        if c == "#":
            j = text.find("\n", i)
            i = n if j < 0 else j
            continue
        if text.startswith("((", i):
            j = match_close(text, i)
            line += text.count("\n", i, j)
            toks.append(("arith", line))
            i = j + 1
            continue
        if c in "<>" and i + 1 < n and text[i + 1] == "(":
            w, i2 = lex_word(text, i, line)
            line += text.count("\n", i, i2)
            toks.append(("w", w))
            i = i2
            continue
        op = next((o for o in OPS if text.startswith(o, i)), None)
        if op:
            i += len(op)
            if op in REDIRS:
                holder = []
                toks.append(("redir", op, line, holder))
                if op in ("<<", "<<-"):
                    while i < n and text[i] in " \t":
                        i += 1
                    w, i = lex_word(text, i, line)
                    pending.append((w.approx, op == "<<-", holder))
                    toks.append(("w", w))
            else:
                toks.append(("op", op, line))
            continue
        w, i2 = lex_word(text, i, line)
        line += text.count("\n", i, i2)
        i = i2
        if w.raw.isdigit() and i < n and text[i] in "<>":
            continue  # a file descriptor number: 2>/dev/null
        if w.raw.startswith("{") and w.raw.endswith("}") and len(w.raw) > 2 and i < n and text[i] in "<>":
            continue  # {fd}>file
        toks.append(("w", w))
    return toks


class Simple:
    """One simple command as written: its words, the function it is in, its here-documents."""
    def __init__(self, words, func, heredocs):
        self.words, self.func, self.heredocs = words, func, heredocs


class ShellFile:
    def __init__(self, path):
        self.path = path
        self.simples = []
        self.funcs = set()   # the functions it defines
        self.sources = []    # names of the files it names (sources, runs)
        self.arrays = {}     # NAME -> [words of each NAME=( ... )]


def parse_shell(text, line, sf, func=None):
    toks = lex(text, line)
    argv, heredocs = [], []
    cmdpos = True
    case_stack = []          # "pattern" or "body"
    skip = None              # "for", "case", "[[", "funcname": words that are no command
    braces = []              # function name or None for each open {
    pending_func = None
    cur_func = func
    i = 0

    def flush():
        nonlocal argv, heredocs
        if argv:
            sf.simples.append(Simple(argv, cur_func, heredocs))
        argv, heredocs = [], []

    def subs_of(w):
        for t, ln in w.subs:
            parse_shell(t, ln, sf, cur_func)
        if w.array:
            inner = [t[1] for t in lex(w.array[1], w.array[2]) if t[0] == "w"]
            sf.arrays.setdefault(w.array[0], []).append(inner)
            for x in inner:
                subs_of(x)

    while i < len(toks):
        t = toks[i]
        kind = t[0]
        if kind == "arith":
            i += 1
            continue
        if kind == "op":
            op = t[1]
            if op == "(" and len(argv) == 1 and i + 1 < len(toks) and toks[i + 1][:2] == ("op", ")") \
                    and argv[0].static and skip is None:
                pending_func = argv[0].static
                sf.funcs.add(pending_func)
                argv = []
                i += 2
                cmdpos = True
                continue
            flush()
            if case_stack and case_stack[-1] == "pattern":
                if op == ")":
                    case_stack[-1] = "body"
                    cmdpos = True
            elif op in (";;", ";&", ";;&"):
                if case_stack:
                    case_stack[-1] = "pattern"
            elif op == ")":
                cmdpos = False
            else:
                if skip == "for" and op in (";", "\n"):
                    skip = None
                cmdpos = True
            i += 1
            continue
        if kind == "redir":
            if t[1] in ("<<", "<<-"):
                heredocs.append(t[3])
            if i + 1 < len(toks) and toks[i + 1][0] == "w":
                subs_of(toks[i + 1][1])
                i += 2
            else:
                i += 1
            continue
        w = t[1]
        i += 1
        subs_of(w)
        s = w.static
        if skip == "funcname":
            pending_func = s
            if s:
                sf.funcs.add(s)
            skip = None
            if i + 1 < len(toks) and toks[i][:2] == ("op", "(") and toks[i + 1][:2] == ("op", ")"):
                i += 2
            cmdpos = True
            continue
        if skip == "for":
            continue
        if skip == "case":
            if s == "in":
                skip = None
                case_stack.append("pattern")
            continue
        if skip == "[[":
            if s == "]]":
                skip = None
            continue
        if case_stack and case_stack[-1] == "pattern":
            if s == "esac":
                case_stack.pop()
                cmdpos = False
            continue
        if not argv and cmdpos and s in KEYWORDS:
            if s in ("for", "select"):
                skip = "for"
            elif s == "case":
                skip = "case"
            elif s == "[[":
                skip = "[["
            elif s == "function":
                skip = "funcname"
            elif s == "{":
                braces.append(pending_func)
                if pending_func:
                    cur_func = pending_func
                pending_func = None
            elif s == "}":
                if braces:
                    done = braces.pop()
                    if done:
                        cur_func = next((b for b in reversed(braces) if b), func)
                cmdpos = False
            elif s in ("fi", "done", "esac"):
                if s == "esac" and case_stack:
                    case_stack.pop()
                cmdpos = False
            continue
        argv.append(w)
    flush()


ARRAY_RUN = re.compile(r'"?\$\{(\w+)\[[@*]\]\}"?')


def shell_files_sources(sf):
    """The files a script names (sources, runs): they share their functions."""
    for s in sf.simples:
        for w in s.words:
            if "/" in w.approx or w.approx.endswith(".sh"):
                # What follows the last run-time part ("$(dirname "$0")/../x.sh"): relative
                # to the script's own folder.
                sf.sources.append(w.approx.rsplit(GAP, 1)[-1].lstrip("/"))





# ---------------------------------------------------------------------------------------------
# Commands out of one argv (shell words or Python/C++ strings)

class Item:
    """A word of an argv: its text when known (GAP where not), and whether it is "$@"."""
    def __init__(self, text, line, allargs=False, dynamic=None, raw=""):
        self.text, self.line, self.allargs, self.raw = text, line, allargs, raw
        self.dynamic = (text is None or GAP in text) if dynamic is None else dynamic


def items_of_words(words):
    return [Item(w.approx, w.line, w.allargs, w.dynamic or GAP in w.approx, w.raw) for w in words]


def shift_count(simple):
    """How many operands one `shift` or `shift N` takes."""
    if len(simple.words) > 1 and (simple.words[1].static or "").isdigit():
        return int(simple.words[1].static)
    return 1


class Scanner:
    def __init__(self):
        self.uses = []
        self.wrapper_funcs = {}   # function name -> operands it takes before the command
        self.array_runs = set()   # (file, NAME) where "${NAME[@]}" stands in command position

    def emit(self, path, line, cmd, shell):
        self.uses.append(Use(path, line, cmd, shell))

    def argv(self, items, path, shell, funcs=None, sink=None):
        """Records the command of this argv and of any command it runs."""
        i = 0
        while i < len(items) and items[i].text is not None and not items[i].dynamic and \
                ASSIGN.match(items[i].text) and shell:
            i += 1
        while i < len(items):
            it = items[i]
            if it.allargs:
                if sink is not None:
                    sink.append(True)
                return
            if it.text is None or it.dynamic:
                m = ARRAY_RUN.fullmatch(it.raw)
                if m:
                    self.array_runs.add((path, m.group(1)))
                return
            name = it.text
            if "%" in name:
                return  # a printf format: the program is an argument
            if "/" in name:
                m = re.fullmatch(r"/(?:usr/)?s?bin/([^/]+)", name)
                if not m:
                    return  # a file of this tree or a path given at run time
                name = m.group(1)
            if not name or name.startswith("-"):
                return
            self.emit(path, it.line, name, shell)
            rest = items[i + 1:]
            nxt = self.next_command(name, rest, path, shell, funcs)
            if nxt is None:
                return
            i = i + 1 + nxt

    def next_command(self, name, rest, path, shell, funcs):
        """Index in rest of the command that `name rest...` runs, or None."""
        texts = [r.text if not r.dynamic else None for r in rest]
        if name in PROBES and shell:
            if name == "command" and texts and texts[0] not in ("-v", "-V"):
                return 0  # command X: runs X
            for r in rest:
                if r.text and not r.dynamic and not r.text.startswith("-"):
                    self.emit(path, r.line, os.path.basename(r.text), shell)
            return None
        if name == "ip":
            if texts[:2] == ["netns", "exec"] and len(rest) > 3:
                return 3
            return None
        if name == "perf":
            return texts.index("--") + 1 if "--" in texts else None
        if name in SHELLS:
            for k, t in enumerate(texts):
                if t == "-c" and k + 1 < len(rest):
                    inner = rest[k + 1].text
                    if inner is not None:
                        self.shell_text(inner, rest[k + 1].line, path)
                    return None
                if t is None or not t.startswith("-"):
                    return None
            return None
        if funcs is not None and name in self.wrapper_funcs and name in funcs:
            k = self.wrapper_funcs[name]
            return k if k < len(rest) else None
        if name in WRAPPERS and (shell or name != "exec"):
            with_value, operands = WRAPPERS[name]
            k = 0
            while k < len(rest):
                t = texts[k]
                if t is None:
                    break
                if t == "--":
                    k += 1
                    break
                if not t.startswith("-"):
                    break
                k += 2 if t in with_value else 1
            if name == "env":
                while k < len(rest) and texts[k] is not None and ASSIGN.match(texts[k]):
                    k += 1
            k += operands
            return k if k < len(rest) else None
        return None

    def shell_text(self, text, line, path, funcs=None):
        sf = ShellFile(path)
        parse_shell(text, line, sf)
        for s in sf.simples:
            self.argv(items_of_words(s.words), path, True, funcs)


# ---------------------------------------------------------------------------------------------
# Python

PY_SUBPROCESS = {"run", "Popen", "call", "check_call", "check_output"}
PY_SHELL_STRING = {("os", "system"), ("os", "popen")}
PY_EXEC = {"execv", "execvp", "execvpe", "execl", "execlp", "execle", "execlpe"}


def py_alternatives(node, assigns, depth=0):
    """The argv lists an expression may be: each a list of str or None (unknown)."""
    if depth > 4:
        return [[None]]
    if isinstance(node, (ast.List, ast.Tuple)):
        out = []
        for e in node.elts:
            if isinstance(e, ast.Constant) and isinstance(e.value, str):
                out.append(e.value)
            elif isinstance(e, ast.Starred):
                out.extend(py_alternatives(e.value, assigns, depth + 1)[0])
            else:
                out.append(None)
        return [out]
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Add):
        lefts = py_alternatives(node.left, assigns, depth + 1)
        rights = py_alternatives(node.right, assigns, depth + 1)
        return [a + b for a in lefts for b in rights][:16]
    if isinstance(node, ast.IfExp):
        return py_alternatives(node.body, assigns, depth + 1) + py_alternatives(node.orelse, assigns, depth + 1)
    if isinstance(node, ast.ListComp) and node.generators:
        return py_alternatives(node.generators[0].iter, assigns, depth + 1)
    if isinstance(node, ast.Name) and node.id in assigns:
        out = []
        for v in assigns[node.id]:
            out.extend(py_alternatives(v, assigns, depth + 1))
        return out[:16] or [[None]]
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        return [[node.value]]
    return [[None]]


def py_assigns(scope):
    out = {}
    for n in ast.walk(scope):
        if isinstance(n, ast.Assign):
            for t in n.targets:
                if isinstance(t, ast.Name):
                    out.setdefault(t.id, []).append(n.value)
    return out


def scan_python(text, path, line0, sc):
    try:
        tree = ast.parse(text)
    except SyntaxError:
        return False
    parents = {}
    for p in ast.walk(tree):
        for ch in ast.iter_child_nodes(p):
            parents[ch] = p
    everywhere = py_assigns(tree)
    scopes = {None: everywhere}

    def assigns_for(node):
        """Names set in the function around node, else anywhere in the file."""
        p = parents.get(node)
        while p is not None and not isinstance(p, (ast.FunctionDef, ast.AsyncFunctionDef)):
            p = parents.get(p)
        if p not in scopes:
            scopes[p] = dict(everywhere, **py_assigns(p))
        return scopes[p]

    docs = {id(n.value) for n in ast.walk(tree) if isinstance(n, ast.Expr) and isinstance(n.value, ast.Constant)}
    for n in ast.walk(tree):
        if isinstance(n, ast.Constant) and isinstance(n.value, str) and id(n) not in docs:
            for m in SYSTEM_PATH.finditer(n.value):
                sc.emit(path, line0 + n.lineno - 1, m.group(1), False)
        if not isinstance(n, ast.Call) or not n.args:
            continue
        f = n.func
        fname = f.id if isinstance(f, ast.Name) else f.attr if isinstance(f, ast.Attribute) else None
        owner = f.value.id if isinstance(f, ast.Attribute) and isinstance(f.value, ast.Name) else None
        line = line0 + n.lineno - 1
        arg = n.args[0]
        if (owner, fname) in PY_SHELL_STRING or any(k.arg == "shell" for k in n.keywords):
            if isinstance(arg, ast.Constant) and isinstance(arg.value, str):
                sc.shell_text(arg.value, line, path)
            continue
        if owner == "shutil" and fname == "which":
            if isinstance(arg, ast.Constant) and isinstance(arg.value, str):
                sc.emit(path, line, arg.value, False)
            continue
        if owner == "os" and fname in PY_EXEC:
            if isinstance(arg, ast.Constant) and isinstance(arg.value, str):
                sc.argv([Item(arg.value, line)], path, False)
            continue
        if not ((owner == "subprocess" and fname in PY_SUBPROCESS) or fname in ("sh", "spawn")):
            continue
        for alt in py_alternatives(arg, assigns_for(n)):
            sc.argv([Item(a, line) for a in alt], path, False)
    return True


# ---------------------------------------------------------------------------------------------
# C++

CPP_SINKS = {"system": 0, "popen": 0, "sh": 0, "sh_out": 0, "run": 0, "output": 0, "peer": 0,
             "run_command": 0, "read_command_line": 0}
CPP_EXEC = {"execlp": 0, "execvp": 0, "execl": 0, "execv": 0, "posix_spawnp": 1}
CPP_PUNCT = ("::", "->", "==", "!=", "<=", ">=", "&&", "||", "++", "--", "+=", "<<", ">>")
CPP_ESC = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", '"': '"', "'": "'", "a": "\a"}


CPP_TOKEN = re.compile(r"""
    (?P<nl>\n) | (?P<ws>[ \t\r\f\v]+) | (?P<lc>//[^\n]*) | (?P<bc>/\*.*?\*/)
  | (?:u8|[uUL])?R"(?P<delim>[^(\s]{0,16})\((?P<raw>.*?)\)(?P=delim)"
  | (?:u8|[uUL])?"(?P<str>(?:[^"\\\n]|\\.)*)"
  | (?P<chr>'(?:[^'\\\n]|\\.)*')
  | (?P<id>[A-Za-z_]\w*) | (?P<num>[0-9][0-9A-Za-z_.']*)
  | (?P<p>::|->|==|!=|<=|>=|&&|\|\||\+\+|--|\+=|<<|>>|.)
""", re.S | re.X)
CPP_DEFINE = re.compile(r"\s*#\s*define\s+([A-Za-z_]\w*)[ \t]+(.*)")


def cpp_lines(text):
    """Preprocessor lines blanked (lines kept), but #define NAME text becomes NAME = text;"""
    out, cont = [], False
    for ln in text.split("\n"):
        if cont or ln.lstrip().startswith("#"):
            cont = ln.endswith("\\")
            m = CPP_DEFINE.match(ln)
            out.append(f"{m.group(1)} = {m.group(2).rstrip(chr(92))};" if m else "")
        else:
            out.append(ln)
    return "\n".join(out)


def cpp_tokens(text):
    toks, line = [], 1
    for m in CPP_TOKEN.finditer(cpp_lines(text)):
        kind = m.lastgroup
        if kind in ("nl", "ws", "lc", "bc", "raw", "delim"):
            if kind == "raw" or kind == "delim":
                toks.append(("s", m.group("raw"), line))
            line += m.group(0).count("\n")
            continue
        if kind == "str":
            toks.append(("s", re.sub(r"\\(.)", lambda e: CPP_ESC.get(e.group(1), e.group(1)), m.group("str")), line))
        elif kind == "chr":
            toks.append(("c", m.group(0), line))
        else:
            toks.append((kind if kind in ("id", "num") else "p", m.group(0), line))
    return toks


def cpp_split(toks, seps):
    """Splits at the top-level punctuation in seps."""
    parts, cur, depth = [], [], 0
    for t in toks:
        if t[0] == "p" and t[1] in "([{":
            depth += 1
        elif t[0] == "p" and t[1] in ")]}":
            depth -= 1
        if depth == 0 and t[0] == "p" and t[1] in seps:
            parts.append(cur)
            parts.append(t[1])
            cur = []
            continue
        cur.append(t)
    parts.append(cur)
    return parts


class CppFile:
    def __init__(self, text):
        self.toks = cpp_tokens(text)
        self.inits = {}  # name -> [token lists it is set to]
        t = self.toks
        for k in range(len(t) - 1):
            if t[k][0] == "id" and t[k + 1] == ("p", "=", t[k + 1][2]) and not (k and t[k - 1][1] in (".", "->")):
                depth, j, expr = 0, k + 2, []
                while j < len(t):
                    if t[j][0] == "p" and t[j][1] in "([{":
                        depth += 1
                    elif t[j][0] == "p" and t[j][1] in ")]}":
                        depth -= 1
                        if depth < 0:
                            break
                    elif depth == 0 and t[j][0] == "p" and t[j][1] in (";", ","):
                        break
                    expr.append(t[j])
                    j += 1
                self.inits.setdefault(t[k][1], []).append(expr)

    def alternatives(self, toks, depth=0):
        """The strings an expression may make, GAP where a piece is known only at run time."""
        if depth > 4 or not toks:
            return [GAP]
        parts = cpp_split(toks, "?")
        if len(parts) > 1:
            rest = [x for p in parts[2:] for x in (p if isinstance(p, list) else [("p", p, 0)])]
            branches = [b for b in cpp_split(rest, ":") if isinstance(b, list)]
            out = []
            for b in branches[:2]:
                out += self.alternatives(b, depth + 1)
            return out[:16]
        pieces = [p for p in cpp_split(toks, "+") if isinstance(p, list)]
        outs = [""]
        for p in pieces:
            alts = self.piece(p, depth)
            outs = [a + b for a in outs for b in alts][:16]
        return outs

    def piece(self, p, depth):
        while len(p) >= 4 and p[-4][1] == "." and p[-3][1] in ("c_str", "data", "str") and p[-2][1] == "(" \
                and p[-1][1] == ")":
            p = p[:-4]
        if len(p) >= 3 and p[0][1] == "std" and p[1][1] == "::" and p[2][1] in ("string", "string_view"):
            p = p[3:]
        if not p:
            return [GAP]
        if all(t[0] == "s" for t in p):
            return ["".join(t[1] for t in p)]
        if len(p) == 1 and p[0][0] == "id":
            exprs = self.inits.get(p[0][1], [])
            out = []
            for e in exprs:
                out += self.alternatives(e, depth + 1)
            # An empty string (a default argument, say) says nothing of the command.
            out = [a for a in out if a.strip()]
            return out[:16] or [GAP]
        if p[0][1] in ("(", "{") and p[-1][1] in (")", "}"):
            return self.alternatives(p[1:-1], depth + 1)
        return [GAP]


def scan_cpp(text, path, sc):
    cf = CppFile(text)
    t = cf.toks
    for k, tok in enumerate(t):
        if tok[0] != "id" or k + 1 >= len(t) or t[k + 1][1] != "(":
            continue
        if k and t[k - 1][1] in (".", "->"):
            continue  # a member: server->run()
        sink = CPP_SINKS.get(tok[1])
        execs = CPP_EXEC.get(tok[1])
        if sink is None and execs is None:
            continue
        j, depth, arg = k + 1, 0, []
        while j < len(t):
            if t[j][0] == "p" and t[j][1] in "([{":
                depth += 1
            elif t[j][0] == "p" and t[j][1] in ")]}":
                depth -= 1
                if depth == 0:
                    break
            arg.append(t[j])
            j += 1
        args = [a for a in cpp_split(arg[1:], ",") if isinstance(a, list)]
        idx = sink if sink is not None else execs
        if idx >= len(args) or not args[idx]:
            continue
        line = args[idx][0][2]
        for alt in cf.alternatives(args[idx]):
            if GAP in alt and alt.strip() == GAP:
                continue
            if sink is not None:
                sc.shell_text(alt, line, path)
            else:
                sc.argv([Item(alt, line)], path, False)


# ---------------------------------------------------------------------------------------------
# The tree

def read_text(path):
    with open(path, "rb") as f:
        data = f.read()
    if b"\0" in data:
        return None
    return data.decode("utf-8", "replace")


def kind_of(rel, text):
    first = text.split("\n", 1)[0]
    name = os.path.basename(rel)
    if name in ("CMakeLists.txt",) or name.endswith(".cmake"):
        return "cmake"
    if name.endswith((".cc", ".h", ".cpp", ".hpp")):
        return "cpp"
    if name.endswith(".py") or (first.startswith("#!") and "python" in first):
        return "python"
    if name.endswith(".sh") or (first.startswith("#!") and re.search(r"\b(ba|da)?sh\b", first)) \
            or rel.startswith("packaging/bash-completion/"):
        return "shell"
    return None


def tree_files(root):
    out = []
    for top in SCAN_DIRS:
        base = os.path.join(root, top)
        for d, dirs, files in os.walk(base):
            dirs[:] = sorted(x for x in dirs if x not in SKIP_DIRS)
            for f in sorted(files):
                out.append(os.path.relpath(os.path.join(d, f), root))
    for f in ("CMakeLists.txt",):
        if os.path.exists(os.path.join(root, f)):
            out.append(f)
    return out


def parse_table(path):
    base, table, ignore, errors = set(), {}, {}, []
    section = None
    with open(path) as f:
        for n, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            m = re.fullmatch(r"\[(\w+)\]", line)
            if m:
                section = m.group(1)
                continue
            if section == "base":
                base.update(line.split())
            elif section == "commands":
                pkg, sep, cmds = line.partition(":")
                if not sep or not cmds.split():
                    errors.append(f"{TABLE}:{n}: want 'PACKAGE: COMMAND...'")
                    continue
                for c in cmds.split():
                    if c in table:
                        errors.append(f"{TABLE}:{n}: {c} is listed twice ({table[c][0]} and {pkg.strip()})")
                    table[c] = (pkg.strip(), n)
            elif section == "ignore":
                words = line.split()
                if len(words) < 2:
                    errors.append(f"{TABLE}:{n}: want 'FILE COMMAND...'")
                    continue
                for c in words[1:]:
                    ignore.setdefault(words[0], set()).add(c)
            else:
                errors.append(f"{TABLE}:{n}: outside [base], [commands] or [ignore]")
    return base, table, ignore, errors


def setup_packages(root):
    with open(os.path.join(root, SETUP)) as f:
        text = f.read()
    arrays = {name: re.sub(r"#[^\n]*", "", body).split()
              for name, body in re.findall(r"^(\w+)=\((.*?)^\)", text, re.M | re.S)}
    if "pkgs" not in arrays:
        return None
    # pkgs may take in another list of the file: "${programs[@]}".
    out = set()
    for word in arrays["pkgs"]:
        ref = re.fullmatch(r'"?\$\{(\w+)\[@\]\}"?', word)
        out |= set(arrays.get(ref.group(1), [])) if ref else {word}
    return out


def bench_packages(root):
    path = os.path.join(root, BENCH_INSTALL)
    if not os.path.exists(path):
        return {}
    tree = ast.parse(read_text(path))
    for n in ast.walk(tree):
        if isinstance(n, ast.Assign) and any(isinstance(t, ast.Name) and t.id == "APT_NEEDS" for t in n.targets):
            return ast.literal_eval(n.value)
    return {}


def scan(root):
    sc = Scanner()
    shells = {}
    for rel in tree_files(root):
        if rel == TABLE:
            continue
        text = read_text(os.path.join(root, rel))
        if text is None:
            continue
        kind = kind_of(rel, text)
        if kind == "cpp":
            scan_cpp(text, rel, sc)
        elif kind == "python":
            first = text.split("\n", 1)[0]
            m = re.match(r"#!\s*(?:/usr/bin/env\s+)?(\S+)", first)
            if m:
                sc.emit(rel, 1, os.path.basename(m.group(1)), False)
            scan_python(text, rel, 1, sc)
        elif kind == "shell":
            sf = ShellFile(rel)
            first = text.split("\n", 1)[0]
            m = re.match(r"#!\s*(?:/usr/bin/env\s+)?(\S+)", first)
            if m:
                sc.emit(rel, 1, os.path.basename(m.group(1)), False)
            parse_shell(text, 1, sf)
            shell_files_sources(sf)
            shells[rel] = sf
        elif kind == "cmake":
            for n, ln in enumerate(text.split("\n"), 1):
                for m in re.finditer(r"\bCOMMAND\s+([^\s)]+)", ln.split("#", 1)[0]):
                    sc.argv([Item(m.group(1), n, dynamic="$" in m.group(1))], rel, False)

    # A file and the files it sources (or that source it) share their functions.
    group = {p: {p} for p in shells}
    for p, sf in shells.items():
        for name in sf.sources:
            q = os.path.normpath(os.path.join(os.path.dirname(p), name))
            if q not in shells:
                q = os.path.join(os.path.dirname(p), os.path.basename(name))
            if q in shells and group[q] is not group[p]:
                merged = group[p] | group[q]
                for x in merged:
                    group[x] = merged
    funcs = {p: set().union(*(shells[q].funcs for q in group[p])) for p in shells}

    # A function that runs "$@" is a wrapper; `shift`s in it say how many operands it takes.
    for _ in range(3):
        for p, sf in shells.items():
            for s in sf.simples:
                if not s.func:
                    continue
                hit = []
                sub = Scanner()
                sub.wrapper_funcs = sc.wrapper_funcs
                sub.argv(items_of_words(s.words), p, True, funcs[p], hit)
                if hit:
                    shifts = sum(shift_count(x) for x in sf.simples if x.func == s.func and x.words[0].static == "shift")
                    sc.wrapper_funcs[s.func] = shifts
    for p, sf in shells.items():
        for s in sf.simples:
            sc.argv(items_of_words(s.words), p, True, funcs[p])
            for holder in s.heredocs:
                for body, ln in holder:
                    names = " ".join(w.raw for w in s.words)
                    if "python" in names or "PY" in names:  # python3 - <<'PY', "$PY" - <<EOF
                        scan_python(body, p, ln, sc)
            for w in s.words:
                for m in SYSTEM_PATH.finditer(w.approx):
                    sc.emit(p, w.line, m.group(1), True)
    # Arrays run as a command somewhere in the group: wrap=(unshare -m ...); "${wrap[@]}" prog
    for p, sf in shells.items():
        runs = {name for q, name in sc.array_runs if q in group[p]}
        for name, lists in sf.arrays.items():
            if name in runs:
                for words in lists:
                    sc.argv(items_of_words(words), p, True, funcs[p])
    return sc.uses, funcs


# ---------------------------------------------------------------------------------------------
# dpkg: the table against the files' owners, where the commands are installed

def chain(path):
    """The path and every link it goes through, and the alternatives of /etc/alternatives."""
    out, seen = [], set()
    while path and path not in seen and len(out) < 12:
        seen.add(path)
        out.append(path)
        if path.startswith("/etc/alternatives/"):
            try:
                with open("/var/lib/dpkg/alternatives/" + os.path.basename(path)) as f:
                    out += [ln.strip() for ln in f if ln.startswith("/") and os.path.exists(ln.strip())]
            except OSError:
                pass
        if not os.path.islink(path):
            break
        path = os.path.normpath(os.path.join(os.path.dirname(path), os.readlink(path)))
    return out


def aliases(path):
    """Debian 12 is merged-/usr: dpkg may know /usr/bin/x as /bin/x, and the reverse."""
    out = {path}
    for d in ("bin", "sbin", "lib"):
        if path.startswith(f"/usr/{d}/"):
            out.add(path[4:])
        elif path.startswith(f"/{d}/"):
            out.add("/usr" + path)
    for p in list(out):
        if "/sbin/" in p:
            out.add(p.replace("/sbin/", "/bin/"))
        elif "/bin/" in p:
            out.add(p.replace("/bin/", "/sbin/"))
    return out


def dpkg_check(table, base):
    try:
        subprocess.run(["dpkg-query", "--version"], capture_output=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        return [], "dpkg-query not found: the table is not checked against dpkg"
    found = {}
    for cmd in table:
        for d in BIN_DIRS:
            p = os.path.join(d, cmd)
            if os.path.isfile(p) and os.access(p, os.X_OK):
                found[cmd] = p
                break
    paths = {}
    for cmd, p in found.items():
        paths[cmd] = set().union(*(aliases(x) for x in chain(p)))
    owners = {}
    allp = sorted(set().union(*paths.values())) if paths else []
    r = subprocess.run(["dpkg-query", "-S"] + allp, capture_output=True, text=True) if allp else None
    for ln in r.stdout.splitlines() if r else []:
        if ln.startswith("diversion "):
            continue
        pk, sep, p = ln.rpartition(": ")
        if sep:
            for x in pk.split(","):
                owners.setdefault(p.strip(), set()).add(x.strip().split(":")[0])
    pkgs = sorted({v[0] for v in table.values()} | base)
    r = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\t${db:Status-Abbrev}\t${Priority}\t${Essential}\t"
                        "${Depends}, ${Pre-Depends}\n"] + pkgs, capture_output=True, text=True)
    deps, prio = {}, {}
    for ln in r.stdout.splitlines():
        f = ln.split("\t")
        if len(f) < 5 or not f[1].startswith("ii"):
            continue
        prio[f[0]] = (f[2], f[3])
        deps[f[0]] = {re.split(r"[\s:(]", a.strip())[0] for d in f[4].split(",") for a in d.split("|") if a.strip()}
    errors = []
    for cmd, p in sorted(found.items()):
        pkg, n = table[cmd]
        own = set().union(*(owners.get(x, set()) for x in paths[cmd]))
        if not own:
            continue  # put there by hand: nothing to compare
        if pkg not in own and not (own & deps.get(pkg, set())):
            errors.append(f"{TABLE}:{n}: {cmd} is listed under {pkg}, but dpkg says {p} comes from "
                          f"{', '.join(sorted(own))}")
    for b in sorted(base):
        if b in prio and prio[b][0] != "required" and prio[b][1] != "yes":
            errors.append(f"{TABLE}: {b} is in [base] but its priority is {prio[b][0]}, not required")
    return errors, None


# ---------------------------------------------------------------------------------------------

def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    use_dpkg = True
    k = 0
    while k < len(argv):
        if argv[k] == "--root" and k + 1 < len(argv):
            root = argv[k + 1]
            k += 2
        elif argv[k] == "--no-dpkg":
            use_dpkg = False
            k += 1
        else:
            print(__doc__, file=sys.stderr)
            return 2
    base, table, ignore, errors = parse_table(os.path.join(root, TABLE))
    setup = setup_packages(root)
    if setup is None:
        print(f"{SETUP}: no pkgs=( ... ) list found", file=sys.stderr)
        return 1
    bench = bench_packages(root)
    bench_pkgs = set(bench.values())
    for cmd, pkg in sorted(bench.items()):
        if cmd not in table:
            errors.append(f"{BENCH_INSTALL}: APT_NEEDS names {cmd} ({pkg}), which {TABLE} lacks")
        elif table[cmd][0] != pkg:
            errors.append(f"{BENCH_INSTALL}: APT_NEEDS takes {cmd} from {pkg}, {TABLE} from {table[cmd][0]}")
    for cmd, (pkg, n) in sorted(table.items(), key=lambda x: x[1][1]):
        if pkg not in setup and pkg not in base and pkg not in bench_pkgs:
            errors.append(f"{TABLE}:{n}: {cmd}: its package {pkg} is neither in {SETUP} nor in [base]")

    uses, funcs = scan(root)
    seen = set()
    used = set()
    for u in uses:
        key = (u.path, u.line, u.cmd)
        if key in seen:
            continue
        seen.add(key)
        if u.shell and (u.cmd in BUILTINS or u.cmd in KEYWORDS or u.cmd in funcs.get(u.path, ())):
            continue
        if u.cmd in ignore.get(u.path, ()) or u.cmd in ignore.get("*", ()):
            continue
        if u.cmd not in table:
            errors.append(f"{u.path}:{u.line}: {u.cmd}: no package in {SETUP} provides it "
                          f"(add it to {TABLE} and its package to {SETUP})")
            continue
        used.add(u.cmd)
        pkg = table[u.cmd][0]
        if pkg in setup or pkg in base:
            continue
        if u.path == BENCH_INSTALL and pkg in bench_pkgs:
            continue
        errors.append(f"{u.path}:{u.line}: {u.cmd}: no package in {SETUP} provides it "
                      f"({TABLE} takes it from {pkg}" + (", which only bench/tunnel installs)" if pkg in bench_pkgs
                                                          else ")"))
    note = None
    if use_dpkg:
        e, note = dpkg_check(table, base)
        errors += e
    for e in errors:
        print(e)
    unused = sorted(set(table) - used)
    if unused:
        print(f"note: listed in {TABLE} but run nowhere: {' '.join(unused)}")
    if note:
        print(f"note: {note}")
    print(f"commands: {len(set(u.cmd for u in uses))} distinct commands in {len(seen)} places, "
          f"{len(errors)} problem(s)")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
