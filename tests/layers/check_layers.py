#!/usr/bin/python3
"""Checks the layer rule of the source tree against the layer order that the build states.

    check_layers.py RULE_FILE

RULE_FILE is the JSON file that tests/layers/CMakeLists.txt writes from CBFIT_LAYERS and
CBFIT_FORGE_LAYER (src/CMakeLists.txt) and from the libraries' link lists:
    {"source_dir": path, "layers": [["util"], ..., ["app", "prepare"]], "forge_layer": "parameters",
     "libraries": [{"name": "cbfit_model", "folder": "model", "links": ["cbfit_util", ...]}, ...]}

Every `#include "<folder>/..."` (or `<<folder>/...>`) of a C++ file under src/, forge/ and bench/
whose folder is a layer is held to the order: a file of src/<F>/ (or bench/<F>/) may include from F
itself and from the layers before F's; folders on one level include nothing from each other; the forge includes from the
forge layer and the layers before it; bench/ files outside a layer folder may include any layer.
A layer's folder is the longest layer name that starts the path, so that fitting/sampler is a layer
of its own inside fitting/. Every folder of src/ that holds sources must be a layer.

The libraries: a layer's libraries link no library of a folder that the layer includes nothing
from, and every folder that a layer includes is reached through its libraries' links.

Prints one line per fault and exits 1 when there is any, else one line of counts and exits 0.
"""
import json
import pathlib
import re
import sys

# Quoted includes, and bracketed ones too: the layers' folder src/ is on every include path.
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc"}
ROOTS = ("src", "forge", "bench")


class Rule:
    def __init__(self, layers, forge_layer):
        self.level = {}
        for index, level in enumerate(layers):
            for folder in level:
                self.level[folder] = index
        self.layers = layers
        self.forge_layer = forge_layer
        if forge_layer not in self.level:
            raise ValueError(f"the forge layer {forge_layer} is not a layer")

    def folder_of(self, path):
        """The layer folder that `path` ("a/b/c.h", relative to a root) lies in, or None."""
        parts = path.split("/")[:-1]
        for n in range(len(parts), 0, -1):
            folder = "/".join(parts[:n])
            if folder in self.level:
                return folder
        return None

    def order_text(self):
        return " -> ".join(" | ".join(level) for level in self.layers)


def source_files(root):
    if not root.is_dir():
        return []
    return sorted(p for p in root.rglob("*") if p.suffix in SOURCE_SUFFIXES and p.is_file())


def includes_of(path):
    """(line number, included path, the directive as written) of every include of the file."""
    found = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, start=1):
            m = INCLUDE.match(line)
            if m:
                found.append((number, m.group(1) or m.group(2), m.group(0).strip()))
    return found


def check_includes(source_dir, rule):
    """Faults of the include order, the includes per layer folder of src/ and counts."""
    faults = []
    used = {}  # layer folder of src/ -> {included layer folder: first "file:line"}
    files = checked = 0
    unlisted = set()
    for root_name in ROOTS:
        root = source_dir / root_name
        for path in source_files(root):
            relative = path.relative_to(root).as_posix()
            shown = f"{root_name}/{relative}"
            if root_name == "forge":
                own, limit = None, rule.level[rule.forge_layer]
                who = f"the forge (which builds on {rule.forge_layer})"
            else:
                own = rule.folder_of(relative)
                if own is None and root_name == "src":
                    if "/" in relative:
                        unlisted.add(relative.split("/")[0])
                    continue
                limit = None if own is None else rule.level[own]
                who = own
            files += 1
            for number, included, directive in includes_of(path):
                target = rule.folder_of(included)
                if target is None:
                    continue
                checked += 1
                in_order = (limit is None or target == own or rule.level[target] < limit
                            or (root_name == "forge" and rule.level[target] <= limit))
                if root_name == "src":
                    # Includes against the order are faults of their own, not missing links.
                    used.setdefault(own, {}).setdefault(target, f"{shown}:{number}" if in_order else None)
                if in_order:
                    continue
                direction = "sideways" if rule.level[target] == limit else "up"
                faults.append(f"{shown}:{number}: {directive} reaches {direction} from {who} to {target}")
    for folder in sorted(unlisted):
        faults.append(f"src/{folder} holds sources but is not a layer (add it to CBFIT_LAYERS in src/CMakeLists.txt)")
    return faults, used, files, checked


def check_links(rule, libraries, used):
    """Faults of the libraries' links against what their folders include."""
    faults = []
    folder_of_library = {lib["name"]: lib["folder"] for lib in libraries}
    links = {lib["name"]: [name for name in lib["links"] if name in folder_of_library] for lib in libraries}
    for lib in libraries:
        folder = lib["folder"]
        for name in links[lib["name"]]:
            target = folder_of_library[name]
            if target != folder and target not in used.get(folder, {}):
                faults.append(f"{lib['name']} links {name}, but nothing in src/{folder} includes from {target}/")

    def reached(start):
        seen, todo = set(), list(start)
        while todo:
            name = todo.pop()
            if name not in seen:
                seen.add(name)
                todo.extend(links.get(name, []))
        return {folder_of_library[name] for name in seen}

    for folder, targets in sorted(used.items()):
        own = [lib["name"] for lib in libraries if lib["folder"] == folder]
        if not own:
            continue
        reachable = reached(own)
        for target, where in sorted(targets.items()):
            if where is not None and target != folder and target not in reachable:
                faults.append(f"src/{folder} includes from {target}/ ({where}), but no library of {folder} "
                              f"links a library of {target}, directly or through others")
    return faults


def check(rule_file):
    """All faults and the counts line."""
    with open(rule_file, encoding="utf-8") as f:
        described = json.load(f)
    rule = Rule(described["layers"], described["forge_layer"])
    source_dir = pathlib.Path(described["source_dir"])
    faults, used, files, checked = check_includes(source_dir, rule)
    faults += check_links(rule, described["libraries"], used)
    summary = f"layers: {files} files, {checked} includes of layer folders, in the order {rule.order_text()}"
    return faults, summary


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    faults, summary = check(argv[1])
    for fault in faults:
        print(fault)
    if faults:
        count = f"{len(faults)} fault" + ("" if len(faults) == 1 else "s")
        print(f"layers: {count} against the layer order {summary.rsplit('order ', 1)[1]} "
              "(CBFIT_LAYERS in src/CMakeLists.txt)")
        return 1
    print(summary + ": all in order")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
