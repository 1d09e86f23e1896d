"""The device program's files depend on each other in one direction only: the include graph of
src/, with a header and its source file taken as one unit, has no cycle."""

import os
import pathlib
import re

SOURCE_DIR = pathlib.Path(os.environ.get("IMGMGR_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
SRC = SOURCE_DIR / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def unit_graph(src=SRC):
    """unit -> the units it includes; a unit is a path under src/ without its extension."""
    graph = {}
    for path in src.rglob("*"):
        if path.suffix not in (".h", ".cpp", ".in"):
            continue
        unit = str(path.relative_to(src).with_suffix("")).removesuffix(".h")
        deps = graph.setdefault(unit, set())
        for name in INCLUDE.findall(path.read_text()):
            target = str(pathlib.Path(name).with_suffix("")).removesuffix(".h")
            if target != unit and (src / name).exists():
                deps.add(target)
    return graph


def find_cycle(graph):
    """One cycle as a list of units, or None."""
    state, stack = {}, []

    def visit(unit):
        state[unit] = "open"
        stack.append(unit)
        for dep in sorted(graph.get(unit, ())):
            if state.get(dep) == "open":
                return stack[stack.index(dep):] + [dep]
            if dep not in state:
                found = visit(dep)
                if found:
                    return found
        stack.pop()
        state[unit] = "done"
        return None

    for unit in sorted(graph):
        if unit not in state:
            found = visit(unit)
            if found:
                return found
    return None


def test_no_include_cycle():
    cycle = find_cycle(unit_graph())
    assert cycle is None, "include cycle: " + " -> ".join(cycle)


def test_cycle_finder_sees_a_cycle(tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "a" / "x.h").write_text('#include "a/y.h"\n')
    (tmp_path / "a" / "y.cpp").write_text('#include "a/z.h"\n')
    (tmp_path / "a" / "y.h").write_text("")
    (tmp_path / "a" / "z.h").write_text("")
    (tmp_path / "a" / "z.cpp").write_text('#include "a/x.h"\n')
    assert find_cycle(unit_graph(tmp_path)) in (["a/x", "a/y", "a/z", "a/x"], ["a/y", "a/z", "a/x", "a/y"],
                                                 ["a/z", "a/x", "a/y", "a/z"])
    (tmp_path / "a" / "z.cpp").write_text("")
    assert find_cycle(unit_graph(tmp_path)) is None


def test_no_platform_file_includes_a_subsystem():
    for path in (SRC / "platform").iterdir():
        for name in INCLUDE.findall(path.read_text()):
            assert name.startswith("platform/"), f"{path.name} includes {name}"
