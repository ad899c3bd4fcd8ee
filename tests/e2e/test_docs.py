"""The manual page and the README agree with the binary: every option of --help is
documented with its short form and default, the page renders without warnings, and the
shipped example configuration is the one the program prints."""
import os
import re
import shutil
import subprocess

import pytest

from conftest import run
from docs_util import REPO, help_options, man_section, render_man

MAN_PAGE = os.path.join(REPO, "docs", "echovane.1")


@pytest.fixture(scope="module")
def help_text():
    result = run(["--help"])
    assert result.returncode == 0, f"--help failed: {result.stderr}"
    return result.stdout


@pytest.fixture(scope="module")
def man_options():
    return man_section(render_man(MAN_PAGE), "OPTIONS")


def test_every_long_option_of_help_is_in_the_man_page(help_text, man_options):
    options = help_options(help_text)
    assert len(options) >= 15, f"help screen not parsed: {help_text}"
    assert sum(o.default is not None for o in options) >= 6, f"defaults not parsed: {options}"
    # An entry's tag starts at the section's own indent; the text of an entry is indented
    # further. An option named only inside another entry's text (a lost .TP) has no entry.
    tag_indent = min(len(line) - len(line.lstrip()) for line in man_options.splitlines() if line.strip())
    for opt in options:
        heading = (f"{opt.short}, --{opt.long}" if opt.short else f"--{opt.long}")
        assert re.search(rf"^ {{{tag_indent}}}{re.escape(heading)}(?![\w-])", man_options, re.M), (
            f"man page OPTIONS has no entry of its own for '{heading}'\n{man_options}")
        if opt.default is not None:
            entry = man_options.split(heading, 1)[1]
            entry = re.split(r"\n\s{7}-", entry, maxsplit=1)[0]
            assert f"Default: {opt.default}." in " ".join(entry.split()), (
                f"man page entry for --{opt.long} lacks 'Default: {opt.default}.':\n{entry}")


def test_synopsis_names_every_option_of_help(help_text):
    synopsis = man_section(render_man(MAN_PAGE), "SYNOPSIS")
    missing = [f"--{o.long}" for o in help_options(help_text)
               if not re.search(rf"--{re.escape(o.long)}(?![\w-])", synopsis)]
    assert missing == [], f"man page SYNOPSIS lacks {missing}:\n{synopsis}"


def test_readme_shows_the_current_help_screen(help_text):
    with open(os.path.join(REPO, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    assert help_text.strip() in readme, (
        "README.md does not contain the help screen as `echovane --help` prints it:\n"
        + help_text)
    for opt in help_options(help_text):
        assert f"--{opt.long}" in readme, f"README.md does not mention --{opt.long}"


def test_man_page_renders_without_warnings():
    groff = subprocess.run(["groff", "-ww", "-z", "-man", MAN_PAGE],
                           capture_output=True, text=True, timeout=30)
    assert groff.returncode == 0 and groff.stderr == "", f"groff warnings:\n{groff.stderr}"
    if shutil.which("mandoc"):
        lint = subprocess.run(["mandoc", "-Tlint", "-Wwarning", MAN_PAGE],
                              capture_output=True, text=True, timeout=30)
        assert lint.returncode == 0, f"mandoc -Tlint:\n{lint.stdout}{lint.stderr}"


def test_man_page_has_the_sections_users_look_for():
    text = render_man(MAN_PAGE)
    for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "OUTPUT", "ENVIRONMENT",
                    "EXIT STATUS", "EXAMPLES", "SEE ALSO"):
        assert re.search(rf"^{section}$", text, re.M), f"man page lacks section {section}"
    assert "ECHOVANE_LOG" in man_section(text, "ENVIRONMENT")
    assert "NO_COLOR" in man_section(text, "ENVIRONMENT")
    status = man_section(text, "EXIT STATUS")
    for code in ("0", "1", "2"):
        assert re.search(rf"^\s+{code}\s", status, re.M), f"EXIT STATUS lacks {code}"


def test_example_configuration_file_is_what_the_program_prints():
    result = run(["--config"])
    assert result.returncode == 0, result.stderr
    with open(os.path.join(REPO, "examples", "collector.json"), encoding="utf-8") as f:
        shipped = f.read()
    assert result.stdout == shipped, (
        f"examples/collector.json differs from `echovane --config`:\n{result.stdout}")

