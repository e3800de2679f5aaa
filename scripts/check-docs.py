#!/usr/bin/env python3
"""Checks that the README and the manual page tell the truth about the tool.

Usage: check-docs.py --pelko TOOL --readme README.md --manual pelko.1.in
                     --include DIR[:DIR...] --library LIBPELKO [--cc CC] [--cxx CXX]
                     [--examples DIR] [--python DIR]

What it checks:

- Blocks of shown commands. A fenced block right after the line
  `<!-- checked -->` holds `$ COMMAND` lines, each followed by what it prints
  (standard output and standard error, as a terminal shows them). A block
  after `<!-- checked: COMMAND -->` is the output of COMMAND as a whole. The
  commands of one block run in order, in a new empty folder, with TZ=UTC and
  the tool first on PATH. In the shown lines, a line `...` stands for any
  number of lines and `<*>` for any text within a line (for times that
  change). Blocks that need a server, the network or root carry no marker.
- Code examples. Every ```c and ```cpp block is compiled against the build
  tree's headers and library with warnings as errors: one with a main function
  is linked and run in an empty folder and must exit 0 (C examples also under
  DO_NOT_TRACK=1, where collection is off); one without is a fragment and is
  only compiled. Every ```python block runs with PYTHONPATH set to the
  project's python folder (when there is one) and must exit 0; a block after
  `<!-- fragment -->` is only compiled. The C files of the examples folder are
  built and run like complete C blocks.
- The manual page names every command and every environment variable that
  `pelko --help` lists, and no command the tool does not know.

Each failure names the README line, with the shown and the printed lines.
Exit status: 0 all true, 1 something differs, 2 bad usage.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

CHECKED = re.compile(r"^<!-- checked(?::\s*(.*?))?\s*-->$")
FRAGMENT = "<!-- fragment -->"
FENCE = re.compile(r"^```(\w*)\s*$")
ANY_LINES = "..."
ANY_TEXT = "<*>"
TIMEOUT = 120


class Block:
    def __init__(self, language, marker, line, text):
        self.language = language  # the fence's info word ("c", "cpp", "" ...)
        self.marker = marker      # the comment line before the fence, or None
        self.line = line          # the README line of the fence's first line of text
        self.text = text


def blocks(readme):
    """The fenced blocks of a Markdown file, with the comment line before each."""
    found = []
    lines = open(readme, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        marker = lines[i - 1].strip() if i > 0 and lines[i - 1].startswith("<!--") else None
        end = i + 1
        while end < len(lines) and not lines[end].startswith("```"):
            end += 1
        found.append(Block(m.group(1), marker, i + 2, "\n".join(lines[i + 1:end])))
        i = end + 1
    return found


class Checker:
    def __init__(self, options):
        self.options = options
        self.failures = 0
        self.notes = []

    def fail(self, line, message, shown=None, printed=None):
        self.failures += 1
        print("%s:%d: %s" % (self.options.readme, line, message))
        for title, text in (("shown", shown), ("printed", printed)):
            if text is not None:
                print("  %s:" % title)
                for l in text:
                    print("    | " + l)

    def environment(self, extra=None):
        env = dict(os.environ)
        env["TZ"] = "UTC"
        env["LC_ALL"] = "C.UTF-8"
        env.pop("DO_NOT_TRACK", None)
        env["PATH"] = os.path.dirname(os.path.abspath(self.options.pelko)) + os.pathsep + env.get("PATH", "")
        env["LD_LIBRARY_PATH"] = os.path.dirname(os.path.abspath(self.options.library))
        if self.options.python and os.path.isdir(self.options.python):
            env["PYTHONPATH"] = os.path.abspath(self.options.python)
        env.update(extra or {})
        return env

    # ---- shown commands -------------------------------------------------------------

    def run_shell(self, command, folder):
        r = subprocess.run(["bash", "-c", command], cwd=folder, env=self.environment(),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIMEOUT)
        return r.stdout.decode("utf-8", "replace").rstrip("\n").split("\n") if r.stdout else []

    def commands(self, block):
        """[(README line, command, [shown lines])] of a block."""
        if block.marker and CHECKED.match(block.marker).group(1):
            return [(block.line - 1, CHECKED.match(block.marker).group(1), block.text.split("\n"))]
        steps = []
        for offset, line in enumerate(block.text.split("\n")):
            if line.startswith("$ "):
                steps.append((block.line + offset, line[2:], []))
            elif steps:
                steps[-1][2].append(line)
            else:
                self.fail(block.line + offset, "a checked block must start with a '$ ' command line")
                return []
        return steps

    def check_commands(self, block):
        folder = tempfile.mkdtemp(prefix="pelko-docs-")
        try:
            for line, command, shown in self.commands(block):
                printed = self.run_shell(command, folder)
                if not matches(shown, printed):
                    self.fail(line, "the output of '%s' differs from what the README shows%s" %
                              (command, first_difference(line, shown, printed)), shown, printed)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    # ---- code examples ---------------------------------------------------------------

    def includes(self, folder):
        """-I options: the build tree's header folders, and 'pelko/' naming the first."""
        dirs = [d for d in self.options.include.split(":") if d]
        os.makedirs(os.path.join(folder, "inc"), exist_ok=True)
        if dirs:
            os.symlink(os.path.abspath(dirs[0]), os.path.join(folder, "inc", "pelko"))
        return ["-I" + d for d in dirs] + ["-I" + os.path.join(folder, "inc")]

    def compile(self, line, compiler, flags, source, complete, folder):
        binary = os.path.join(folder, "example")
        link = ["-o", binary, self.options.library, "-Wl,-rpath," +
                os.path.dirname(os.path.abspath(self.options.library))] if complete else ["-fsyntax-only"]
        command = [compiler] + flags + self.includes(folder) + [source] + link
        r = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIMEOUT)
        if r.returncode != 0:
            self.fail(line, "the example does not compile: " + " ".join(command),
                      None, r.stdout.decode("utf-8", "replace").splitlines())
            return None
        return binary if complete else ""

    def run_example(self, line, command, folder, extra, what):
        work = os.path.join(folder, "run-" + str(len(os.listdir(folder))))
        os.mkdir(work)
        r = subprocess.run(command, cwd=work, env=self.environment(extra), stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=TIMEOUT)
        if r.returncode != 0:
            self.fail(line, "the example exits %d %s" % (r.returncode, what), None,
                      r.stdout.decode("utf-8", "replace").splitlines())

    def check_native(self, line, language, text):
        compiler, flags, suffix = {
            "c": (self.options.cc, ["-std=c99", "-Wall", "-Wextra", "-Werror"], ".c"),
            "cpp": (self.options.cxx, ["-std=c++17", "-Wall", "-Wextra", "-Werror"], ".cpp"),
        }[language]
        complete = re.search(r"\bint\s+main\s*\(", text) is not None
        prelude = "" if complete else (
            "#include <stdbool.h>\n#include <stdio.h>\n#include <stdlib.h>\n#include <time.h>\n"
            "#include <unistd.h>\n#include <pelkoAPIs.h>\n")
        folder = tempfile.mkdtemp(prefix="pelko-example-")
        try:
            source = os.path.join(folder, "example" + suffix)
            with open(source, "w", encoding="utf-8") as f:
                f.write(prelude + text + "\n")
            unused = [] if complete else ["-Wno-unused-function"]
            binary = self.compile(line, compiler, flags + unused, source, complete, folder)
            if binary:
                self.run_example(line, [binary], folder, None, "")
                if language == "c":
                    self.run_example(line, [binary], folder, {"DO_NOT_TRACK": "1"}, "under DO_NOT_TRACK=1")
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def check_python(self, block):
        folder = tempfile.mkdtemp(prefix="pelko-example-")
        try:
            source = os.path.join(folder, "example.py")
            with open(source, "w", encoding="utf-8") as f:
                f.write(block.text + "\n")
            if block.marker == FRAGMENT:
                self.run_example(block.line, [sys.executable, "-m", "py_compile", source], folder, None,
                                 "when compiled")
            else:
                self.run_example(block.line, [sys.executable, source], folder, None, "")
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    # ---- the manual page -------------------------------------------------------------

    def check_manual(self):
        help_text = subprocess.run([self.options.pelko, "--help"], stdout=subprocess.PIPE,
                                   env=self.environment(), check=True).stdout.decode()
        commands = section_words(help_text, "Commands:")
        variables = section_words(help_text, "Environment:")
        if not commands or not variables:
            self.fail(0, "'pelko --help' lists no commands or no environment variables")
        manual = open(self.options.manual, encoding="utf-8").read()
        documented = set(re.findall(r"^\.SS (\S+)", manual, re.M))
        environment = manual.split("\n.SH ENVIRONMENT\n", 1)[-1].split("\n.SH ", 1)[0]
        named = set(re.findall(r"^\.B (\S+)", environment, re.M))
        for c in commands:
            if c not in documented:
                self.manual_fault("has no section (.SS) for the command '%s'" % c)
        for c in sorted(documented - set(commands)):
            self.manual_fault("documents a command '%s' that 'pelko --help' does not list" % c)
        for v in variables:
            if v not in named:
                self.manual_fault("does not name the environment variable %s under ENVIRONMENT" % v)

    def manual_fault(self, message):
        self.failures += 1
        print("%s: the manual page %s" % (self.options.manual, message))

    # ---- all of it --------------------------------------------------------------------

    def run(self):
        seen = set()
        for block in blocks(self.options.readme):
            if block.marker and CHECKED.match(block.marker):
                self.check_commands(block)
                seen.add("commands")
            elif block.language in ("c", "cpp"):
                self.check_native(block.line, block.language, block.text)
                seen.add(block.language)
            elif block.language == "python":
                self.check_python(block)
                seen.add("python")
        if self.options.examples:
            for name in sorted(os.listdir(self.options.examples)):
                if name.endswith(".c"):
                    path = os.path.join(self.options.examples, name)
                    self.check_native(0, "c", open(path, encoding="utf-8").read())
        self.check_manual()
        for what, title in (("commands", "checked command blocks"), ("c", "C examples"),
                            ("cpp", "C++ examples"), ("python", "Python examples")):
            if what not in seen:
                print("check-docs: the README has no %s: none checked" % title)
        return 1 if self.failures else 0


def section_words(text, title):
    """The first word of each line of a section of a help text ("Commands:")."""
    if "\n" + title + "\n" not in text:
        return []
    section = text.split("\n" + title + "\n", 1)[1].split("\n\n", 1)[0]
    return [line.split()[0] for line in section.splitlines() if line.strip()]


def line_matches(shown, printed):
    parts = shown.split(ANY_TEXT)
    pattern = ".*".join(re.escape(p) for p in parts)
    return re.fullmatch(pattern, printed) is not None


def matches(shown, printed):
    """True when the printed lines are the shown ones ("..." lines stand for any lines)."""
    while shown and shown[-1] == "":
        shown = shown[:-1]
    if not shown:
        return not printed
    if shown[0].strip() == ANY_LINES:
        return any(matches(shown[1:], printed[i:]) for i in range(len(printed) + 1))
    return bool(printed) and line_matches(shown[0], printed[0]) and matches(shown[1:], printed[1:])


def first_difference(line, shown, printed):
    """"; first at README line N: shown '...', printed '...'" up to the first "..." line."""
    for i, want in enumerate(shown):
        if want.strip() == ANY_LINES:
            return ""
        got = printed[i] if i < len(printed) else "(nothing)"
        if i >= len(printed) or not line_matches(want, got):
            return "; first at README line %d: shown %r, printed %r" % (line + 1 + i, want, got)
    if len(printed) > len(shown):
        return "; %d more line(s) printed, first %r" % (len(printed) - len(shown), printed[len(shown)])
    return ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pelko", required=True)
    parser.add_argument("--readme", required=True)
    parser.add_argument("--manual", required=True)
    parser.add_argument("--include", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--cc", default="cc")
    parser.add_argument("--cxx", default="g++")
    parser.add_argument("--examples")
    parser.add_argument("--python")
    sys.exit(Checker(parser.parse_args()).run())


if __name__ == "__main__":
    main()
