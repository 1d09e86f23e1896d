"""The system key store through real power-ups: the encrypted key files under /user, made from
the unit's serial number, refreshed when they come from another unit, and the built-in keys
when no serial number is set."""

import shutil

import pytest

from bootpath_support import banner, finish, put, serial_switch, spawn
from images import sample_image

KEY_FILES = ("/user/production_key.pub.pem", "/user/development_key.pub.pem")
NO_SERIAL = "WARNING: Serial # not set on this unit. Built in keys must be used\n"


def make_switch(directory, serial):
    return serial_switch(directory, serial, clock="2026-12-05 12:27:30")


def power_up(sw):
    console, status = finish(spawn(sw))
    assert status == 0
    return console


def key_files(sw):
    return [sw.path(name).read_bytes() for name in KEY_FILES]


@pytest.fixture
def booting(tmp_path):
    """A switch with a serial number and a production-signed image in slot 1."""
    sw = make_switch(tmp_path / "switch", "TXB5040-1001")
    put(sw, 1, sample_image(tmp_path / "app.img", "1.0.0.7"))
    return sw


def test_first_power_up_creates_both_files_quietly(booting):
    sw = booting
    console = power_up(sw)
    assert [len(f) for f in key_files(sw)] == [464, 464]
    assert "Updating" not in console and "WARNING" not in console and "ERROR" not in console
    assert "Booting image '1'\n Image signature verified. \n" in console and banner("1.0.0.7") in console

    files = key_files(sw)
    console = power_up(sw)
    assert key_files(sw) == files
    assert "Updating" not in console and banner("1.0.0.7") in console


def test_files_copied_from_another_switch_are_rewritten(tmp_path, booting):
    donor = make_switch(tmp_path / "donor", "TXB5040-2002")
    # Nothing to boot on the donor: its start-up passes the rescue menu.
    assert donor.boot_to_end()[1] == 0
    for name in KEY_FILES:
        shutil.copyfile(donor.path(name), booting.path(name))

    console = power_up(booting)
    assert "Updating system key....\nUpdating system development key....\n" in console
    assert console.index("Updating system development key") < console.index("Booting image '1'")
    assert banner("1.0.0.7") in console
    rewritten = key_files(booting)
    assert [len(f) for f in rewritten] == [464, 464]
    assert rewritten != key_files(donor)

    console = power_up(booting)
    assert "Updating" not in console and key_files(booting) == rewritten


def test_serial_number_not_set_uses_built_in_keys_on_every_load(tmp_path):
    sw = make_switch(tmp_path / "switch", None)
    put(sw, 1, sample_image(tmp_path / "app.img", "1.0.0.8"))
    for _ in range(2):
        console = power_up(sw)
        # Twice at start-up, once more for the image check.
        assert console.count(NO_SERIAL) == 3
        assert NO_SERIAL + NO_SERIAL + "Booting image '1'\n" + NO_SERIAL + " Image signature verified. \n" in console
        assert banner("1.0.0.8") in console
        assert not any(sw.path(name).exists() for name in KEY_FILES)


def test_undecryptable_file_deletes_both_and_they_come_back(booting):
    sw = booting
    power_up(sw)
    sw.path(KEY_FILES[0]).write_bytes(bytes(463))
    mark = sw.log_position()
    console = power_up(sw)
    assert "Input data is not AES size correct\n" in console
    assert "rm /user/*.pem" in [r["cmd"] for r in sw.records_since(mark, "shell")]
    # The production key loaded empty at start-up; the development file and then, at the
    # image check, the production file are made again, and the image still boots.
    assert "WARNING - problem with security keys" not in console
    assert [len(f) for f in key_files(sw)] == [464, 464]
    assert "Booting image '1'\n Image signature verified. \n" in console and banner("1.0.0.7") in console


IN_THE_WAY = {
    "production key of 501 bytes": (KEY_FILES[0], 501, "Updating system key....\n"),
    "development key of 512 bytes": (KEY_FILES[1], 512, "Updating system development key....\n"),
    "directory for the production key": (KEY_FILES[0], None, "Updating system key....\n"),
}


@pytest.mark.parametrize("case", IN_THE_WAY)
def test_key_file_too_long_or_a_directory_is_replaced_and_the_slot_boots(booting, case):
    """Refused as it is, it would refuse every signed image at every power-up: it is stale, made
    again from the built-in key; a directory is moved aside with what it holds."""
    sw = booting
    name, size, update = IN_THE_WAY[case]
    power_up(sw)
    if size is None:
        sw.path(name).unlink()
        sw.path(name).mkdir()
        (sw.path(name) / "notes").write_text("kept\n")
    else:
        sw.path(name).write_bytes((bytes(range(256)) * 2)[:size])
    mark = sw.log_position()
    console = power_up(sw)
    if size is None:
        assert f"WARNING: {name} is not a regular file, moved to {name}.bad\n" + update in console
        assert (sw.path(name + ".bad") / "notes").read_text() == "kept\n"
    else:
        assert f"ERROR loading key as length too long {size} > 500\n" + update in console
    assert "WARNING - problem with security keys" not in console and "invalid signature" not in console
    assert "Booting image '1'\n Image signature verified. \n" in console and banner("1.0.0.7") in console
    assert [len(f) for f in key_files(sw)] == [464, 464]
    assert not any(r["cmd"].startswith("rm ") for r in sw.records_since(mark, "shell"))

    console = power_up(sw)
    assert "Updating" not in console and "ERROR" not in console and banner("1.0.0.7") in console
