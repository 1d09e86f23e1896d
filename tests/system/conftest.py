import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))

from images import imgtool_checked  # noqa: E402
from simswitch import SimSwitch  # noqa: E402


@pytest.fixture
def switch(tmp_path):
    """A fresh simulated switch with its clock at 2026-12-05 12:27:30."""
    return SimSwitch(tmp_path / "switch").create(clock="2026-12-05 12:27:30")


@pytest.fixture
def imgtool():
    """Runs the host build's imgtool; raises with its message when it fails."""
    return imgtool_checked
