"""The Debian packages and `make install` deliver a working program with its manual pages,
documents and service unit, and lintian accepts the packages. Everything runs from the build
directory of the binary under test."""
import gzip
import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import BIN
from docs_util import REPO

BUILD_DIR = os.path.dirname(os.path.abspath(BIN))
VERSION = "2.8.0-3811091"
UNIT = "lib/systemd/system/echovane-server@.service"
CLIENT_UNIT = "lib/systemd/system/echovane-client@.service"

pytestmark = pytest.mark.skipif(
    not os.path.exists(os.path.join(BUILD_DIR, "CPackConfig.cmake")),
    reason=f"{BUILD_DIR} is not a CMake build directory of echovane")

# What each package holds under /usr (directories left out).
PACKAGES = {
    "echovane": {
        "bin/echovane",
        UNIT,
        CLIENT_UNIT,
        "share/man/man1/echovane.1.gz",
        "share/doc/echovane/README.md",
        "share/doc/echovane/LICENSE",
        "share/doc/echovane/copyright",
        "share/doc/echovane/changelog.gz",
        "share/doc/echovane/changelog.Debian.gz",
        "share/doc/echovane/collector.json",
        "share/doc/echovane/server.env.example",
        "share/doc/echovane/client.env.example",
        "share/doc/echovane/low-ports.conf",
        "share/doc/echovane/docs/plot-example.png",
    },
    "echovane-plot": {
        "bin/echovane-plot",
        "share/man/man1/echovane-plot.1.gz",
        "share/doc/echovane-plot/copyright",
        "share/doc/echovane-plot/changelog.Debian.gz",
    },
}
# The history of the Debian packaging is in the packages only.
PACKAGE_ONLY = {"share/doc/echovane/changelog.Debian.gz",
                "share/doc/echovane-plot/changelog.Debian.gz"}
EXECUTABLES = {"bin/echovane", "bin/echovane-plot"}


def sh(args, **kw):
    result = subprocess.run(args, capture_output=True, text=True, timeout=kw.pop("timeout", 120),
                            **kw)
    assert result.returncode == 0, f"{args} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}"
    return result


def cache_value(name, build_dir=BUILD_DIR):
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].rstrip("\n")
    raise AssertionError(f"{name} not in the CMake cache of {build_dir}")


def check_tree(root):
    """`root` is a /usr: both programs run, and the pages are the sources, found by man."""
    version = sh([os.path.join(root, "bin", "echovane"), "--version"])
    assert version.stdout.strip() == f"echovane {VERSION}", version.stdout
    plot_help = sh([sys.executable, os.path.join(root, "bin", "echovane-plot"), "--help"])
    assert "--linear" in plot_help.stdout, plot_help.stdout
    env = dict(os.environ, MANPATH=os.path.join(root, "share", "man"))
    for page in ("echovane", "echovane-plot"):
        installed = os.path.join(root, f"share/man/man1/{page}.1.gz")
        with gzip.open(installed, "rt") as f, open(os.path.join(REPO, "docs", f"{page}.1")) as src:
            assert f.read() == src.read(), f"installed {page}.1 differs from docs/{page}.1"
        assert sh(["man", "-w", page], env=env).stdout.strip() == installed
    with gzip.open(os.path.join(root, "share/doc/echovane/changelog.gz"), "rt") as f:
        with open(os.path.join(REPO, "CHANGELOG.md")) as src:
            assert f.read() == src.read(), "changelog.gz is not CHANGELOG.md"


@pytest.fixture(scope="module")
def debs(tmp_path_factory):
    out = tmp_path_factory.mktemp("deb")
    sh(["cpack", "-G", "DEB", "-B", str(out)], cwd=BUILD_DIR, timeout=300)
    found = sorted(p for p in os.listdir(out) if p.endswith(".deb"))
    assert found == [f"echovane-plot_{VERSION}_all.deb", f"echovane_{VERSION}_amd64.deb"], found
    return {"echovane": str(out / found[1]), "echovane-plot": str(out / found[0])}


def fields_of(deb):
    text = sh(["dpkg-deb", "-f", deb]).stdout
    return dict(re.findall(r"^(\S+): (.*)$", text, re.M))


def test_package_metadata(debs):
    maintainer = cache_value("ECHOVANE_PACKAGE_MAINTAINER")
    main, plot = fields_of(debs["echovane"]), fields_of(debs["echovane-plot"])
    for fields in (main, plot):
        assert fields["Version"] == VERSION, "package version must be what --version prints"
        assert fields["Maintainer"] == maintainer, fields
        assert fields["Source"] == "echovane", fields
    assert (main["Package"], main["Section"], main["Architecture"]) == ("echovane", "net", "amd64")
    assert "libc6" in main["Depends"], f"shlibdeps did not run: Depends={main['Depends']!r}"
    assert "python" not in main["Depends"], "the program itself needs no Python"
    assert "echovane-plot" in main["Suggests"], main
    assert main["Description"].startswith("measure UDP network paths"), main["Description"]
    assert (plot["Package"], plot["Architecture"]) == ("echovane-plot", "all")
    assert plot["Depends"] == "python3, python3-matplotlib", plot
    assert plot["Description"].startswith("plot round-trip times"), plot["Description"]


@pytest.mark.parametrize("name", sorted(PACKAGES))
def test_package_listing(debs, name):
    rows = [line.split(None, 5) for line in sh(["dpkg-deb", "-c", debs[name]]).stdout.splitlines()]
    files = {}
    for mode, owner, _size, _date, _time, path in rows:
        assert owner == "root/root", f"{path} owned by {owner}"
        assert path.startswith("./usr/"), f"{path} outside /usr"
        if not mode.startswith("d"):
            files[path[len("./usr/"):]] = mode
    assert set(files) == PACKAGES[name], (
        f"missing {PACKAGES[name] - set(files)}, unexpected {set(files) - PACKAGES[name]}")
    for path, mode in files.items():
        assert mode == ("-rwxr-xr-x" if path in EXECUTABLES else "-rw-r--r--"), (path, mode)


@pytest.mark.skipif(not shutil.which("lintian"), reason="lintian not installed")
def test_lintian_accepts_the_packages(debs):
    # The default profile, every tag shown; a warning fails as an error does.
    result = subprocess.run(["lintian", "--fail-on", "error,warning", *debs.values()],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, f"lintian:\n{result.stdout}{result.stderr}"


def test_changelog_and_copyright(debs, tmp_path):
    sh(["dpkg-deb", "-x", debs["echovane"], str(tmp_path)])
    doc = tmp_path / "usr/share/doc/echovane"
    with gzip.open(doc / "changelog.Debian.gz", "rt") as f:
        changelog = f.read()
    maintainer = cache_value("ECHOVANE_PACKAGE_MAINTAINER")
    assert changelog.startswith(f"echovane ({VERSION}) "), changelog
    assert f"\n -- {maintainer}  " in changelog, changelog
    copyright_text = (doc / "copyright").read_text()
    assert copyright_text.startswith(
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
    assert "/usr/share/common-licenses/Apache-2.0" in copyright_text


@pytest.mark.skipif(not shutil.which("dpkg"), reason="dpkg not installed")
def test_packages_install_into_a_throwaway_root_and_run(debs, tmp_path):
    root = tmp_path / "root"
    for d in ("var/lib/dpkg/updates", "var/lib/dpkg/info"):
        (root / d).mkdir(parents=True)
    (root / "var/lib/dpkg/status").write_text("")
    # The root has no libc6 or python3 of its own: the programs run with the host's.
    dpkg = ["dpkg", f"--root={root}", "--force-not-root", "--force-depends", "--log=/dev/null"]
    sh([*dpkg, "--install", debs["echovane"], debs["echovane-plot"]])
    listed = sh([*dpkg, "--listfiles", "echovane"]).stdout.split()
    assert f"/usr/{UNIT}" in listed, listed
    check_tree(str(root / "usr"))
    sh([*dpkg, "--purge", "echovane-plot", "echovane"])
    left = [os.path.join(d, f) for d, _, fs in os.walk(root / "usr") for f in fs]
    assert left == [], f"left behind after purge: {left}"


def systemd_verify(unit_dir, man_root):
    env = dict(os.environ, MANPATH=os.path.join(man_root, "share", "man"))
    for instance in ("echovane-server@lab.service", "echovane-client@mesh.service"):
        sh(["systemd-analyze", "verify", os.path.join(unit_dir, instance)], env=env)


@pytest.mark.skipif(not shutil.which("systemd-analyze"), reason="systemd-analyze not installed")
def test_service_unit_passes_systemd_analyze(debs, tmp_path):
    root = tmp_path / "root"
    sh(["dpkg-deb", "-x", debs["echovane"], str(root)])
    unit = (root / "usr" / UNIT).read_text()
    assert "ExecStart=/usr/bin/echovane --server $ECHOVANE_ARGS" in unit
    client_unit = (root / "usr" / CLIENT_UNIT).read_text()
    assert "ExecStart=/usr/bin/echovane $ECHOVANE_ARGS\n" in client_unit
    # The client's settings file is not the server's: one host runs both with one name.
    assert "EnvironmentFile=/etc/echovane/client-%i.env\n" in client_unit
    # The units name /usr/bin/echovane; point them at the unpacked binary for the check.
    units = tmp_path / "units"
    units.mkdir()
    for name, text in (("echovane-server@.service", unit), ("echovane-client@.service", client_unit)):
        (units / name).write_text(text.replace("/usr/bin/echovane", str(root / "usr/bin/echovane")))
    systemd_verify(str(units), str(root / "usr"))


def test_cmake_install_puts_everything_under_the_prefix(tmp_path):
    sh(["cmake", "--install", BUILD_DIR, "--prefix", str(tmp_path)])
    installed = {os.path.relpath(os.path.join(d, f), tmp_path)
                 for d, _, fs in os.walk(tmp_path) for f in fs}
    expected = set.union(*PACKAGES.values()) - PACKAGE_ONLY
    assert installed == expected, (
        f"missing {expected - installed}, unexpected {installed - expected}")
    check_tree(str(tmp_path))
    for path in EXECUTABLES:
        assert os.access(tmp_path / path, os.X_OK), f"{path} not executable"
    # The installed unit starts the binary of this prefix, as it is.
    unit = (tmp_path / UNIT).read_text()
    assert f"ExecStart={tmp_path}/bin/echovane --server $ECHOVANE_ARGS\n" in unit, unit
    client_unit = (tmp_path / CLIENT_UNIT).read_text()
    assert f"ExecStart={tmp_path}/bin/echovane $ECHOVANE_ARGS\n" in client_unit, client_unit
    if shutil.which("systemd-analyze"):
        systemd_verify(str(tmp_path / os.path.dirname(UNIT)), str(tmp_path))


@pytest.mark.parametrize("maintainer, ok", [
    ("Jane Doe <jane@example.net>", True),
    ("echovane developers <echovane@localhost>", False),  # what lintian calls a bogus host
    ("jane@example.net", False),
])
def test_maintainer_is_set_when_configuring(tmp_path, maintainer, ok):
    build = tmp_path / "b"
    result = subprocess.run(
        ["cmake", "-S", REPO, "-B", str(build), "-G", "Ninja", "-DECHOVANE_BUILD_TESTS=OFF",
         "-DECHOVANE_BUILD_BENCH=OFF", f"-DECHOVANE_PACKAGE_MAINTAINER={maintainer}"],
        capture_output=True, text=True, timeout=120,
        env={k: v for k, v in os.environ.items() if k not in ("DEBEMAIL", "DEBFULLNAME")})
    assert (result.returncode == 0) == ok, result.stdout + result.stderr
    if ok:
        with open(build / "CPackConfig.cmake") as f:
            assert f'set(CPACK_DEBIAN_PACKAGE_MAINTAINER "{maintainer}")' in f.read()
        with open(build / "changelog.Debian") as f:
            assert f"\n -- {maintainer}  " in f.read()
    else:
        assert "ECHOVANE_PACKAGE_MAINTAINER" in result.stderr, result.stderr


def readme_install_table():
    """{path: package} from the README's table of installed files. A cell lists one path, or
    a path and then names in the same directory: `share/doc/echovane/README.md`, `LICENSE`."""
    with open(os.path.join(REPO, "README.md"), encoding="utf-8") as f:
        section = f.read().split("\n## Installing\n", 1)[1].split("\n## ", 1)[0]
    table = {}
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 3 or not cells[0].startswith("`"):
            continue
        names = re.findall(r"`([^`]+)`", cells[0])
        base = os.path.dirname(names[0])
        for i, name in enumerate(names):
            table[name if i == 0 else os.path.join(base, name)] = cells[1]
    return table


def test_readme_install_table_lists_what_is_installed():
    table = readme_install_table()
    listed = {path: name for name, paths in PACKAGES.items() for path in paths - PACKAGE_ONLY}
    assert table == listed, (
        f"README lists {set(table) - set(listed)} that is not installed, leaves out "
        f"{set(listed) - set(table)}, or names the wrong package")
