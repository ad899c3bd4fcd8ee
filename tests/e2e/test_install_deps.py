"""scripts/install-deps on a stand-in system: dpkg, apt-get, sudo and the service tools are
stubs that log what they are asked, and /usr/sbin is a directory of the test's own, bound
over the real one in a private mount namespace (so root is needed). The stub apt-get acts as
a package's maintainer script does: it asks /usr/sbin/policy-rc.d before starting the
package's service."""
import os
import shutil
import subprocess

import pytest

from docs_util import REPO

SCRIPT = os.path.join(REPO, "scripts", "install-deps")

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("unshare"),
                                reason="needs root and unshare for a private /usr/sbin")

STUBS = {
    "id": '[ "$1" = -u ] && echo 1000 || exec /usr/bin/id "$@"',
    "sudo": 'echo "sudo $1" >> "$STUB/log"; exec "$@"',
    # Every package is installed except those listed in $STUB/missing.
    "dpkg": """case "$1" in
  -s) ! grep -qx "$2" "$STUB/missing" ;;
  -L) cat "$STUB/files/$2" 2>/dev/null; true ;;
esac""",
    "apt-get": """echo "apt-get $1" >> "$STUB/log"
[ "$1" = install ] || exit 0
shift
for p in "$@"; do
  case "$p" in -*) continue ;; esac
  case "$(grep -x "$p:.*" "$STUB/fail" | cut -d: -f2)" in
    fail) exit 100 ;;
    term) kill -TERM "$PPID"; exit 100 ;;
  esac
  grep -vx "$p" "$STUB/missing" > "$STUB/missing.new"; mv "$STUB/missing.new" "$STUB/missing"
  /usr/sbin/policy-rc.d "$p" start 2>/dev/null
  if [ $? -eq 101 ]; then echo "start refused $p"; else echo "started $p"; fi >> "$STUB/log"
done""",
    "systemctl": 'echo "systemctl $*" >> "$STUB/log"',
    "deb-systemd-helper": 'echo "deb-systemd-helper $*" >> "$STUB/log"',
}

FILES = {
    "prometheus": ["/usr/bin/prometheus", "/lib/systemd/system/prometheus.service"],
    "irtt": ["/usr/bin/irtt", "/lib/systemd/system/irtt.service"],
    "clickhouse-server": ["/usr/sbin/clickhouse-server", "/lib/systemd/system/clickhouse-server.service",
                          "/lib/systemd/system/clickhouse-server@.service"],
}

CONTAINER_POLICY = "#!/bin/sh\n# the image's own\nexit 101\n"


def run_script(tmp_path, missing, fail=(), policy=None, systemd=False):
    """Runs install-deps against the stubs, on a system where systemd runs or not; returns
    (status, stderr, log lines, the policy file's text afterwards or None)."""
    stub = tmp_path / "stub"
    (stub / "bin").mkdir(parents=True)
    (stub / "files").mkdir()
    sbin = tmp_path / "sbin"
    sbin.mkdir()
    for name, body in STUBS.items():
        path = stub / "bin" / name
        path.write_text(f"#!/bin/bash\n{body}\n")
        path.chmod(0o755)
    for package, files in FILES.items():
        (stub / "files" / package).write_text("".join(f + "\n" for f in files))
    (stub / "missing").write_text("".join(p + "\n" for p in missing))
    (stub / "fail").write_text("".join(f + "\n" for f in fail))
    (stub / "log").write_text("")
    if policy is not None:
        (sbin / "policy-rc.d").write_text(policy)
        (sbin / "policy-rc.d").chmod(0o755)
    env = {"PATH": f"{stub}/bin:/usr/bin:/bin", "STUB": str(stub), "HOME": str(tmp_path)}
    result = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c",
         'mount --bind "$0" /usr/sbin && mount -t tmpfs tmpfs /run && '
         '{ [ "$2" = no ] || mkdir -p /run/systemd/system; } && exec bash "$1"',
         str(sbin), SCRIPT, "yes" if systemd else "no"],
        capture_output=True, text=True, env=env, timeout=60)
    left = sbin / "policy-rc.d"
    return (result.returncode, result.stderr, (stub / "log").read_text().splitlines(),
            left.read_text() if left.exists() else None)


SERVERS_LOG = ["apt-get update", "apt-get install", "start refused irtt", "apt-get install",
               "start refused clickhouse-server"]


@pytest.mark.parametrize("missing, fail, policy, systemd, status, log, left", [
    # Everything there: nothing is run, nothing is written.
    ([], [], None, False, 0, [], None),
    # Two servers installed without starting, their services disabled (not the template
    # unit, not the service of prometheus, which was there before); where systemd runs, also
    # stopped.
    (["irtt", "clickhouse-server"], [], None, False, 0,
     SERVERS_LOG + ["deb-systemd-helper disable irtt.service clickhouse-server.service"], None),
    (["irtt", "clickhouse-server"], [], None, True, 0,
     SERVERS_LOG + ["systemctl disable --now irtt.service clickhouse-server.service"], None),
    # A policy that was there already is used and stays as it was.
    (["prometheus"], [], CONTAINER_POLICY, False, 0,
     ["apt-get update", "apt-get install", "start refused prometheus",
      "deb-systemd-helper disable prometheus.service"], CONTAINER_POLICY),
    # A failed install fails the script, and the policy goes all the same.
    (["irtt"], ["irtt:fail"], None, False, 100, ["apt-get update", "apt-get install"], None),
    # So it does when the script is stopped during the install.
    (["irtt"], ["irtt:term"], None, False, 143, ["apt-get update", "apt-get install"], None),
    # The optional server may fail to install: the rest goes on, nothing to disable.
    (["clickhouse-server"], ["clickhouse-server:fail"], None, False, 0,
     ["apt-get update", "apt-get install"], None),
], ids=["nothing-missing", "servers", "servers-under-systemd", "existing-policy", "install-fails", "stopped",
        "optional-fails"])
def test_packages_are_installed_without_starting_their_services(tmp_path, missing, fail, policy, systemd, status,
                                                                 log, left):
    got_status, stderr, got_log, got_left = run_script(tmp_path, missing, fail, policy, systemd)
    assert got_status == status, stderr
    assert [line for line in got_log if not line.startswith("sudo ")] == log, (got_log, stderr)
    assert got_left == left, stderr
    # Everything that needs root goes through sudo for a user who is not root.
    assert all(line.split()[1] in ("apt-get", "tee", "chmod", "rm", "systemctl", "deb-systemd-helper")
               for line in got_log if line.startswith("sudo ")), got_log
