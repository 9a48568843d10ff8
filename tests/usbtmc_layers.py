#!/usr/bin/env python3
"""Fails when an include in usbtmc/ runs against its layers: framing/ includes none of the
backend's other headers; shared/ only framing/'s; libusb/ and node/ framing/'s and shared/'s
but never each other's; only libusb/ and the transport at the top include <libusb.h>; and no
two headers need each other, in a folder or across folders.
Usage: usbtmc_layers.py <usbtmc folder>"""

import pathlib
import re
import sys

# What each folder may include besides its own files; "" is the transport at the top.
ALLOWED = {
    "framing": set(),
    "shared": {"framing"},
    "libusb": {"framing", "shared"},
    "node": {"framing", "shared"},
    "": {"framing", "shared", "libusb", "node"},
}
LIBUSB_ALLOWED = {"libusb", ""}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def main(root: pathlib.Path) -> int:
    files = [p for p in root.rglob("*") if p.suffix in (".h", ".cpp")]
    folder_of = {}
    for path in files:
        relative = path.relative_to(root)
        folder_of[path.name] = relative.parts[0] if len(relative.parts) > 1 else ""
    problems = []
    needs = {}  # header or source -> the backend's headers it includes
    for path in files:
        folder = folder_of[path.name]
        needs[path.name] = set()
        for kind, name in INCLUDE.findall(path.read_text()):
            closing = ">" if kind == "<" else '"'
            where = f"{path.relative_to(root)} includes {kind}{name}{closing}"
            if kind == "<" and name == "libusb.h" and folder not in LIBUSB_ALLOWED:
                problems.append(f"{where}: only libusb/ and the transport use libusb")
            if kind != '"' or name not in folder_of:
                continue
            needs[path.name].add(name)
            target = folder_of[name]
            if target != folder and target not in ALLOWED[folder]:
                problems.append(f"{where}: {folder or 'the top'} may not include "
                                f"{target or 'the top'}/")
    # A cycle through the headers (each .cpp's own header counts as the .cpp).
    def own(name: str) -> str:
        return name[:-4] + ".h" if name.endswith(".cpp") and name[:-4] + ".h" in needs else name
    graph = {}
    for name, included in needs.items():
        graph.setdefault(own(name), set()).update(i for i in included if i != own(name))
    state = {}

    def visit(node: str, trail: list) -> None:
        state[node] = "open"
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                cycle = trail[trail.index(nxt):] + [nxt] if nxt in trail else [node, nxt]
                problems.append("include cycle: " + " -> ".join(cycle))
            elif nxt not in state:
                visit(nxt, trail + [nxt])
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node, [node])
    for problem in problems:
        print(problem)
    print(f"usbtmc layers: {len(files)} files, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1])))
