"""The Debian package and `make install` deliver a working program with its manual page,
documents and service unit. Both run from the build directory of the binary under test."""
import gzip
import os
import shutil
import subprocess

import pytest

from conftest import BIN
from docs_util import REPO

BUILD_DIR = os.path.dirname(os.path.abspath(BIN))
VERSION = "2.8.0-3811091"

pytestmark = pytest.mark.skipif(
    not os.path.exists(os.path.join(BUILD_DIR, "CPackConfig.cmake")),
    reason=f"{BUILD_DIR} is not a CMake build directory of echovane")

SHIPPED = [
    "bin/echovane",
    "bin/echovane-plot",
    "share/man/man1/echovane.1.gz",
    "share/doc/echovane/collector.json",
    "share/doc/echovane/echovane-server@.service",
    "share/doc/echovane/server.env.example",
    "share/doc/echovane/low-ports.conf",
    "share/doc/echovane/README.md",
    "share/doc/echovane/LICENSE",
]


def sh(args, **kw):
    result = subprocess.run(args, capture_output=True, text=True, timeout=kw.pop("timeout", 120),
                            **kw)
    assert result.returncode == 0, f"{args} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}"
    return result


def check_tree(root):
    for rel in SHIPPED:
        assert os.path.isfile(os.path.join(root, rel)), f"{rel} missing under {root}"
    version = sh([os.path.join(root, "bin", "echovane"), "--version"])
    assert version.stdout.strip() == f"echovane {VERSION}", version.stdout
    with gzip.open(os.path.join(root, "share/man/man1/echovane.1.gz"), "rt") as f:
        with open(os.path.join(REPO, "docs", "echovane.1")) as source:
            assert f.read() == source.read(), "installed man page differs from docs/echovane.1"
    env = dict(os.environ, MANPATH=os.path.join(root, "share", "man"))
    found = sh(["man", "-w", "echovane"], env=env)
    assert found.stdout.strip() == os.path.join(root, "share/man/man1/echovane.1.gz")


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    out = tmp_path_factory.mktemp("deb")
    sh(["cpack", "-G", "DEB", "-B", str(out)], cwd=BUILD_DIR, timeout=300)
    debs = [p for p in os.listdir(out) if p.endswith(".deb")]
    assert debs == [f"echovane_{VERSION}_amd64.deb"], debs
    return os.path.join(out, debs[0])


def test_package_metadata(deb):
    fields = {}
    for name in ("Package", "Version", "Section", "Maintainer", "Depends", "Description"):
        fields[name] = sh(["dpkg-deb", "-f", deb, name]).stdout.strip()
    assert fields["Package"] == "echovane"
    assert fields["Version"] == VERSION, "package version must be what --version prints"
    assert fields["Section"] == "net"
    assert fields["Maintainer"], "no maintainer"
    assert "libc6" in fields["Depends"], f"shlibdeps did not run: Depends={fields['Depends']!r}"
    assert fields["Description"].startswith("measure UDP network paths"), fields["Description"]


def test_package_installs_into_a_scratch_root_and_runs(deb, tmp_path):
    sh(["dpkg-deb", "-x", deb, str(tmp_path)])
    check_tree(os.path.join(tmp_path, "usr"))
    listing = sh(["dpkg-deb", "-c", deb]).stdout
    assert "./usr/local" not in listing, "package must install under /usr"


@pytest.mark.skipif(not shutil.which("systemd-analyze"), reason="systemd-analyze not installed")
def test_service_unit_passes_systemd_analyze(deb, tmp_path):
    root = tmp_path / "root"
    sh(["dpkg-deb", "-x", deb, str(root)])
    unit = (root / "usr/share/doc/echovane/echovane-server@.service").read_text()
    assert "ExecStart=/usr/bin/echovane --server $ECHOVANE_ARGS" in unit
    # The unit names /usr/bin/echovane; point it at the unpacked binary for the check.
    units = tmp_path / "units"
    units.mkdir()
    (units / "echovane-server@.service").write_text(
        unit.replace("/usr/bin/echovane", str(root / "usr/bin/echovane")))
    env = dict(os.environ, MANPATH=str(root / "usr/share/man"))
    sh(["systemd-analyze", "verify", str(units / "echovane-server@lab.service")], env=env)


def test_cmake_install_puts_everything_under_the_prefix(tmp_path):
    sh(["cmake", "--install", BUILD_DIR, "--prefix", str(tmp_path)])
    check_tree(str(tmp_path))
    assert os.access(tmp_path / "bin/echovane-plot", os.X_OK), "echovane-plot not executable"
