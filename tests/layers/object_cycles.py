"""Fails when the objects of one library call each other in a cycle.

The link-time check keeps the layers apart; inside a layer, modules are
meant to form a floor plan as well, each calling only the ones below it,
so that any of them can be read, tested and changed with only what lies
under it in mind.  A cycle (a calls b, b calls a, perhaps by way of others)
undoes that without any link failing, so it is looked for here: an edge
runs from an object to every object whose symbol it leaves undefined.
Weak symbols (inline functions, templates) are defined in every object that
uses them and tell nothing about who calls whom; they are left out.

Usage: object_cycles.py NM LIBRARY
"""

import subprocess
import sys


def symbols_by_object(nm, library):
    defined, undefined = {}, {}
    current = None
    listing = subprocess.run([nm, library], check=True, capture_output=True, text=True).stdout
    for line in listing.splitlines():
        if line.endswith(".o:"):
            current = line[:-1].removesuffix(".cpp.o")
            defined[current], undefined[current] = set(), set()
            continue
        fields = line.split()
        if current is None or len(fields) < 2:
            continue
        kind, name = fields[-2], fields[-1]
        if kind == "U":
            undefined[current].add(name)
        elif kind in "TDBR":
            defined[current].add(name)
    return defined, undefined


def find_cycle(edges):
    """One cycle as a list of objects (first repeated at the end), or None."""
    state = {}
    path = []

    def visit(node):
        state[node] = "open"
        path.append(node)
        for target in sorted(edges[node]):
            if state.get(target) == "open":
                return path[path.index(target):] + [target]
            if target not in state:
                found = visit(target)
                if found:
                    return found
        path.pop()
        state[node] = "done"
        return None

    for node in sorted(edges):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main():
    nm, library = sys.argv[1], sys.argv[2]
    defined, undefined = symbols_by_object(nm, library)
    owner = {name: obj for obj, names in defined.items() for name in names}
    edges = {obj: {} for obj in defined}
    for obj, names in undefined.items():
        for name in sorted(names):
            target = owner.get(name)
            if target is not None and target != obj:
                edges[obj].setdefault(target, name)
    cycle = find_cycle(edges)
    if cycle is None:
        return 0
    print(f"{library}: its objects call each other in a cycle:", file=sys.stderr)
    for here, there in zip(cycle, cycle[1:]):
        symbol = edges[here][there]
        try:
            symbol = subprocess.run(["c++filt", symbol], capture_output=True,
                                    text=True).stdout.strip() or symbol
        except OSError:
            pass  # the mangled name still tells which it is
        print(f"  {here} -> {there} (uses {symbol})", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
