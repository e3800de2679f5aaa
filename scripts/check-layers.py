#!/usr/bin/env python3
"""Checks that the modules of src/ keep the layers of src/LAYERS.

  check-layers.py [--root DIR] [--archive LIB.a] [--docs FILE]
  check-layers.py --self-test

Derives each module's includes from its files' `#include "x.h"` lines and
fails, naming the file and line, on an include the layers file does not let
the module make, on a module allowed to include one of its own or a higher
layer, on a file of src/ no module names, and on an include cycle among
modules, and on a module allowed to include one it does not include (so
that the file stays exact). With --archive it builds the call graph between the units of the
static library from their symbols (nm: what each object defines and what it
leaves undefined) and fails on a call cycle between units. With --docs it
fails on a file of src/ or tools/ the map does not name. Exits 0 when clean.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


class Layers:
    def __init__(self, path):
        self.path = path
        self.layer_of = {}   # module -> layer number
        self.module_of = {}  # file name -> module
        self.may = {}        # module -> set of modules it may include
        self.line_of = {}    # module -> line in the layers file
        self.errors = []
        layer = -1
        with open(path, encoding="utf-8") as f:
            for number, raw in enumerate(f, 1):
                line = raw.split("#", 1)[0].strip()
                if not line:
                    continue
                if line.startswith("layer "):
                    layer += 1
                    continue
                m = re.match(r"^(\w+):\s*([^>]*?)\s*->\s*(.*)$", line)
                if m is None or layer < 0:
                    self.errors.append(f"{path}:{number}: cannot read this line")
                    continue
                module, files, may = m.group(1), m.group(2).split(), set(m.group(3).split())
                self.layer_of[module] = layer
                self.may[module] = may
                self.line_of[module] = number
                for name in files:
                    if name in self.module_of:
                        self.errors.append(f"{path}:{number}: {name} is named by two modules")
                    self.module_of[name] = module
        for module, may in self.may.items():
            for other in sorted(may):
                where = f"{path}:{self.line_of[module]}"
                if other not in self.layer_of:
                    self.errors.append(f"{where}: module {module} may include {other}, which is no module")
                elif self.layer_of[other] >= self.layer_of[module]:
                    self.errors.append(
                        f"{where}: module {module} may include {other}, which is not of a lower layer")


def find_cycle(graph):
    """One cycle of the directed graph {node: set(nodes)} as a list, or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def check_includes(src, layers):
    errors = []
    names = sorted(n for n in os.listdir(src) if n.endswith((".h", ".cpp")))
    graph = {}
    where = {}  # (from, to) -> "file:line"
    for name in names:
        module = layers.module_of.get(name)
        if module is None:
            errors.append(f"{os.path.join(src, name)}: no module of {layers.path} names this file")
            continue
        with open(os.path.join(src, name), encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if m is None or not os.path.exists(os.path.join(src, m.group(1))):
                    continue  # a public header (include/) or a system one
                target = layers.module_of.get(m.group(1))
                if target is None or target == module:
                    continue
                graph.setdefault(module, set()).add(target)
                where.setdefault((module, target), f"{os.path.join(src, name)}:{number}")
                if target not in layers.may.get(module, ()):
                    up = layers.layer_of[target] >= layers.layer_of[module]
                    errors.append(f"{os.path.join(src, name)}:{number}: includes {m.group(1)}: module {module} "
                                  f"may not include module {target}" + (" (an upward include)" if up else ""))
    for module, may in sorted(layers.may.items()):  # the file stays exact: no permission unused
        for other in sorted(may - graph.get(module, set())):
            errors.append(f"{layers.path}:{layers.line_of[module]}: module {module} may include {other} "
                          "but includes nothing of it: drop it from the list")
    cycle = find_cycle(graph)
    if cycle:
        steps = ", ".join(f"{a} -> {b} ({where[(a, b)]})" for a, b in zip(cycle, cycle[1:]))
        errors.append(f"include cycle among modules: {steps}")
    return errors


def symbols(archive):
    """{unit: (defined, undefined)} from nm over the archive's objects."""
    out = subprocess.run(["nm", "-A", archive], check=True, capture_output=True, text=True).stdout
    units = {}
    for line in out.splitlines():
        # archive:member.o:ADDRESS TYPE NAME, or archive:member.o:         U NAME
        m = re.match(r"^[^:]*:([^:]+\.o):\s*(?:[0-9a-fA-F]+\s+)?([A-Za-z])\s+(\S+)$", line)
        if m is None:
            continue
        unit = m.group(1)[: -len(".o")]
        unit = unit[: -len(".cpp")] if unit.endswith(".cpp") else unit
        defined, undefined = units.setdefault(unit, (set(), set()))
        kind, name = m.group(2), m.group(3)
        if kind == "U":
            undefined.add(name)
        elif kind in "TDBR":  # strong definitions: weak ones stand in many units
            defined.add(name)
    return units


def check_calls(archive):
    units = symbols(archive)
    definer = {}
    for unit, (defined, _) in units.items():
        for name in defined:
            definer[name] = unit
    graph = {}
    example = {}
    for unit, (_, undefined) in units.items():
        for name in undefined:
            other = definer.get(name)
            if other is None or other == unit:
                continue
            graph.setdefault(unit, set()).add(other)
            example.setdefault((unit, other), name)
    cycle = find_cycle(graph)
    if not cycle:
        return [], len(units)
    demangled = subprocess.run(["c++filt"], input="\n".join(example[(a, b)] for a, b in zip(cycle, cycle[1:])),
                               capture_output=True, text=True).stdout.splitlines()
    steps = ", ".join(f"{a}.cpp -> {b}.cpp ({d})" for (a, b), d in zip(zip(cycle, cycle[1:]), demangled))
    return [f"call cycle between units of {archive}: {steps}"], len(units)


def check_docs(docs, root):
    with open(docs, encoding="utf-8") as f:
        text = f.read()
    errors = []
    for folder in ("src", "tools"):
        for name in sorted(os.listdir(os.path.join(root, folder))):
            path = os.path.join(folder, name)
            if os.path.isfile(os.path.join(root, path)) and name not in text:
                errors.append(f"{docs}: does not name {path}")
    return errors


def run(root, archive=None, docs=None):
    src = os.path.join(root, "src")
    layers = Layers(os.path.join(src, "LAYERS"))
    errors = list(layers.errors) + check_includes(src, layers)
    summary = f"layers: {len(layers.module_of)} files in {len(layers.layer_of)} modules"
    if archive:
        found, count = check_calls(archive)
        errors += found
        summary += f", calls between {count} units"
    if docs:
        errors += check_docs(docs, root)
    return errors, summary


def self_test():
    """Each fixture breaks the layers once; the check must name the fault."""
    good = {"LAYERS": "layer a\nlow: low.h low.cpp ->\nlayer b\nhigh: high.h high.cpp -> low\n",
            "low.h": "", "low.cpp": '#include "low.h"\n', "high.h": '#include "low.h"\n',
            "high.cpp": '#include "high.h"\n'}
    cases = [
        ("clean", {}, None),
        ("upward include", {"low.cpp": '#include "low.h"\n#include "high.h"\n'},
         "low.cpp:2: includes high.h: module low may not include module high (an upward include)"),
        ("include cycle", {"LAYERS": "layer a\nlow: low.h low.cpp -> high\nlayer b\nhigh: high.h high.cpp -> low\n",
                           "low.cpp": '#include "high.h"\n'},
         "include cycle among modules: high -> low"),
        ("unnamed file", {"stray.cpp": ""}, "stray.cpp: no module"),
        ("unused permission", {"high.h": ""}, "module high may include low but includes nothing of it"),
        ("sideways permission", {"LAYERS": "layer a\nlow: low.h low.cpp ->\nhigh: high.h high.cpp -> low\n"},
         "module high may include low, which is not of a lower layer"),
    ]
    failures = 0
    for name, change, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            os.mkdir(os.path.join(root, "src"))
            for file, text in {**good, **change}.items():
                with open(os.path.join(root, "src", file), "w", encoding="utf-8") as f:
                    f.write(text)
            errors, _ = run(root)
            ok = not errors if expected is None else any(expected in e for e in errors)
            print(f"{'ok  ' if ok else 'FAIL'} {name}: {errors or 'clean'}")
            failures += not ok
    failures += not self_test_calls()
    graph_ok = find_cycle({"a": {"b"}, "b": {"c"}, "c": {"a"}}) == ["a", "b", "c", "a"] and \
        find_cycle({"a": {"b"}, "b": {"c"}}) is None
    print(f"{'ok  ' if graph_ok else 'FAIL'} cycle search")
    return 1 if failures or not graph_ok else 0


def self_test_calls():
    """Two units that call each other, in an archive: the call check must name both."""
    with tempfile.TemporaryDirectory() as work:
        units = {"up.cpp": "int down(int);\nint up(int n) { return n > 0 ? down(n - 1) : 0; }\n",
                 "down.cpp": "int up(int);\nint down(int n) { return n > 0 ? up(n - 1) : 1; }\n"}
        objects = []
        for name, text in units.items():
            with open(os.path.join(work, name), "w", encoding="utf-8") as f:
                f.write(text)
            objects.append(os.path.join(work, name + ".o"))
            subprocess.run(["c++", "-c", os.path.join(work, name), "-o", objects[-1]], check=True)
        archive = os.path.join(work, "libcycle.a")
        subprocess.run(["ar", "rcs", archive] + objects, check=True)
        errors, _ = check_calls(archive)
        ok = len(errors) == 1 and "down.cpp -> up.cpp (up(int))" in errors[0] and "up.cpp -> down.cpp" in errors[0]
        print(f"{'ok  ' if ok else 'FAIL'} call cycle: {errors}")
        return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--archive", help="the static library whose units' calls are checked")
    parser.add_argument("--docs", help="the map that must name every file of src/ and tools/")
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    errors, summary = run(os.path.abspath(args.root), args.archive, args.docs)
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        return 1
    print(summary + ": no include breaks the layers, no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
