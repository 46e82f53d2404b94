#!/usr/bin/env python3
"""Runs the standalone worker over a fresh installation and times each projection line as it arrives.

Called by measure.sh, which builds the updater with the full-size release embedded. Each run: a new
sandbox home holding a copy of the installed release, "inspect" for the selection, then "install" with
the time of every line taken when the line is read. Then one more run under strace that counts, per
program, the read-only opens of one file of the new release (--watch, bundle-relative).
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time


def fresh_sandbox(base, n):
    place = os.path.join(base, f"run-{n}")
    home = os.path.join(place, "home")
    os.makedirs(os.path.join(home, "Applications"))
    os.makedirs(os.path.join(place, "tmp"))
    return place, home


def environment(place, home):
    env = dict(os.environ)
    env.update(HOME=home, TMPDIR=os.path.join(place, "tmp"), ORVANDELLE_DEMO_LOG=os.path.join(place, "demo.log"))
    return env


def worker(updater, intent, env, prefix=()):
    """The worker's lines, each with the monotonic time it was read, and its exit status."""
    started = time.monotonic()
    child = subprocess.Popen([*prefix, updater, "--standalone-worker"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, env=env)
    child.stdin.write((json.dumps(intent, separators=(",", ":")) + "\n").encode())
    child.stdin.close()
    lines = []
    for raw in child.stdout:
        lines.append((time.monotonic() - started, json.loads(raw)))
    return lines, child.wait()


def prepare(args, n):
    place, home = fresh_sandbox(args.sandbox, n)
    shutil.copytree(args.installed, os.path.join(home, "Applications", "Orvandelle.app"), symlinks=True)
    env = environment(place, home)
    lines, status = worker(args.updater, {"action": "inspect", "selection": None}, env)
    last = lines[-1][1] if lines else {}
    if status != 0 or last.get("state") != "ready":
        sys.exit(f"inspect did not report ready: {lines} (status {status})")
    # Settle the copy on the disk so the install does not pay for writing it back.
    subprocess.run(["sync"], check=True)
    return place, env, {"action": "install", "selection": last["selection"]}


def steps(lines):
    """(state, seconds from the first "verifying" until the next different state) in order."""
    marks = []
    for at, line in lines:
        if not marks or marks[-1][0] != line["state"]:
            marks.append((line["state"], at))
    first = next(i for i, (state, _) in enumerate(marks) if state == "verifying")
    out = []
    for (state, at), (_, following) in zip(marks[first:], marks[first + 1:]):
        out.append((state, following - at))
    return out, marks[-1][1] - marks[first][1], marks


def timed_runs(args):
    if args.runs == 0:
        return
    totals, per_step, whole = [], {}, []
    for n in range(args.runs):
        place, env, intent = prepare(args, n)
        lines, status = worker(args.updater, intent, env)
        if status != 0 or lines[-1][1].get("state") != "complete":
            sys.exit(f"the install did not complete: {lines[-1:]} (status {status})")
        parts, total, marks = steps(lines)
        totals.append(total)
        whole.append(marks[-1][1])
        # The worker prints "verifying" twice (the installed bundle, then the candidate): keep them apart.
        seen = {}
        for state, seconds in parts:
            seen[state] = seen.get(state, 0) + 1
            key = state if seen[state] == 1 else f"{state} ({seen[state]})"
            per_step.setdefault(key, []).append(seconds)
        print(f"run {n + 1}: first \"verifying\" to \"complete\" {total:.2f} s;"
              f" start to \"complete\" {marks[-1][1]:.2f} s; " +
              ", ".join(f"{state} {seconds:.2f} s" for state, seconds in parts))
        shutil.rmtree(place)
    print(f"median of {args.runs}: first \"verifying\" to \"complete\" {statistics.median(totals):.2f} s"
          f" (whole run {statistics.median(whole):.2f} s)")
    for state, values in per_step.items():
        print(f"  {state:<16} {statistics.median(values):6.2f} s")


READ = re.compile(r'^(\d+)\s+(?:read|pread64)\(\d+<([^>]*)>,.*\) = (\d+)$')
EXEC = re.compile(r'^(\d+)\s+execve\("([^"]*)"')
RENAME = re.compile(r'^(\d+)\s+rename(?:at2?)?\((?:[^,]*, )?"([^"]*)", (?:[^,]*, )?"([^"]*)"')
CREATE = re.compile(r'^(\d+)\s+openat\((?:AT_FDCWD|\d+)(?:<[^>]*>)?, "([^"]*)", [A-Z_|]*O_CREAT')
# A file created below a held directory: openat2 names it relative to that directory's descriptor.
CREATE_BELOW = re.compile(r'^(\d+)\s+openat2\(\d+<([^>]*)>, "([^"]*)", \{flags=[A-Z_|]*O_CREAT')


def counted_run(args):
    """Bytes of the watched file read, per program, over its size: how many passes each made."""
    place, env, intent = prepare(args, "strace")
    trace = os.path.join(place, "trace")
    prefix = ("strace", "-f", "-qq", "-y", "-e",
              "trace=execve,openat,openat2,read,pread64,rename,renameat,renameat2",
              "-e", "status=successful", "-o", trace)
    lines, status = worker(args.updater, intent, env, prefix)
    if status != 0 or lines[-1][1].get("state") != "complete":
        sys.exit(f"the traced install did not complete: {lines[-1:]} (status {status})")
    suffix = "/" + args.watch
    size = os.path.getsize(os.path.join(args.fresh, args.watch))
    # Where the new bundle is: where the watched file was created, then wherever that tree is renamed.
    # The installed release has a file at the same place, which only a read under one of these counts.
    program, read, new_roots = {}, {}, set()
    with open(trace, errors="replace") as log:
        for line in log:
            if m := EXEC.match(line):
                program[m[1]] = os.path.basename(m[2])
            elif (m := CREATE.match(line)) and m[2].endswith(suffix):
                new_roots.add(m[2][:-len(suffix)])
            elif (m := CREATE_BELOW.match(line)) and (m[2] + "/" + m[3]).endswith(suffix):
                new_roots.add((m[2] + "/" + m[3])[:-len(suffix)])
            elif (m := RENAME.match(line)) and m[2] in new_roots:
                new_roots.add(m[3])
            elif (m := READ.match(line)) and m[2].endswith(suffix) and m[2][:-len(suffix)] in new_roots:
                name = program.get(m[1], "orvandelle-update")
                read[name] = read.get(name, 0) + int(m[3])
    print(f"passes over the new bundle once written (bytes of {args.watch} read / its size), by program:")
    for name, count in sorted(read.items()):
        print(f"  {name:<24} {count / size:.1f}")
    shutil.rmtree(place)


def main():
    parser = argparse.ArgumentParser()
    # --fresh: the new release as its maker has it, for the watched file's size.
    for option in ("--updater", "--installed", "--fresh", "--sandbox", "--watch"):
        parser.add_argument(option, required=True)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    timed_runs(args)
    counted_run(args)


if __name__ == "__main__":
    main()
