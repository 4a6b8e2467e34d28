#!/usr/bin/env python3
"""Runs the table of command lines (programs.table) over the built programs
and checks the command-line convention they share:

  -h/--help    the usage on standard output, status 0, nothing on
               standard error;
  refusals     a line naming what is wrong, then the usage, on standard
               error, and a non-zero status.

    programs_test.py BIN PROGRAMS OTHERS TABLE

PROGRAMS lists the programs a user or operator runs (made at configure
time), OTHERS the tests', fuzzers' and benchmarks' own.  Every file of BIN
must be in one of the two lists, and every program of PROGRAMS must have a
--help row and a row that is refused, so that a new program cannot be left
out of the table.

A row: PROGRAM 'ARGUMENTS' STATUS WORD.  ARGUMENTS are shell words; leading
NAME=VALUE words set the environment.  STATUS is the exit status, with "u"
after it when the refusal is of the command line (the usage must follow the
message on standard error).  WORD must appear in what the program printed:
on standard output for status 0, on standard error for a "u" row, on either
for the other rows.  Each row runs in a new empty directory, which is also
HOME, with standard input from /dev/null and a time bound, and must leave
no process behind (the test runs in the isolation helper's private pid
namespace, where every other process is one the rows left).
"""
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile

TIME_BOUND = 20


def read_list(path):
    return [l.strip() for l in open(path, encoding="utf-8") if l.strip()]


def read_table(path):
    rows = []
    for n, line in enumerate(open(path, encoding="utf-8"), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        words = shlex.split(line)
        if len(words) != 4:
            sys.exit(f"{path}:{n}: a row is PROGRAM 'ARGUMENTS' STATUS WORD")
        program, args, status, word = words
        usage = status.endswith("u")
        rows.append({"line": n, "program": program, "args": shlex.split(args),
                     "status": int(status.rstrip("u")), "usage": usage, "word": word})
    return rows


def others_left():
    """Processes of this pid namespace other than this one and its parents."""
    mine = {os.getpid()}
    p = os.getpid()
    while p > 1:
        try:
            p = int(open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            break
        mine.add(p)
    left = []
    for d in os.listdir("/proc"):
        if d.isdigit() and int(d) not in mine and int(d) != 1:
            try:
                left.append((int(d), open(f"/proc/{d}/cmdline").read().replace("\0", " ")))
            except OSError:
                pass
    return left


def run(bin_dir, row):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("EXPERIMENT", "PLOSK_", "VKN", "ZQ"))}
    args = list(row["args"])
    while args and "=" in args[0] and not args[0].startswith("-"):
        k, v = args.pop(0).split("=", 1)
        env[k] = v
    home = tempfile.mkdtemp(prefix="programs_test.")
    env["HOME"] = home
    env["PATH"] = bin_dir + ":/usr/bin:/bin"
    try:
        p = subprocess.run([os.path.join(bin_dir, row["program"])] + args, cwd=home, env=env,
                           stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=TIME_BOUND, start_new_session=True)
        status, out, err = p.returncode, p.stdout.decode(errors="replace"), \
            p.stderr.decode(errors="replace")
    except subprocess.TimeoutExpired as e:
        status, out, err = "time-out", (e.stdout or b"").decode(errors="replace"), \
            (e.stderr or b"").decode(errors="replace")
    finally:
        shutil.rmtree(home, ignore_errors=True)
    return status, out, err


def main():
    bin_dir, programs_file, others_file, table_file = sys.argv[1:5]
    programs = read_list(programs_file)
    others = set(read_list(others_file))
    rows = read_table(table_file)
    faults = []

    for f in sorted(os.listdir(bin_dir)):
        path = os.path.join(bin_dir, f)
        if os.path.isfile(path) and os.access(path, os.X_OK) and \
                f not in programs and f not in others:
            faults.append(f"{f}: in {bin_dir} but in neither list of programs")
    for prog in programs:
        mine = [r for r in rows if r["program"] == prog]
        if not any(r["args"] == ["--help"] and r["status"] == 0 for r in mine):
            faults.append(f"{prog}: no '--help' row in {os.path.basename(table_file)}")
        if not any(r["status"] != 0 for r in mine):
            faults.append(f"{prog}: no row that is refused in {os.path.basename(table_file)}")
    for r in rows:
        if r["program"] not in programs:
            faults.append(f"line {r['line']}: {r['program']} is not a program of this build")

    usages = {}
    for r in rows:
        if r["program"] not in programs:
            continue
        status, out, err = run(bin_dir, r)
        where = f"line {r['line']}: {r['program']} {shlex.join(r['args'])}"
        shown = f"\n  status {status}\n  stdout: {out[-600:]!r}\n  stderr: {err[-600:]!r}"
        left = others_left()
        for pid, cmd in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if left:
            faults.append(f"{where}: left running: {'; '.join(c for _, c in left)}")
        if status != r["status"]:
            faults.append(f"{where}: status {status}, not {r['status']}{shown}")
            continue
        if r["status"] == 0:
            text = out
            if r["args"] in (["--help"], ["-h"]):
                if err:
                    faults.append(f"{where}: help with something on standard error{shown}")
                if not out.strip():
                    faults.append(f"{where}: no usage on standard output{shown}")
                usages.setdefault(r["program"], out)
        elif r["usage"]:
            text = err
            usage = usages.get(r["program"])
            if usage is None:
                faults.append(f"{where}: a refusal row before the program's --help row")
            elif not err.endswith(usage) or len(err) == len(usage):
                faults.append(f"{where}: standard error is not a line, then the usage{shown}")
            else:
                text = err[:-len(usage)]
        else:
            text = out + err
        if r["word"] not in text:
            faults.append(f"{where}: '{r['word']}' not in what it printed{shown}")

    for f in faults:
        print("FAIL:", f)
    print(f"{len(rows)} command lines of {len(programs)} programs, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
