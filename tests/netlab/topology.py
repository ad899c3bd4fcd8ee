"""A client host and a server host joined by 2-4 parallel routers, each host a network
namespace, every link a veth pair, every address in 198.18.0.0/15, no route out.

    client 198.18.0.1 --- 198.18.(i+1).0/24 --- router i --- 198.19.(i+1).0/24 --- server 198.19.0.1

The client reaches the server's network over one multipath route through all routers, hashed
per UDP five-tuple (fib_multipath_hash_policy=1). The return path is symmetric: the server has
the same multipath route back, with the same policy and the same hash seed, and Linux's layer-4
hash sorts the addresses and ports before hashing, so a reply takes the router its request
took. Which router a flow crosses is what `ip route get SERVER from CLIENT ipproto udp sport S
dport D` says on the client; without `from` the kernel hashes another source address and is
wrong for about half the flows. Every router counts each flow's packets in nftables, per
client port and direction, so a test can check both.

Each router also holds a router address on its loopback (198.18.(100+i).1). A Linux router sends
Time Exceeded from the source address of its route back to the sender: the primary address of
the interface the ICMP leaves by, or the router address when `router_loopback_src` makes the
route name it; with `icmp_inbound_ifaddr` it is the address of the interface the probe came in
on. expected_hops() says which, per hop. The ICMP rate limit is Linux's default (a burst of 6
per destination, then one a second) unless `icmp_ratelimit_ms` sets it.

Faults are nftables rules in a router's forward path, replaced atomically with set_faults() at
any time. A delay sits on one client-router link (this kernel has no netem): in the router's
namespace the link's end and tap A are one bridge, tap B and the router's address another, and
`vde_switch --hub` on A with `wirefilter` between the switch and B delays both directions."""
import ctypes
import json
import os
import select
import socket
import struct
import subprocess
import sys
import threading
import time
from dataclasses import dataclass

from .run import CommandError, cleanup, in_ns, install_safety_net, next_prefix, run_dir, sh, tool

_E2E = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e")
if _E2E not in sys.path:
    sys.path.append(_E2E)
from harness import BIN, Proc, child_env  # noqa: E402

CLIENT_ADDR = "198.18.0.1"
SERVER_ADDR = "198.19.0.1"
# The client's multipath route covers the whole server side; the server's covers the client side.
SERVER_NET = "198.19.0.0/16"
CLIENT_NET = "198.18.0.0/16"
# With seed 0 every namespace hashes with the kernel's one random seed, which makes the return
# symmetric already; the same explicit seed on both ends keeps it so wherever that default
# differs (a different seed on the server was seen to send flows back through other routers).
MULTIPATH_SEED = 0x6E6C6162

IP_RECVERR = getattr(socket, "IP_RECVERR", 11)
SO_EE_ORIGIN_ICMP = 2
ICMP_TIME_EXCEEDED = 11
ICMP_DEST_UNREACH = 3
_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def client_link(i):
    """(client address, router address) on the link between the client and router i."""
    return f"198.18.{i + 1}.1", f"198.18.{i + 1}.2"


def server_link(i):
    """(router address, server address) on the link between router i and the server."""
    return f"198.19.{i + 1}.1", f"198.19.{i + 1}.2"


def router_address(i):
    return f"198.18.{100 + i}.1"


@dataclass(frozen=True)
class Delay:
    """`ms` each way (so twice that on a round trip) on the link between the client and router
    `router`, give or take `jitter_ms`. wirefilter keeps whole milliseconds only: it truncates
    every delay it draws (4.5 ms delays 4 ms, 0.3 ms not at all), so both are whole numbers
    here, and a jittered delay averages half a millisecond below `ms` each way. It also adds
    a few tenths of a millisecond of its own per round trip: compare medians with a tolerance."""
    router: int = 0
    ms: int = 5
    jitter_ms: int = 0

    def __post_init__(self):
        if not all(isinstance(v, int) and v >= 0 for v in (self.ms, self.jitter_ms)) or self.jitter_ms > self.ms:
            raise ValueError(f"delay {self.ms}+{self.jitter_ms} ms: whole milliseconds, jitter at most the delay")

    def added_round_trip_ms(self):
        """What the delay adds to the median round trip, before wirefilter's own share."""
        return 2 * self.ms - (1 if self.jitter_ms else 0)

    def wirefilter_arg(self):
        # U: evenly spread, stated rather than left to wirefilter's default.
        return f"{self.ms}+{self.jitter_ms}U" if self.jitter_ms else f"{self.ms}"


DIRECTIONS = ("both", "to_server", "to_client")


def _direction(direction):
    if direction not in DIRECTIONS:
        raise ValueError(f"direction {direction!r}: one of {DIRECTIONS}")
    return {"both": "", "to_server": f"ip daddr {SERVER_ADDR} ", "to_client": f"ip saddr {SERVER_ADDR} "}[direction]


def drop(percent, direction="both"):
    """Drops a random `percent` (0-100, to 0.01) of the UDP packets the router forwards."""
    if not 0 <= percent <= 100:
        raise ValueError(f"drop share {percent}% is not within 0-100")
    return f"{_direction(direction)}meta l4proto udp numgen random mod 10000 < {round(percent * 100)} drop"


def blackhole(direction="both"):
    """Drops every IPv4 packet the router forwards: UDP, and ICMP reports too."""
    return f"{_direction(direction)}meta nfproto ipv4 drop"


def dscp(value, direction="both"):
    """Rewrites the DSCP of the UDP packets the router forwards to `value` (0-63)."""
    if not (isinstance(value, int) and 0 <= value <= 63):
        raise ValueError(f"DSCP {value!r} is not an integer within 0-63")
    return f"{_direction(direction)}meta l4proto udp ip dscp set {value}"


def ce(direction="both"):
    """Sets Congestion Experienced on every UDP packet the router forwards, whatever its ECN
    field held (an AQM would mark only ECN-capable packets; this is a middlebox that lies)."""
    return f"{_direction(direction)}meta l4proto udp ip ecn set ce"


def socket_in(ns, family=socket.AF_INET, kind=socket.SOCK_DGRAM, proto=0):
    """A socket that lives in namespace `ns`. A socket keeps the namespace it was made in, so a
    short-lived thread enters `ns`, makes it and ends; no other thread changes namespace."""
    made = {}

    def make():
        try:
            fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
            try:
                if _libc.setns(fd, _CLONE_NEWNET) != 0:
                    err = ctypes.get_errno()
                    raise OSError(err, f"setns into {ns}: {os.strerror(err)}")
            finally:
                os.close(fd)
            made["sock"] = socket.socket(family, kind, proto)
        except BaseException as e:  # handed to the caller's thread
            made["error"] = e

    t = threading.Thread(target=make)
    t.start()
    t.join()
    if "error" in made:
        raise made["error"]
    return made["sock"]


@dataclass(frozen=True)
class IcmpReport:
    """An ICMP error a probe drew, from the socket's error queue."""
    offender: str
    type: int
    code: int


def read_icmp_report(sock, timeout=3.0):
    """The next ICMP report on `sock`'s error queue (IP_RECVERR set), or None after `timeout`.
    The control message is struct sock_extended_err (errno, origin, type, code, pad, info,
    data) followed by the offender's sockaddr_in (SO_EE_OFFENDER)."""
    poller = select.poll()
    poller.register(sock, select.POLLERR)
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not poller.poll(left * 1000):
            return None
        try:
            _, ancdata, _, _ = sock.recvmsg(2048, 512, socket.MSG_ERRQUEUE)
        except BlockingIOError:
            continue
        for level, kind, data in ancdata:
            if level == socket.IPPROTO_IP and kind == IP_RECVERR and len(data) >= 32:
                _, origin, icmp_type, code = struct.unpack_from("=IBBB", data)
                if origin == SO_EE_ORIGIN_ICMP:
                    return IcmpReport(socket.inet_ntoa(data[20:24]), icmp_type, code)


class NetnsProc(Proc):
    """An echovane process in a namespace; the PID is the program's own (`ip netns exec` execs),
    so stop() and kill() signal echovane itself."""

    def __init__(self, netns, args, env=None):
        self.netns = netns
        self.args = args
        self.popen = subprocess.Popen(in_ns(netns, [BIN, *args]), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      stdin=subprocess.DEVNULL, text=True, env=child_env(env))
        self.pid = self.popen.pid
        self.returncode = None
        self.stdout = ""
        self.stderr = ""


class Topology:
    """The namespaces, links, routes, counters and delay link of one test; a context manager
    that removes all of it on leaving, also on a failure or an interrupt."""

    def __init__(self, routers=2, *, icmp_inbound_ifaddr=False, router_loopback_src=False,
                 icmp_ratelimit_ms=None, delay=None):
        if not 2 <= routers <= 4:
            raise ValueError(f"{routers} routers: the test bed builds 2 to 4")
        if delay is not None and not 0 <= delay.router < routers:
            raise ValueError(f"delay on router {delay.router}, but there are {routers}")
        self.router_count = routers
        self.icmp_inbound_ifaddr = icmp_inbound_ifaddr
        self.router_loopback_src = router_loopback_src
        self.icmp_ratelimit_ms = icmp_ratelimit_ms
        self.delay = delay
        self.prefix = next_prefix()
        p = self.prefix
        self.client = f"{p}-client"
        self.server = f"{p}-server"
        self.routers = [f"{p}-r{i}" for i in range(routers)]
        self.client_devs = [f"{p}c{i}" for i in range(routers)]
        self.dir = None
        self._procs = []

    # Names -----------------------------------------------------------------------------------

    def ns(self, host):
        """Namespace of "client", "server" or router index i."""
        if host == "client":
            return self.client
        if host == "server":
            return self.server
        return self.routers[host]

    def _router_in_dev(self, i):
        """The router's device that holds its address on the client link."""
        delayed = self.delay is not None and self.delay.router == i
        return f"{self.prefix}r{i}bb" if delayed else f"{self.prefix}r{i}c"

    def delay_taps(self):
        """(tap A, tap B) of the delay link, in the delayed router's namespace."""
        k = self.delay.router
        return f"{self.prefix}r{k}ta", f"{self.prefix}r{k}tb"

    # Building and removing -------------------------------------------------------------------

    def __enter__(self):
        self.build()
        return self

    def __exit__(self, *exc):
        self.close()

    def build(self):
        install_safety_net()
        cleanup(self.prefix)
        try:
            self.dir = run_dir(self.prefix)
            self._make_namespaces_and_links()
            for ns, script in self._sysctl_scripts().items():
                sh(in_ns(ns, ["sh", "-ec", script]))
            for ns, lines in self._ip_batches().items():
                sh(["ip", "-n", ns, "-batch", "-"], input="\n".join(lines) + "\n")
            for ns in self.routers:
                sh(in_ns(ns, ["nft", "-f", "-"]), input=self._ruleset())
            if self.delay is not None:
                self._start_delay()
        except BaseException:
            self.close()
            raise
        return self

    def close(self):
        """Stops what runs in the namespaces and removes every namespace, link, process and
        file of this topology. Safe to call more than once."""
        for proc in self._procs:
            proc.kill()
        self._procs.clear()
        cleanup(self.prefix)
        self.dir = None

    def _make_namespaces_and_links(self):
        # Each veth end is made inside its namespace, so its name never appears in the
        # namespace this process runs in.
        lines = [f"netns add {ns}" for ns in (self.client, self.server, *self.routers)]
        p = self.prefix
        for i, router in enumerate(self.routers):
            lines.append(f"link add {p}c{i} netns {self.client} type veth peer name {p}r{i}c netns {router}")
            lines.append(f"link add {p}r{i}s netns {router} type veth peer name {p}s{i} netns {self.server}")
        sh(["ip", "-batch", "-"], input="\n".join(lines) + "\n")

    def _sysctl_scripts(self):
        def script(settings):
            # A setting this kernel lacks (the hash seed, bridge netfilter) is left out.
            return "\n".join(f"f=/proc/sys/{k.replace('.', '/')}; if [ -e $f ]; then echo {v} > $f; fi"
                             for k, v in settings)

        hosts = [("net.ipv4.fib_multipath_hash_policy", 1),
                 ("net.ipv4.fib_multipath_hash_seed", MULTIPATH_SEED)]
        router = [("net.ipv4.ip_forward", 1),
                  # Answer ARP only for addresses of the interface asked on: otherwise the
                  # delay link's outer bridge answers for the router and traffic skips the delay.
                  ("net.ipv4.conf.all.arp_ignore", 1),
                  ("net.ipv4.icmp_errors_use_inbound_ifaddr", int(self.icmp_inbound_ifaddr)),
                  # Bridged frames of the delay link must not pass the router's forward hook:
                  # they would be counted, and faulted, twice.
                  ("net.bridge.bridge-nf-call-iptables", 0)]
        if self.icmp_ratelimit_ms is not None:
            router.append(("net.ipv4.icmp_ratelimit", int(self.icmp_ratelimit_ms)))
        scripts = {self.client: script(hosts), self.server: script(hosts)}
        scripts.update({ns: script(router) for ns in self.routers})
        return scripts

    def _ip_batches(self):
        p = self.prefix
        client = ["link set lo up", f"addr add {CLIENT_ADDR}/32 dev lo"]
        server = ["link set lo up", f"addr add {SERVER_ADDR}/32 dev lo"]
        batches = {}
        for i, ns in enumerate(self.routers):
            c_addr, r_addr = client_link(i)
            r_srv, s_addr = server_link(i)
            client += [f"addr add {c_addr}/24 dev {p}c{i}", f"link set {p}c{i} up"]
            server += [f"addr add {s_addr}/24 dev {p}s{i}", f"link set {p}s{i} up"]
            router = ["link set lo up", f"addr add {router_address(i)}/32 dev lo"]
            if self.delay is not None and self.delay.router == i:
                ta, tb = self.delay_taps()
                router += [f"link add {p}r{i}ba type bridge", f"link add {p}r{i}bb type bridge",
                           f"tuntap add dev {ta} mode tap", f"tuntap add dev {tb} mode tap",
                           f"link set {p}r{i}c master {p}r{i}ba", f"link set {ta} master {p}r{i}ba",
                           f"link set {tb} master {p}r{i}bb"]
                router += [f"link set {d} up" for d in (f"{p}r{i}ba", f"{p}r{i}bb", ta, tb)]
            in_dev = self._router_in_dev(i)
            src = f" src {router_address(i)}" if self.router_loopback_src else ""
            router += [f"addr add {r_addr}/24 dev {in_dev}", f"addr add {r_srv}/24 dev {p}r{i}s",
                       f"link set {p}r{i}c up", f"link set {p}r{i}s up",
                       f"route add {CLIENT_ADDR}/32 via {c_addr} dev {in_dev}{src}",
                       f"route add {SERVER_ADDR}/32 via {s_addr} dev {p}r{i}s"]
            batches[ns] = router
        client.append(f"route add {SERVER_NET} src {CLIENT_ADDR} "
                      + " ".join(f"nexthop via {client_link(i)[1]} dev {p}c{i}" for i in range(self.router_count)))
        server.append(f"route add {CLIENT_NET} src {SERVER_ADDR} "
                      + " ".join(f"nexthop via {server_link(i)[0]} dev {p}s{i}" for i in range(self.router_count)))
        batches[self.client] = client
        batches[self.server] = server
        return batches

    def _ruleset(self):
        # Counting comes first (priority filter), so a flow that a fault drops is still seen
        # crossing the router; faults run after it and are replaced as a whole by set_faults().
        return f"""table inet netlab {{
  set to_server {{ type inet_service; size 65535; flags dynamic; }}
  set to_client {{ type inet_service; size 65535; flags dynamic; }}
  chain count {{
    type filter hook forward priority filter; policy accept;
    ip daddr {SERVER_ADDR} meta l4proto udp add @to_server {{ udp sport counter }}
    ip saddr {SERVER_ADDR} meta l4proto udp add @to_client {{ udp dport counter }}
  }}
  chain faults {{
    type filter hook forward priority filter + 10; policy accept;
  }}
}}
"""

    def _start_delay(self):
        if tool("vde_switch") is None or tool("wirefilter") is None:
            raise CommandError("vde_switch and wirefilter are needed for a delay "
                               "(Debian vde-switch and vde-wirefilter; scripts/install-deps installs them)")
        k = self.delay.router
        ns = self.routers[k]
        ta, tb = self.delay_taps()
        switch = os.path.join(self.dir, "switch")
        with open(os.path.join(self.dir, "vde_switch.log"), "w") as log:
            subprocess.run(in_ns(ns, ["vde_switch", "--daemon", "--hub", "--tap", ta, "--sock", switch,
                                      "--pidfile", os.path.join(self.dir, "vde_switch.pid")]),
                           stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True, timeout=10)
        if not _wait(lambda: os.path.exists(os.path.join(switch, "ctl")), 5):
            raise CommandError(f"vde_switch made no control socket in {switch}: {self._log('vde_switch.log')}")
        # wirefilter reads commands from standard input and stops at its end, so a sleep that
        # never ends holds the pipe open. bash's exec -a gives that sleep a name with the run
        # prefix, like every other process here; the pipeline is never run through dpipe,
        # which damages packets.
        pipeline = (f"exec -a {self.prefix}-hold sleep infinity | "
                    f"{tool('wirefilter')} -v {switch}:tap://{tb} -d {self.delay.wirefilter_arg()}")
        with open(os.path.join(self.dir, "wirefilter.log"), "w") as log:
            subprocess.run(in_ns(ns, ["setsid", "-f", "bash", "-c", pipeline]),
                           stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True, timeout=10)
        # The outer bridge must never answer for the router, and the router's own ARP must not
        # wait on the delay: fixed neighbour entries on both ends of the link.
        c_addr, r_addr = client_link(k)
        client_dev = f"{self.prefix}c{k}"
        in_dev = self._router_in_dev(k)
        sh(["ip", "-n", self.client, "neigh", "replace", r_addr, "lladdr", _mac(ns, in_dev),
            "dev", client_dev, "nud", "permanent"])
        sh(["ip", "-n", ns, "neigh", "replace", c_addr, "lladdr", _mac(self.client, client_dev),
            "dev", in_dev, "nud", "permanent"])
        self._check_delay_path(r_addr)

    def _check_delay_path(self, r_addr):
        """Datagrams to a closed port of the router come back as Port Unreachable, and each
        one crossed both taps both ways: frames the outer bridge took for itself would skip
        tap A on the way in and halve the delay, which counters above zero alone do not show.
        The first answer settles every neighbour before the counting starts."""
        sock = socket_in(self.client)
        try:
            sock.connect((r_addr, 9))
            sock.settimeout(1.0)

            def answered():
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline:
                    sock.send(b"netlab")
                    try:
                        sock.recv(16)
                    except ConnectionRefusedError:
                        return True
                    except socket.timeout:
                        pass
                return False

            if not answered():
                raise CommandError("no answer across the delay link; "
                                   f"wirefilter: {self._log('wirefilter.log')} vde_switch: {self._log('vde_switch.log')}")
            before = self.delay_tap_packets()
            rounds = 3
            if not all(answered() for _ in range(rounds)):
                raise CommandError("the delay link stopped answering")
            after = self.delay_tap_packets()
        finally:
            sock.close()
        if not all(after[tap][i] - before[tap][i] >= rounds for tap in after for i in (0, 1)):
            raise CommandError(f"the delay link's traffic went around its taps: {before} then {after}, "
                               f"{rounds} datagrams each way")

    def _log(self, name):
        try:
            with open(os.path.join(self.dir, name)) as f:
                return f.read().strip() or "(empty)"
        except OSError:
            return "(no log)"

    # What the test asks ----------------------------------------------------------------------

    def delay_tap_packets(self):
        """{tap: (received, sent)} packet counters of the delay link's two taps."""
        ns = self.routers[self.delay.router]
        out = {}
        for tap in self.delay_taps():
            stats = json.loads(sh(["ip", "-n", ns, "-s", "-j", "link", "show", "dev", tap]))[0]["stats64"]
            out[tap] = (stats["rx"]["packets"], stats["tx"]["packets"])
        return out

    def route_of(self, sport, dport, src=CLIENT_ADDR):
        """Index of the router that the client's flow from `sport` to the server's `dport`
        crosses, as the kernel's multipath hash picks it."""
        out = sh(["ip", "-n", self.client, "-j", "route", "get", SERVER_ADDR, "from", src,
                  "ipproto", "udp", "sport", str(sport), "dport", str(dport)])
        dev = json.loads(out)[0]["dev"]
        return self.client_devs.index(dev)

    def flow_counts(self, i):
        """Router i's packet counts per client port: (towards the server by source port,
        towards the client by destination port)."""
        def read(name):
            out = sh(in_ns(self.routers[i], ["nft", "-j", "list", "set", "inet", "netlab", name]))
            for item in json.loads(out)["nftables"]:
                if "set" in item:
                    return {e["elem"]["val"]: e["elem"]["counter"]["packets"] for e in item["set"].get("elem", [])}
            return {}

        return read("to_server"), read("to_client")

    def set_faults(self, i, *rules):
        """Replaces router i's faults with `rules` (drop(), blackhole(), dscp(), ce()) in one
        transaction; no rules clears them. Takes effect on the next packet."""
        script = "flush chain inet netlab faults\n" + "".join(f"add rule inet netlab faults {r}\n" for r in rules)
        sh(in_ns(self.routers[i], ["nft", "-f", "-"]), input=script)

    def expected_hops(self, sport, dport):
        """The address each hop's ICMP report comes from for the client's flow from `sport` to
        the server's `dport`: its router's Time Exceeded (TTL 1), then the server's Port
        Unreachable (TTL 2, to a closed port)."""
        i = self.route_of(sport, dport)
        ns = self.routers[i]
        if self.icmp_inbound_ifaddr:
            # The kernel picks an address of the inbound interface in the sender's subnet,
            # else its first primary address.
            addrs = json.loads(sh(["ip", "-n", ns, "-j", "-4", "addr", "show", "dev", self._router_in_dev(i)]))
            infos = [a for a in addrs[0]["addr_info"] if a["family"] == "inet"]
            same = [a["local"] for a in infos if _in_subnet(CLIENT_ADDR, a["local"], a["prefixlen"])]
            router = (same or [infos[0]["local"]])[0]
        else:
            # Source address of the router's own route back to the sender.
            router = json.loads(sh(["ip", "-n", ns, "-j", "route", "get", CLIENT_ADDR]))[0]["prefsrc"]
        return [router, SERVER_ADDR]

    def probe(self, ttl, dport, sport=0, timeout=3.0):
        """Sends one UDP datagram with `ttl` from the client to the server's `dport`; returns
        (source port, IcmpReport or None)."""
        sock = socket_in(self.client)
        try:
            sock.setsockopt(socket.IPPROTO_IP, IP_RECVERR, 1)
            sock.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, ttl)
            sock.bind((CLIENT_ADDR, sport))
            sock.sendto(b"netlab probe", (SERVER_ADDR, dport))
            return sock.getsockname()[1], read_icmp_report(sock, timeout)
        finally:
            sock.close()

    def spawn(self, host, args, env=None):
        """echovane with `args` in `host`'s namespace; stopped by PID by the test, killed at
        close() if it still runs."""
        proc = NetnsProc(self.ns(host), args, env)
        self._procs.append(proc)
        return proc

    def run(self, host, argv, check=True):
        """Runs `argv` in `host`'s namespace; returns its standard output."""
        return sh(in_ns(self.ns(host), argv), check=check)


def _mac(ns, dev):
    return json.loads(sh(["ip", "-n", ns, "-j", "link", "show", "dev", dev]))[0]["address"]


def _in_subnet(addr, net_addr, prefixlen):
    a, = struct.unpack("!I", socket.inet_aton(addr))
    n, = struct.unpack("!I", socket.inet_aton(net_addr))
    mask = (0xFFFFFFFF << (32 - prefixlen)) & 0xFFFFFFFF
    return (a & mask) == (n & mask)


def _wait(predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.01)
    return True
