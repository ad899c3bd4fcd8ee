"""python3 -m netlab cleanup PREFIX: removes the namespaces, links, run directories and helper
processes a killed run left behind (its prefix begins every name it made)."""
import sys

from .run import cleanup, leftovers

if len(sys.argv) != 3 or sys.argv[1] != "cleanup":
    sys.exit("usage: python3 -m netlab cleanup PREFIX")
cleanup(sys.argv[2])
left = leftovers(sys.argv[2])
if any(left.values()):
    sys.exit(f"still there: {left}")
