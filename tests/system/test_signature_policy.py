"""The signature policy through real boots: images signed by imgtool in slot 1, the root
filesystem in flash deciding whether the switch runs developer images, low security mode from
the marker file or the boot loader's override, and the operator's answer to the prompt."""

import subprocess

import pexpect
import pytest

from bootpath_support import banner, finish, put, put_rfs, serial_switch, spawn, started_application
from images import DEVELOPMENT_KEY, PRODUCTION_KEY, sample_image

OVERRIDE = "NOTE: Uboot low security mode override enabled\n"
DEV_NOTE = "\nNOTE - developer images operational. Checking developer keys....\n"
LOWSEC_NOTE = "\nNOTE - low security mode is operational. Checking developer keys....\n"
FAILED_WARNING = "\nWARNING: All checks failed but you are running developer images and are in low security mode\n"
UNSIGNED_WARNING = "\nWARNING: Image is unsigned but you are running developer images and are in low security mode\n"
VERIFIED = " Image signature verified. \n"
REJECTED = " Image rejected. Image has invalid signature. Quitting\nBooting image '2'\n"
PROMPT = rb"Install image anyway\? y/N\? "


@pytest.fixture(scope="module")
def other_key(tmp_path_factory):
    """An RSA-2048 key that is neither the production nor the development key."""
    path = tmp_path_factory.mktemp("keys") / "other.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", str(path)],
                   check=True, capture_output=True, timeout=120)
    return path


@pytest.fixture
def sw(tmp_path):
    """A switch with its serial number set; slot 2 stays empty, so a refused slot 1 is tried
    again as the fallback and the boot ends in a reboot."""
    return serial_switch(tmp_path / "switch", "TXB5040-7777", clock="2026-12-05 12:27:30")


# The root filesystem's signer in the tables below: "unsigned" is erased flash, no HDR3.
RFS_KEYS = {"production": PRODUCTION_KEY, "development": DEVELOPMENT_KEY, "unsigned": None}


def set_lowsec(sw, mode):
    """Low security mode for the next power-up; the marker lives in /tmp, so it is set during
    that power-up, before the boot sequence. Returns the steps to boot with."""
    if mode == "override":
        sw.env(lowsec="grantedall")
    return "lowsec" if mode == "marker" else None


def put_image(sw, tmp_path, signer, other_key):
    """Slot 1: the sample application 3.1.4.1, signed as named."""
    keys = {"production": PRODUCTION_KEY, "development": DEVELOPMENT_KEY, "other": other_key, "unsigned": None}
    put(sw, 1, sample_image(tmp_path / "app.img", "3.1.4.1", key=keys[signer]))


# image signer, root filesystem, low security -> what follows "Booting image '1'\n", and whether
# the application starts.
ROWS = {
    "production-key": ("production", "production", None, VERIFIED, True),
    "production-key-developer-lowsec": ("production", "development", "marker", VERIFIED, True),
    "development-key-production-switch": ("development", "production", None, REJECTED, False),
    "development-key-developer-rfs": ("development", "development", None, DEV_NOTE + VERIFIED, True),
    "development-key-unsigned-rfs": ("development", "unsigned", None, DEV_NOTE + VERIFIED, True),
    "development-key-lowsec-marker": ("development", "production", "marker", LOWSEC_NOTE + VERIFIED, True),
    "development-key-lowsec-override": ("development", "production", "override",
                                        OVERRIDE + LOWSEC_NOTE + VERIFIED, True),
    "other-key-developer": ("other", "development", None, DEV_NOTE + REJECTED, False),
    "other-key-lowsec": ("other", "production", "marker", LOWSEC_NOTE + REJECTED, False),
    "unsigned-production-switch": ("unsigned", "production", None,
                                   " Image rejected as it has no signature\nImage has invalid signature. Quitting\n",
                                   False),
    "unsigned-developer-only": ("unsigned", "unsigned", None,
                                " Image rejected as it has no signature\nImage has invalid signature. Quitting\n",
                                False),
}


@pytest.mark.parametrize("signer,rfs,lowsec,shown,boots", ROWS.values(), ids=ROWS.keys())
def test_decision_table_without_prompt(sw, tmp_path, other_key, signer, rfs, lowsec, shown, boots):
    put_rfs(sw, RFS_KEYS[rfs])
    steps = set_lowsec(sw, lowsec)
    put_image(sw, tmp_path, signer, other_key)
    child = spawn(sw, steps)
    console, status = finish(child)
    assert "Booting image '1'\n" + shown in console
    assert "Install image anyway" not in console
    assert status == 0
    if boots:
        assert banner("3.1.4.1") in console and started_application(sw)
        assert sw.reg_get("ACTIVE_IMAGE") == 1
    else:
        assert banner("3.1.4.1") not in console and not started_application(sw)
        assert sw.shell_commands()[-1] == "reboot"
        assert sw.reg_get("ACTIVE_IMAGE") == 0


# Both developer images and low security mode: the operator decides.
PROMPTED = {
    "other-key-yes": ("other", "marker", b"y", DEV_NOTE + FAILED_WARNING + "Install image anyway? y/N? y\n" + VERIFIED,
                      True),
    "other-key-no": ("other", "marker", b"n", DEV_NOTE + FAILED_WARNING + "Install image anyway? y/N? n\n" + REJECTED,
                     False),
    "unsigned-yes": ("unsigned", "marker", b"Y", UNSIGNED_WARNING + "Install image anyway? y/N? Y\n\n", True),
    "unsigned-no": ("unsigned", "marker", b"n",
                    UNSIGNED_WARNING + "Install image anyway? y/N? n\nImage has invalid signature. Quitting\n", False),
    # Every query of the mode announces the override: once in the check, once in the policy
    # for unsigned images.
    "unsigned-override-yes": ("unsigned", "override", b"y",
                              OVERRIDE + OVERRIDE + UNSIGNED_WARNING + "Install image anyway? y/N? y\n\n", True),
}


@pytest.mark.parametrize("signer,lowsec,answer,shown,boots", PROMPTED.values(), ids=PROMPTED.keys())
def test_operator_decides_on_a_developer_switch_in_low_security(sw, tmp_path, other_key, signer, lowsec, answer,
                                                                shown, boots):
    put_rfs(sw, DEVELOPMENT_KEY)
    steps = set_lowsec(sw, lowsec)
    put_image(sw, tmp_path, signer, other_key)
    child = spawn(sw, steps)
    child.expect(PROMPT)
    child.send(answer)
    if not boots:
        # The fallback tries slot 1 again (slot 2 is empty) and asks once more.
        child.expect(PROMPT)
        child.send(b"n")
    console, status = finish(child)
    assert "Booting image '1'\n" + shown in console
    assert status == 0
    if boots:
        assert banner("3.1.4.1") in console and started_application(sw)
    else:
        assert console.count("Install image anyway? y/N? n\n") == 2
        assert banner("3.1.4.1") not in console and sw.shell_commands()[-1] == "reboot"


def test_root_filesystem_is_judged_again_at_the_next_power_up(sw, tmp_path, other_key):
    """A developer-signed root filesystem lets a development-signed image boot; once it is
    replaced by a production-signed one, the next power-up refuses the same image."""
    put_rfs(sw, DEVELOPMENT_KEY)
    put_image(sw, tmp_path, "development", other_key)
    console, _ = finish(spawn(sw))
    assert "Booting image '1'\n" + DEV_NOTE + VERIFIED in console

    put_rfs(sw, PRODUCTION_KEY)
    console, _ = finish(spawn(sw))
    assert "Booting image '1'\n" + REJECTED in console
    assert banner("3.1.4.1") not in console


def test_prompt_waits_without_time_limit(sw, tmp_path, other_key):
    put_rfs(sw, None)
    steps = set_lowsec(sw, "marker")
    put_image(sw, tmp_path, "unsigned", other_key)
    child = spawn(sw, steps)
    child.expect(PROMPT)
    with pytest.raises(pexpect.TIMEOUT):
        child.expect(rb".+", timeout=6)
    child.send(b"y")
    console, _ = finish(child)
    assert banner("3.1.4.1") in console
