"""The device program's files depend on each other in one direction only: the folders of src/
are layers, ranked in ENGINEERING.md, and a file includes only its own folder and lower ranks;
each folder's library links the folders it includes; and the include graph of src/, with a
header and its source file taken as one unit, has no cycle."""

import os
import pathlib
import re

SOURCE_DIR = pathlib.Path(os.environ.get("IMGMGR_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
SRC = SOURCE_DIR / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE_SUFFIXES = (".h", ".cpp", ".in")


def unit_graph(src=SRC):
    """unit -> the units it includes; a unit is a path under src/ without its extension."""
    graph = {}
    for path in src.rglob("*"):
        if path.suffix not in SOURCE_SUFFIXES:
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


def layer_ranks(guide_text):
    """folder -> rank, from the numbered list of the guide's Layout section, bottom up."""
    section = guide_text.split("\n## Layout\n", 1)[1].split("\n## ", 1)[0]
    ranks = {}
    for line in section.splitlines():
        item = re.fullmatch(r"(\d+)\. (`[a-z_]+`(?:, `[a-z_]+`)*)", line)
        if item:
            for folder in re.findall(r"`([a-z_]+)`", item.group(2)):
                assert folder not in ranks, f"{folder} is listed twice"
                ranks[folder] = int(item.group(1))
    return ranks


def layering_faults(src, ranks):
    """Each include of a folder that is not below the including file's own, as "file:line: text"."""
    faults = []
    for folder in sorted(p.name for p in src.iterdir() if p.is_dir()):
        if folder not in ranks:
            faults.append(f"{src.name}/{folder}/: not in the layer list")
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES:
            continue
        relative = path.relative_to(src.parent)
        own = path.relative_to(src).parts[0]
        for number, line in enumerate(path.read_text().splitlines(), 1):
            included = INCLUDE.match(line)
            if not included:
                continue
            name = included.group(1)
            folder = name.split("/")[0] if "/" in name else None
            if folder == own:
                continue
            if folder not in ranks or own not in ranks:
                faults.append(f"{relative}:{number}: includes {name}, outside the layer list")
            elif ranks[folder] >= ranks[own]:
                faults.append(f"{relative}:{number}: includes {name}, but {folder} is not below {own}")
    return faults


def library_faults(src):
    """Each folder whose library's USES list is not the set of folders its files include."""
    faults = []
    for lists in sorted(src.glob("*/CMakeLists.txt")):
        folder = lists.parent.name
        call = re.search(r"imgmgr_device_library\((\w+)\b([^)]*)\)", lists.read_text())
        if not call or call.group(1) != folder:
            faults.append(f"{folder}: no imgmgr_device_library({folder} ...)")
            continue
        uses = set(call.group(2).split("USES", 1)[1].split()) if "USES" in call.group(2) else set()
        included = set()
        for path in lists.parent.iterdir():
            if path.suffix in SOURCE_SUFFIXES:
                included |= {name.split("/")[0] for name in INCLUDE.findall(path.read_text()) if "/" in name}
        included -= {folder, "platform"}
        if uses != included:
            faults.append(f"{folder}: links {sorted(uses)}, includes {sorted(included)}")
    return faults


def test_guide_lists_the_layers_bottom_up():
    ranks = layer_ranks((SOURCE_DIR / "ENGINEERING.md").read_text())
    assert ranks["platform"] == 1
    assert sorted(set(ranks.values())) == list(range(1, max(ranks.values()) + 1))
    assert set(ranks) == {p.name for p in SRC.iterdir() if p.is_dir()}


def test_every_include_points_down():
    faults = layering_faults(SRC, layer_ranks((SOURCE_DIR / "ENGINEERING.md").read_text()))
    assert faults == [], "\n".join(faults)


def test_each_library_links_the_folders_it_includes():
    faults = library_faults(SRC)
    assert faults == [], "\n".join(faults)


GUIDE = """# guide

## Layout

Bottom up:

1. `low`
2. `mid`, `side`
3. `top`

## Next

1. `elsewhere`
"""


def test_layering_check_sees_an_include_that_does_not_point_down(tmp_path):
    assert layer_ranks(GUIDE) == {"low": 1, "mid": 2, "side": 2, "top": 3}
    src = tmp_path / "src"
    for folder in ("low", "mid", "side", "top"):
        (src / folder).mkdir(parents=True)
    (src / "low" / "a.h").write_text("#pragma once\n")
    (src / "mid" / "b.h").write_text('#pragma once\n#include "low/a.h"\n')
    (src / "side" / "c.cpp").write_text('#include "side/c.h"\n\n#include "low/a.h"\n')
    (src / "top" / "d.cpp").write_text('#include "mid/b.h"\n#include "side/c.h"\n')
    (src / "mid" / "b.cpp").write_text('#include "mid/b.h"\n#include <cstdio>\n#include "top/d.h"\n')
    (src / "low" / "a.cpp").write_text('#include "side/c.h"\n')
    assert layering_faults(src, layer_ranks(GUIDE)) == [
        "src/low/a.cpp:1: includes side/c.h, but side is not below low",
        "src/mid/b.cpp:3: includes top/d.h, but top is not below mid",
    ]
    # Folders of one rank stay apart.
    (src / "low" / "a.cpp").write_text("")
    (src / "mid" / "b.cpp").write_text('#include "side/c.h"\n')
    assert layering_faults(src, layer_ranks(GUIDE)) == ["src/mid/b.cpp:1: includes side/c.h, but side is not below mid"]
    (src / "mid" / "b.cpp").write_text('#include "mid/b.h"\n')
    (src / "extra").mkdir()
    assert layering_faults(src, layer_ranks(GUIDE)) == ["src/extra/: not in the layer list"]
    (src / "extra").rmdir()
    assert layering_faults(src, layer_ranks(GUIDE)) == []

    (src / "top" / "CMakeLists.txt").write_text("imgmgr_device_library(top d.cpp\n  USES mid)\n")
    (src / "mid" / "CMakeLists.txt").write_text("imgmgr_device_library(mid b.cpp USES low)\n")
    assert library_faults(src) == ["top: links ['mid'], includes ['mid', 'side']"]
