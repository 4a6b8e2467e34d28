#!/usr/bin/env python3
"""Runs the commands of a section of the README or of a docs/ page in one
bash session and compares what each prints with the lines the text shows
under it.

    readme_run.py FILE.md "SECTION TITLE" [--show]

The section is the heading of that title at any level ("# Title",
"## Title", ...), up to the next heading of the same or a higher level.

In the section's code blocks (lines indented by four blanks) a line
"$ COMMAND" is typed as it stands; the block's lines after it, up to the next
command or the end of the block, are what it prints (standard output and
standard error together).  "..." in a shown line stands for any text, a
shown line "..." for any number of lines.  A command
may go on over lines with a here-document ("<<'END'" up to "END").  Code
blocks without "$ " lines are not run.  The commands run in the current
directory; --show prints what each printed instead of comparing.
"""
import os
import re
import subprocess
import sys

MARK = "@@@readme-step@@@"


def section(lines, title):
    heading = re.compile(r"(#+) " + re.escape(title) + r"\s*$")
    found = next(((i, m) for i, l in enumerate(lines) if (m := heading.fullmatch(l))), None)
    if found is None:
        sys.exit(f"no section '{title}'")
    start, level = found[0] + 1, len(found[1].group(1))
    end = next((i for i in range(start, len(lines))
                if re.match(r"#{1,%d} " % level, lines[i])), len(lines))
    return start, lines[start:end]


def steps_of(lines, first_lineno):
    steps, current, heredoc = [], None, None
    for n, line in enumerate(lines, first_lineno + 1):
        if heredoc is not None and line.startswith("    "):
            current["command"] += "\n" + line[4:]
            if line[4:] == heredoc:
                heredoc = None
        elif line.startswith("    $ "):
            current = {"line": n, "command": line[6:], "expected": []}
            steps.append(current)
            m = re.search(r"<<-?'?(\w+)'?\s*$", line)
            heredoc = m.group(1) if m else None
        elif line.startswith("    ") and current is not None:
            current["expected"].append(line[4:].rstrip())
        else:
            current, heredoc = None, None
    return steps


def matches(expected, actual):
    """A shown line "..." stands for any number of lines, "..." inside a
    line for any text."""
    rx = "".join(r"(?:[^\n]*\n)*?" if e == "..." else
                 "[^\n]*".join(re.escape(part) for part in e.split("...")) + r"\n"
                 for e in expected)
    return re.fullmatch(rx, "".join(a + "\n" for a in actual)) is not None


def main():
    readme, title = sys.argv[1], sys.argv[2]
    where = os.path.basename(readme)
    show = "--show" in sys.argv[3:]
    lines = open(readme, encoding="utf-8").read().splitlines()
    start, body = section(lines, title)
    steps = steps_of(body, start)
    if not steps:
        sys.exit(f"no commands in '{title}'")
    # The marks keep the status of the command before them for "echo $?".
    script = ["exec 2>&1"]
    for i, s in enumerate(steps):
        script.append(f"readme_status=$?; printf '%s\\n' '{MARK} {i}'; (exit $readme_status)")
        script.append(s["command"])
    script.append(f"printf '%s\\n' '{MARK} end'")
    # A command that waits for a server that never comes would wait for
    # ever: the session gets three minutes, far more than it needs.
    try:
        run = subprocess.run(["bash", "-c", "\n".join(script)], stdout=subprocess.PIPE,
                             stdin=subprocess.DEVNULL, timeout=180)
        stdout = run.stdout
    except subprocess.TimeoutExpired as e:
        stdout = e.stdout or b""
        print("the session did not end within 180 s")
    out = stdout.decode("utf-8", "replace").split("\n")
    if out and out[-1] == "":
        out.pop()
    got, i = {}, None
    for line in out:
        if line.startswith(MARK + " "):
            i = line.split()[1]
            got[i] = []
        elif i is not None and i != "end":
            got[i].append(line.rstrip())
    failures = 0
    for k, s in enumerate(steps):
        actual = got.get(str(k))
        if show:
            print(f"    $ {s['command']}")
            for a in actual if actual is not None else ["(never ran)"]:
                print(f"    {a}")
            continue
        expected = s["expected"]
        if actual is None:
            print(f"{where} line {s['line']}: never ran: {s['command']}")
            failures += 1
            continue
        if not matches(expected, actual):
            failures += 1
            print(f"{where} line {s['line']}: $ {s['command']}")
            print(f"  {where} shows:")
            print("".join(f"    {e}\n" for e in expected) or "    (nothing)\n", end="")
            print("  it printed:")
            print("".join(f"    {a}\n" for a in actual) or "    (nothing)\n", end="")
    if "end" not in got:
        print("the session ended before its last command")
        failures += 1
    if not show:
        print(f"{len(steps)} commands, {failures} differ from {where}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
