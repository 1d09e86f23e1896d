"""The guides' runnable examples, run as a reader runs them, so that a guide cannot drift from the
program.

A fenced block whose info string is `sh runnable` is run by `sh -e` in a fresh directory that
holds links to the clone's `scripts`, `sample` and `tests` (the reader works at the root of the
clone) and a `build/sim` whose programs are the ones under test, with that directory first on
PATH, IMGMGR_BIN naming the build's imgmgr, IMGMGR_SIM_TIMESCALE=0 and no console input. It must exit 0. Attributes after
`runnable`: `id=NAME` names the block; `after=NAME[,NAME]` runs the named blocks first, in the
same directory, as the reader has done by then. A fenced block with the info string
`text output` that follows a runnable block (blank lines between are allowed) is what the block
prints, standard output and standard error together, as a terminal shows it (backspaces applied):
it must match line for line, trailing blanks aside. A line `...` stands for any number of lines,
and `...` inside a line for any text."""

import os
import pathlib
import re
import subprocess

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("IMGMGR_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
GUIDES = ["README.md", "docs/operator-guide.md", "docs/images.md", "sim/README.md"]
LINKED_FROM_CLONE = ["scripts", "sample", "tests"]
FENCE = re.compile(r"^```(.*)$")


class Block:
    def __init__(self, guide, line, info, text):
        self.guide, self.line, self.info, self.text = guide, line, info.strip(), text
        words = self.info.split()
        self.runnable = words[:2] == ["sh", "runnable"]
        self.is_output = words == ["text", "output"]
        attrs = dict(w.split("=", 1) for w in words[2:] if "=" in w) if self.runnable else {}
        self.id = attrs.get("id")
        self.after = [name for name in attrs.get("after", "").split(",") if name]
        self.output = None

    @property
    def name(self):
        return f"{self.guide}:{self.line}"


def fenced_blocks(guide):
    """Every fenced block of a guide, with what lies between it and the previous one."""
    lines = (SOURCE_DIR / guide).read_text().splitlines()
    blocks, gaps, gap, i = [], [], [], 0
    while i < len(lines):
        match = FENCE.match(lines[i])
        if not match:
            gap.append(lines[i])
            i += 1
            continue
        start, body = i, []
        i += 1
        while i < len(lines) and lines[i] != "```":
            body.append(lines[i])
            i += 1
        if i == len(lines):
            raise AssertionError(f"{guide}:{start + 1}: the block is not closed")
        blocks.append(Block(guide, start + 1, match.group(1), "\n".join(body) + "\n"))
        gaps.append(gap)
        gap = []
        i += 1
    for previous, block, between in zip(blocks, blocks[1:], gaps[1:]):
        if block.is_output:
            assert previous.runnable and not any(line.strip() for line in between), (
                f"{block.name}: an output block must follow a runnable block directly")
            previous.output = block.text
    return blocks


def runnable_blocks():
    return [b for guide in GUIDES for b in fenced_blocks(guide) if b.runnable]


BLOCKS = runnable_blocks()
BY_ID = {b.id: b for b in BLOCKS if b.id}


def terminal_text(raw):
    """What a terminal shows: CR LF as a line end, a backspace moves back, text overwrites."""
    shown = []
    for line in raw.replace("\r\n", "\n").split("\n"):
        cells, column = [], 0
        for ch in line:
            if ch == "\b":
                column = max(column - 1, 0)
            elif ch == "\r":
                column = 0
            else:
                if column < len(cells):
                    cells[column] = ch
                else:
                    cells.append(ch)
                column += 1
        shown.append("".join(cells).rstrip())
    return "\n".join(shown).rstrip("\n") + "\n"


def expected_pattern(expected):
    parts = []
    for line in expected.rstrip("\n").split("\n"):
        if line.strip() == "...":
            parts.append(r"(?:[^\n]*\n)*?")
        else:
            literal = re.escape(line.rstrip()).replace(re.escape("..."), r"[^\n]*")
            parts.append(literal + r"\n")
    return "".join(parts)


def output_matches(expected, shown):
    return re.fullmatch(expected_pattern(expected), shown) is not None


# Where a reader's build keeps each program, and the variable that names the one under test.
BUILD_PROGRAMS = {"switchsim": "SWITCHSIM", "imgtool": "IMGTOOL", "imgmgr": "IMGMGR_BIN",
                  "tests/driver/imgmgr-steps": "IMGMGR_STEPS_BIN"}


def reader_clone(workdir):
    """A directory laid out as the reader's clone: its sources, and build/sim holding the programs."""
    for name in LINKED_FROM_CLONE:
        (workdir / name).symlink_to(SOURCE_DIR / name)
    build = workdir / "build" / "sim"
    for name, variable in BUILD_PROGRAMS.items():
        path = os.environ.get(variable)
        if not path:
            pytest.skip(f"{variable} is not set (run through CTest, or set it to the build's program)")
        (build / name).parent.mkdir(parents=True, exist_ok=True)
        (build / name).symlink_to(pathlib.Path(path).resolve())
    env = dict(os.environ)
    env["PATH"] = os.pathsep.join([str(build), env.get("PATH", "")])
    env["IMGMGR_BIN"] = str(build / "imgmgr")
    env["IMGMGR_SIM_TIMESCALE"] = "0"
    env.pop("IMGMGR_TEST_STEPS", None)
    return env


def run_block(block, workdir, env):
    result = subprocess.run(["sh", "-e", "-c", block.text], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
    return result.returncode, result.stdout.decode("latin-1")


def chain(block, seen=()):
    """The blocks to run before this one, each once, in order."""
    order = []
    for name in block.after:
        assert name in BY_ID, f"{block.name}: after={name} names no runnable block"
        assert name not in seen, f"{block.name}: after={name} runs in a circle"
        for needed in chain(BY_ID[name], seen + (name,)) + [BY_ID[name]]:
            if needed not in order:
                order.append(needed)
    return order


@pytest.mark.parametrize("block", BLOCKS, ids=[b.name for b in BLOCKS])
def test_runnable_block(block, tmp_path):
    env = reader_clone(tmp_path)
    for needed in chain(block):
        status, out = run_block(needed, tmp_path, env)
        assert status == 0, f"{needed.name} (run before {block.name}) exited with {status}:\n{out}"
    status, out = run_block(block, tmp_path, env)
    assert status == 0, f"{block.name} exited with {status}:\n{out}"
    if block.output is not None:
        shown = terminal_text(out)
        assert output_matches(block.output, shown), (
            f"{block.name}: the output differs from the guide.\n--- guide:\n{block.output}--- program:\n{shown}")


def test_every_guide_has_runnable_examples_and_the_readme_links_the_guides():
    for guide in GUIDES[1:]:
        assert any(b.guide == guide for b in BLOCKS), f"{guide} has no runnable block"
    readme = (SOURCE_DIR / "README.md").read_text()
    for guide in GUIDES[1:]:
        assert f"]({guide})" in readme, f"README.md does not link {guide}"
    assert len({b.id for b in BLOCKS if b.id}) == len([b for b in BLOCKS if b.id]), "two blocks share an id"


@pytest.mark.parametrize("expected, raw, matches", [
    ("a\nb\n", "a\nb\n", True),
    ("a\nb\n", "a\nc\n", False),
    ("a\n...\nd\n", "a\nb\nc\nd\n", True),
    ("a\n...\nd\n", "a\nd\n", True),
    ("a\n...\n", "b\n", False),
    ("took ... ops\n", "took 263 ops\n", True),
    ("Installing image as image2: 100%\n", "Installing image as image2:     \b\b\b\b050%\b\b\b\b100%\n", True),
    ("x\n", "x\ny\n", False),
])
def test_output_comparison(expected, raw, matches):
    assert output_matches(expected, terminal_text(raw)) is matches
