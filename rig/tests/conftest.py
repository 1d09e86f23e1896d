"""Rig scenarios: the switch build of imgmgr powered up on the emulated board with
`switchsim boot --engine rig`, on switch directories made and read by the host's switchsim."""

import pathlib
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "system"))
sys.path.insert(0, str(HERE.parent))

import riglib  # noqa: E402


def pytest_sessionstart(session):
    if riglib.products() is None:
        pytest.exit("the rig is not built: run rig/build first", returncode=1)
