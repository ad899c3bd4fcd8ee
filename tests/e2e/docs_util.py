"""Helpers of the documentation, plot and package tests."""
import os
import re
import subprocess
from typing import NamedTuple, Optional

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")

# One option line of the help screen, e.g. "  -p,--base-port BASE_PORT=9000  First port ...".
HELP_OPTION = re.compile(
    r"^\s+(?:(?P<short>-\w),)?--(?P<long>[a-z][a-z-]*)"
    r"(?: [A-Z_]+(?::\{[^}]*\})?(?:=(?P<default>\S+))?)?(?:\s|$)")


class HelpOption(NamedTuple):
    short: Optional[str]
    long: str
    default: Optional[str]


def help_options(help_text):
    """The options of a help screen, in order, with their short forms and defaults."""
    found = []
    for line in help_text.splitlines():
        m = HELP_OPTION.match(line)
        if m:
            found.append(HelpOption(m["short"], m["long"], m["default"]))
    return found


def render_man(path, width=200):
    """The page as plain text, wide enough that no line of interest is broken."""
    env = dict(os.environ, LC_ALL="C.UTF-8")
    out = subprocess.run(
        ["groff", "-man", "-Tutf8", "-P-c", "-P-b", "-P-u", f"-rLL={width}n", path],
        capture_output=True, text=True, timeout=30, env=env, check=True)
    return out.stdout


def man_section(text, name):
    """The body of one top-level section of a rendered page."""
    m = re.search(rf"^{re.escape(name)}\n(.*?)(?=^[A-Z][A-Z ]+$|\Z)", text, re.M | re.S)
    assert m, f"no section {name} in the rendered page"
    return m.group(1)
