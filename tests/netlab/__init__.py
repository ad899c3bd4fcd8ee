"""echovane's network test bed: a client and a server host with 2-4 parallel routers between
them, in network namespaces, with per-flow routing truth, per-router counters, faults and a
delay link. topology.py says how it is wired; run.py how its names and clean-up work.

    from netlab import Topology, Delay, drop
    with Topology(4, delay=Delay(router=0, ms=5)) as lab:
        server = lab.spawn("server", ["--server", ...])
        lab.set_faults(1, drop(30))
"""
from .run import RUN_PREFIX, cleanup, leftovers, tool, unavailable_reason  # noqa: F401
from .topology import (CLIENT_ADDR, IP_RECVERR, SERVER_ADDR, Delay, IcmpReport, NetnsProc, Topology,  # noqa: F401
                       blackhole, ce, client_link, drop, dscp, read_icmp_report,
                       router_address, server_link, socket_in)
