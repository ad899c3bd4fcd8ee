"""Names unique to this run, the commands that act on namespaces, and the clean-up that removes
whatever carries a run's prefix: called by each topology's teardown, at interpreter exit, on
SIGTERM and SIGHUP, and by hand (`python3 -m netlab cleanup PREFIX`) after a run was killed.

Every namespace, link, run directory and helper process the test bed makes is named from one
prefix: RUN_PREFIX (two letters and six random hex digits) plus two characters per topology.
Links also live inside the namespaces, so a Linux interface name's 15 characters hold the
10-character topology prefix and a short role. ECHOVANE_NETLAB_PREFIX sets the run's prefix
for one process that another must find by it (the clean-up test's child); two processes given
the same one would remove each other's topologies."""
import atexit
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

PREFIX_RE = re.compile(r"^[a-z][a-z0-9]{7}$")
# What cleanup() accepts: a run's prefix or a topology's, never a shorter one that could match
# names this test bed did not make.
CLEANABLE_RE = re.compile(r"^[a-z][a-z0-9]{7}([a-z0-9]{2})?$")


def _run_prefix():
    chosen = os.environ.get("ECHOVANE_NETLAB_PREFIX")
    if chosen is None:
        return "nl" + os.urandom(3).hex()
    if not PREFIX_RE.match(chosen):
        raise ValueError(f"ECHOVANE_NETLAB_PREFIX={chosen!r}: want a letter and seven letters or digits")
    return chosen


RUN_PREFIX = _run_prefix()
_DIGITS = "0123456789abcdefghijklmnopqrstuvwxyz"
_made = 0


def next_prefix():
    """A topology's prefix: the run's and two base-36 digits, fixed length, so that no
    topology's prefix starts another's."""
    global _made
    n, _made = _made, _made + 1
    if n >= len(_DIGITS) ** 2:
        raise RuntimeError("this run has made all the topologies its prefix can name")
    return RUN_PREFIX + _DIGITS[n // len(_DIGITS)] + _DIGITS[n % len(_DIGITS)]


# ctest and sudo may hand over a PATH without the system directories, where ip and nft live.
_SEARCH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin", "/usr/bin", "/bin"])


def tool(name):
    """Full path of program `name`, also where PATH lacks the system directories; None when
    it is not installed."""
    return shutil.which(name, path=_SEARCH)


class CommandError(RuntimeError):
    pass


def sh(argv, input=None, check=True, timeout=20):
    """Runs `argv`; returns its standard output. A failure raises with the command and its
    standard error, which is what a broken set-up step needs to show."""
    argv = [tool(argv[0]) or argv[0], *argv[1:]]
    done = subprocess.run(argv, input=input, capture_output=True, text=True, timeout=timeout,
                          stdin=None if input is not None else subprocess.DEVNULL)
    if check and done.returncode != 0:
        raise CommandError(f"{' '.join(argv)} exited {done.returncode}: {done.stderr.strip()}"
                           + (f"\ninput:\n{input}" if input else ""))
    return done.stdout


def in_ns(ns, argv):
    """`argv` run inside namespace `ns`. `ip netns exec` execs the command, so a process
    started this way keeps its PID: the PID a test signals is the program's own."""
    return [tool("ip") or "ip", "netns", "exec", ns, tool(argv[0]) or argv[0], *argv[1:]]


def namespaces():
    """Names of the named network namespaces. Read from /run/netns, where `ip netns` keeps
    them: `ip netns list` reports errors for a namespace that another suite is deleting."""
    try:
        return os.listdir("/run/netns")
    except FileNotFoundError:
        return []


def links(ns=None):
    """Interface names in namespace `ns` (None: the namespace this process runs in)."""
    out = sh(["ip", *(["-n", ns] if ns else []), "-j", "link", "show"], check=False).strip()
    return [link["ifname"] for link in json.loads(out)] if out else []


def ns_pids(ns):
    """PIDs of the processes that run in namespace `ns`."""
    return [int(p) for p in sh(["ip", "netns", "pids", ns], check=False).split()]


def processes_named(prefix):
    """PIDs of processes whose command line holds `prefix` (the helpers' command lines name
    their run directory), not counting this process and its parents."""
    mine = set()
    pid = os.getpid()
    while pid > 1:
        mine.add(pid)
        try:
            with open(f"/proc/{pid}/stat") as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            break
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in mine:
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if prefix.encode() in f.read():
                    found.append(int(entry))
        except OSError:
            continue
    return found


def run_dir(prefix):
    return tempfile.mkdtemp(prefix=f"{prefix}-")


def _kill(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def leftovers(prefix):
    """What carries `prefix` now: namespaces, links here, run directories, processes."""
    tmp = tempfile.gettempdir()
    return {
        "namespaces": [n for n in namespaces() if n.startswith(prefix)],
        "links": [name for name in links() if name.startswith(prefix)],
        "dirs": [d for d in os.listdir(tmp) if d.startswith(prefix)],
        "processes": processes_named(prefix),
    }


def cleanup(prefix):
    """Removes everything that carries `prefix`. Processes go first, by PID: a process inside a
    namespace keeps it, and its links and taps, alive after `ip netns del` has removed its name.
    Every process the test bed starts runs in one of its namespaces, so those are the ones
    killed; a process elsewhere whose command line merely names the prefix is only reported by
    leftovers()."""
    if not CLEANABLE_RE.match(prefix):
        raise ValueError(f"{prefix!r} is not a run's or a topology's prefix")
    found = leftovers(prefix)
    for ns in found["namespaces"]:
        _kill(ns_pids(ns))
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and any(ns_pids(ns) for ns in found["namespaces"]):
        time.sleep(0.01)
    for ns in found["namespaces"]:
        sh(["ip", "netns", "del", ns], check=False)
    for name in found["links"]:
        sh(["ip", "link", "del", name], check=False)
    for d in found["dirs"]:
        shutil.rmtree(os.path.join(tempfile.gettempdir(), d), ignore_errors=True)


_net_installed = False


def _on_signal(signum, frame):
    # Removes what the run made, then dies of the signal as the process would have without
    # this handler, so a test runner told to stop stops (an exception raised here would only
    # fail the test at hand, and the runner would go on).
    signal.signal(signum, signal.SIG_IGN)
    cleanup(RUN_PREFIX)
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


def install_safety_net():
    """At exit, and on SIGTERM or SIGHUP (which end Python without running exit handlers),
    removes all that carries this run's prefix; an interrupt (SIGINT) unwinds the `with` blocks
    and ends at exit. Handlers someone else set are kept."""
    global _net_installed
    if _net_installed:
        return
    _net_installed = True
    atexit.register(cleanup, RUN_PREFIX)
    for sig in (signal.SIGTERM, signal.SIGHUP):
        try:
            if signal.getsignal(sig) == signal.SIG_DFL:
                signal.signal(sig, _on_signal)
        except ValueError:
            pass  # not the main thread: the atexit handler still runs


def unavailable_reason():
    """Why namespaces cannot be made here, or None when they can (checked by making one)."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    for name in ("ip", "nft"):
        if tool(name) is None:
            return f"{name} is not installed (scripts/install-deps installs it)"
    probe = f"{RUN_PREFIX}zz-probe"
    try:
        sh(["ip", "netns", "add", probe])
        sh(in_ns(probe, ["nft", "list", "ruleset"]))
    except (CommandError, OSError) as e:
        return f"cannot make a network namespace with nftables: {e}"
    finally:
        sh(["ip", "netns", "del", probe], check=False)
    return None
