#!/usr/bin/env python3
"""Lists the files of src/ that call each other in a loop, from the symbols of their objects.

Each object file of the library defines some symbols and uses others (nm: T/D/B/R defined, U
used); a file that uses a symbol another file defines depends on it. Any cycle of that graph
(a strongly connected set of two or more files) is printed, and the exit status is 1 then.
A call through a pointer (a mode's table) is not a use of the callee's symbol, only a use of
the table's, which is what the check should see.
Usage: tools/call_cycles.py [OBJECT_DIR | OBJECT...]
  OBJECT_DIR: a folder searched for .o files (default build/CMakeFiles/quorvel_objects.dir/src,
  the library's objects of a normal build); or the object files themselves. Each is named for
  its source by its path below the folder, or below the folder all the objects share.
"""
import os
import subprocess
import sys


def objects(args):
    if len(args) == 1 and os.path.isdir(args[0]):
        top = args[0]
        paths = sorted(os.path.join(folder, name) for folder, _, names in os.walk(top)
                       for name in names if name.endswith(".o"))
    else:
        paths = [os.path.abspath(path) for path in args]
        top = os.path.commonpath([os.path.dirname(path) for path in paths]) if paths else "."
    return [(os.path.relpath(path, top)[:-2], path) for path in paths]


def symbols(path):
    defined, used = set(), set()
    lines = subprocess.run(["nm", "-P", path], check=True, capture_output=True, text=True).stdout
    for line in lines.splitlines():
        parts = line.split()
        if len(parts) < 2:
            continue
        name, kind = parts[0], parts[1]
        if kind == "U":
            used.add(name)
        elif kind in "TDBRVW":
            defined.add(name)
    return defined, used


def strongly_connected(graph):
    index, low, stack, on_stack, out, counter = {}, {}, [], set(), [], [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for nxt in graph[node]:
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                group.append(top)
                if top == node:
                    break
            out.append(sorted(group))

    sys.setrecursionlimit(10000)
    for node in sorted(graph):
        if node not in index:
            visit(node)
    return out


def main():
    args = sys.argv[1:] or [os.path.join("build", "CMakeFiles", "quorvel_objects.dir", "src")]
    defined_by, uses = {}, {}
    for name, path in objects(args):
        defined, used = symbols(path)
        uses[name] = used
        for symbol in defined:
            defined_by[symbol] = name
    if not uses:
        print("no objects in", " ".join(args), file=sys.stderr)
        return 2
    graph = {name: sorted({defined_by[s] for s in used if s in defined_by and defined_by[s] != name})
             for name, used in uses.items()}
    loops = [group for group in strongly_connected(graph) if len(group) > 1]
    for group in loops:
        print("loop:", " ".join(group))
        for name in group:
            inside = [n for n in graph[name] if n in group]
            print("  %s -> %s" % (name, ", ".join(inside)))
    print("%d files, %d loops" % (len(graph), len(loops)))
    return 1 if loops else 0


if __name__ == "__main__":
    sys.exit(main())
