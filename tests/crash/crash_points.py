#!/usr/bin/env python3
"""Crash-point proof of the journaled bundle swap.

The promise: a crash or a failing disk at any moment of an install leaves the old release or the new
one at the destination, never a mixture and never nothing, and a later run can always recover and
install. This script proves it for the real Replacement code, driven by orvandelle-crash-driver
(tests/crash/driver.cpp), on a fixture of three signed releases:

1. Kill points. One `install` (install + confirm_started) is recorded with strace -f; every call of
   the driver process that changes the disk is numbered as (name, k-th call of that name). For each
   point the fixture is restored from a pristine copy and the install is rerun with SIGKILL injected
   on entry of that call (the call does not happen; the kill must strike the recorded call). Then
   `settle` recovers, recovers again (it must succeed and change nothing) and checks the invariant
   (the destination is exactly 1.0.0 or 1.1.0, and 1.1.0 once the confirming rename happened; no
   "replace.pending" is left; every "unconfirmed-*.app" is 1.1.0; no "previous.app" without a
   journal; nothing else appears beside the bundle), and `live` proves that a later install goes
   through (1.1.0 over 1.0.0, or 1.2.0 over 1.1.0).
2. Nested points. From every distinct crashed state that holds a pending journal (at least the
   states after the first and after the second rename), recovery itself is recorded and killed at
   each of its disk-changing calls, then settled and checked the same way.
3. Injected failures. EIO, ENOSPC and EINTR on the install's write, fsync, rename, link, unlink and
   mkdir calls, and short writes: the run must end with the code the failing step names (EINTR on
   write and fsync, and short writes, must be retried into success), must leave no descriptor open
   and no lock held, and the state must settle and stay live.
4. Teeth. The kill pass over a deliberately wrong swap (`install-broken`, which moves the old bundle
   aside before the journal exists) must find at least one violation.

With --sample N (make test: a fixed seed) each of the kill, nested and injection passes checks N of its
points drawn with --seed, the kills right after each rename always among them (the nested pass starts
from their states); the short writes and the broken variant run whole. make prove runs every point.

Exit status 0 only when every point holds and the broken variant is caught.
"""

import argparse
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import proof  # noqa: E402

TRACED = proof.TRACED
FD_CALLS = proof.FD_CALLS
INJECTED_NAMES = {"write", "fsync", "fdatasync", "rename", "renameat", "renameat2", "link", "linkat",
                  "unlink", "unlinkat", "mkdir", "mkdirat"}
ERRORS = ("EIO", "ENOSPC", "EINTR")
# The kernel reports EINTR for these when a signal interrupts them, so they must be retried. rename,
# link, unlink and mkdir never fail with EINTR on a local file system; for them an injected EINTR may
# be retried or reported with the step's own code.
EINTR_MUST_RETRY = {"write", "fsync", "fdatasync"}


def normalise(text):
    """A call's target without the worker's fixture path, the work directory's digest or the random
    part of a moved-aside bundle's name."""
    text = re.sub(r"/[^\"<>,\s]*?/w\d+/fixture", "FIX", text)
    text = re.sub(r"unconfirmed-[0-9a-f-]{36}\.app", "unconfirmed-*.app", text)
    return re.sub(r"\.orvandelle-update-[0-9a-f]{16}", ".orvandelle-update-*", text)


class Event(proof.Event):
    """A recorded call of the driver, named by what it acts on in the fixture."""

    def target(self):
        if self.name in FD_CALLS:
            return normalise(self.fd_path())
        # (directory descriptor, name): both tell where
        if self.name == "unlinkat" or self.name in proof.RELATIVE_OPENS:
            return normalise(self.fd_path() + "/" + " ".join(self.strings()))
        return " -> ".join(normalise(s) for s in self.strings())

    def describe(self):
        return f"{self.name}#{self.k} {self.target().replace('FIX/Applications/', '')}"

    def site(self):
        """Where a failure is injected: every call is its own site, except the removal of a bundle's
        contents in the work directory (previous.app), whose calls all do the same thing to different
        entries."""
        if re.search(r"\.orvandelle-update-\*/[^/]+/.", self.target()):
            return (self.name, "inside a bundle of the work directory")
        return (self.name, self.k)


def parse_trace(path, with_pids=True):
    """The calls of the first (driver) process, in order, numbered per name."""
    return proof.parse_trace(path, with_pids, Event)


def violations_in(stdout):
    return [l[len("violation: "):] for l in stdout.splitlines() if l.startswith("violation: ")]


def result_of(proc, label="result"):
    m = re.search(rf"^{label}: (\S+)$", proc.stdout, re.M)
    return m.group(1) if m else None


class Harness(proof.Pool):
    def __init__(self, args):
        super().__init__([], args.verbose)
        self.driver = os.path.abspath(args.driver)
        self.strace = args.strace
        self.root = tempfile.mkdtemp(prefix="orvandelle-crash-")
        self.states = os.path.join(self.root, "states")
        os.mkdir(self.states)
        # LeakSanitizer cannot work under ptrace, so traced runs go without it; the runs that are not
        # traced (settle, live, short writes) look for leaks as every other test does.
        base = dict(os.environ)
        base.pop("ORVANDELLE_CRASH_SHORT_WRITE", None)
        opts = [o for o in base.get("ASAN_OPTIONS", "").split(":") if o and not o.startswith("detect_leaks=")]
        self.env = dict(base, ASAN_OPTIONS=":".join(opts + ["detect_leaks=0"]))
        self.plain_env = dict(base, ASAN_OPTIONS=":".join(opts + ["detect_leaks=1"]))
        self.live_verdicts = {}
        self.lock = threading.Lock()
        self.runs = 0
        self.jobs = max(1, args.jobs)


class Worker:
    """One fixture directory and the runs made on it; several workers run points side by side."""

    def __init__(self, harness, n):
        self.h = harness
        base = os.path.join(harness.root, f"w{n}")
        os.mkdir(base)
        self.fixture = os.path.join(base, "fixture")
        self.pristine = os.path.join(base, "pristine")
        self.trace = os.path.join(base, "trace")

    # ---- Runs ----------------------------------------------------------------------------------

    def run(self, argv, env=None):
        with self.h.lock:
            self.h.runs += 1
        return subprocess.run(argv, capture_output=True, text=True, env=env or self.h.env, timeout=proof.HANG)

    def driver(self, *argv, env=None):
        return self.run([self.h.driver, *argv], env=env or self.h.plain_env)

    def record(self, command):
        proc = self.run([self.h.strace, "-f", "-qq", "-y", "-o", self.trace, "-e", "trace=" + TRACED,
                         "-e", "signal=none", self.h.driver, command, self.fixture])
        return proc, parse_trace(self.trace)

    def killed_at(self, command, event):
        """Runs `command` killed on entry of `event`; also tells whether the kill struck the recorded
        call (same name, count and target), which proves the run took the recorded path."""
        proc = self.run([self.h.strace, "-qq", "-y", "-o", self.trace, "-e", "trace=" + event.name,
                         "-e", f"inject={event.name}:signal=SIGKILL:when={event.k}",
                         self.h.driver, command, self.fixture])
        seen = parse_trace(self.trace, with_pids=False)
        struck = (proc.returncode == -signal.SIGKILL and len(seen) == event.k
                  and seen[-1].describe() == event.describe())
        return proc, struck

    def injected(self, command, event, error):
        return self.run([self.h.strace, "-qq", "-o", "/dev/null", "-e", "trace=" + event.name,
                         "-e", f"inject={event.name}:error={error}:when={event.k}",
                         self.h.driver, command, self.fixture])

    # ---- Fixture states ------------------------------------------------------------------------

    def setup(self):
        proc = self.driver("setup", self.fixture)
        if proc.returncode != 0:
            raise RuntimeError("setup failed:\n" + proc.stdout + proc.stderr)
        subprocess.run(["cp", "-a", self.fixture, self.pristine], check=True)

    def restore(self, state):
        """Puts a saved state in place. States move between workers: only the work directory's name
        depends on the fixture's path, so it is renamed to this fixture's."""
        if os.path.lexists(self.fixture):
            shutil.rmtree(self.fixture)
        subprocess.run(["cp", "-a", state, self.fixture], check=True)
        apps = os.path.join(self.fixture, "Applications")
        for name in os.listdir(apps):
            if name.startswith(".orvandelle-update-") and name != self.work_name:
                os.rename(os.path.join(apps, name), os.path.join(apps, self.work_name))

    def adopt(self, pristine):
        """Takes another worker's pristine fixture as its own."""
        subprocess.run(["cp", "-a", pristine, self.fixture], check=True)
        destination = os.path.join(os.path.realpath(self.fixture), "Applications", "Orvandelle.app")
        self.work_name = ".orvandelle-update-" + hashlib.sha256(destination.encode()).hexdigest()[:16]
        apps = os.path.join(self.fixture, "Applications")
        for name in os.listdir(apps):
            if name.startswith(".orvandelle-update-"):
                os.rename(os.path.join(apps, name), os.path.join(apps, self.work_name))
        subprocess.run(["cp", "-a", self.fixture, self.pristine], check=True)

    def save(self, name):
        target = os.path.join(self.h.states, name)
        subprocess.run(["cp", "-a", self.fixture, target], check=True)
        return target

    def work_directory(self):
        return os.path.join(self.fixture, "Applications", self.work_name)

    def fingerprint(self):
        """Everything under Applications, without the worker's digest or the moved-aside names' UUIDs."""
        return proof.tree_fingerprint(os.path.join(self.fixture, "Applications"), normalise)

    def shape(self):
        """What tells the swap's state: the journal entries of the work directory and the destination."""
        names = sorted(n for n in os.listdir(self.work_directory())
                       if n in ("replace.pending", "replace.complete", "previous.app", "candidate.app")
                       or n.startswith("unconfirmed-"))
        names = [re.sub(r"unconfirmed-.*", "unconfirmed-*", n) for n in names]
        dest = os.path.join(self.fixture, "Applications", "Orvandelle.app")
        return ("dest" if os.path.isdir(dest) else "no-dest") + ":" + ",".join(names)

    # ---- After a crash or a failure ------------------------------------------------------------

    def settle(self, expect_new):
        """Recovers twice and checks the invariant (one driver process), then liveness."""
        proc = self.driver("settle", self.fixture, *(["--new"] if expect_new else []))
        violations = violations_in(proc.stdout)
        if proc.returncode not in (0, 1) or (proc.returncode == 1 and not violations):
            violations.append(f"settle ended with status {proc.returncode}: " + proc.stderr.strip()[-300:])
        return violations + self.liveness()

    def liveness(self):
        key = self.fingerprint()
        with self.h.lock:
            known = self.h.live_verdicts.get(key)
        if known is None:
            proc = self.driver("live", self.fixture)
            known = ["liveness: " + v for v in violations_in(proc.stdout)]
            if proc.returncode not in (0, 1) or (proc.returncode == 1 and not known):
                known.append(f"liveness: the driver ended with status {proc.returncode}: " + proc.stderr.strip()[-300:])
            with self.h.lock:
                self.h.live_verdicts[key] = known
        return known


# ---- Passes -------------------------------------------------------------------------------------

def kill_point(w, command, event, confirm_index, state, keep_pending):
    """Kills `command` before `event`, then settles. Returns (violations, shape, saved state or None)."""
    w.restore(state)
    proc, struck = w.killed_at(command, event)
    violations = []
    if not struck:
        violations.append(f"the kill did not strike {event.describe()} (exit {proc.returncode}):"
                          " this run and the recorded one differ")
    shape = w.shape()
    saved = None
    if keep_pending and "replace.pending" in shape:
        saved = w.save(f"{command}-{event.index}-{w.work_name}")
    violations += w.settle(expect_new=confirm_index is not None and event.index > confirm_index)
    return violations, shape, saved


def expected_code(event, events, confirm_index):
    """The code the failing step names, from what the call acts on."""
    names = event.names()
    target = os.path.basename(event.fd_path()) if event.name in FD_CALLS else (names[-1] if names else "")
    if event.name == "write":
        return "UPDATE_JOURNAL_FAILED"  # only destination.json and the journal are written
    if event.name in ("fsync", "fdatasync"):
        if target in ("destination.json",) or target.startswith("replace.pending"):
            return "UPDATE_JOURNAL_FAILED"
        return "UPDATE_SYNC_FAILED"  # a directory
    if event.name.startswith("rename"):
        if names[:2] == ["replace.pending", "replace.complete"]:
            return "UPDATE_CONFIRMATION_FAILED"
        if event.index > confirm_index:
            return "UPDATE_CLEANUP_FAILED"  # the swap is final; only the old bundle's removal is left
        if names[-1:] == ["previous.app"] or names[:1] == ["candidate.app"]:
            return "UPDATE_REPLACE_FAILED"
        return "UPDATE_RECOVERY_FAILED"
    if event.name.startswith("link"):
        return "UPDATE_JOURNAL_FAILED"
    if event.name.startswith("unlink"):
        if target.startswith("replace.pending"):
            # Clearing a stale temporary journal before writing must succeed; removing the temporary
            # name once the journal is linked is best effort.
            linked = any(e.name.startswith("link") and e.index < event.index for e in events)
            return "OK" if linked else "UPDATE_JOURNAL_FAILED"
        return "UPDATE_CLEANUP_FAILED"  # previous.app's contents or replace.complete
    if event.name.startswith("mkdir"):
        return "UPDATE_DIRECTORY_NOT_WRITABLE"
    return None


def inject_point(w, item, events, confirm_index):
    event, error = item
    w.restore(w.pristine)
    proc = w.injected("install", event, error)
    got = result_of(proc)
    if error == "EINTR" and event.name in EINTR_MUST_RETRY:
        want = {"OK"}
    elif error == "EINTR":
        want = {"OK", expected_code(event, events, confirm_index)}
    else:
        want = {expected_code(event, events, confirm_index)}
    violations = []
    if proc.returncode == 4:
        violations.append("left behind: " + "; ".join(l for l in proc.stdout.splitlines() if l.startswith("leak")))
    if got not in want:
        violations.append(f"ended with {got}, expected {' or '.join(sorted(str(x) for x in want))}")
    # A failure of the confirming rename itself leaves the swap unconfirmed.
    expect_new = event.index > confirm_index or (event.index == confirm_index and got == "OK")
    violations += w.settle(expect_new=expect_new)
    return violations, got


def short_write_point(w, ordinal, event):
    w.restore(w.pristine)
    env = dict(w.h.plain_env)
    env["ORVANDELLE_CRASH_SHORT_WRITE"] = str(ordinal)
    proc = w.driver("install", w.fixture, env=env)
    violations = []
    if result_of(proc) != "OK" or proc.returncode != 0:
        violations.append(f"a short write failed the install: {result_of(proc)} (exit {proc.returncode})")
    record = os.path.join(w.work_directory(), "destination.json")
    if os.path.exists(record):
        with open(record, "rb") as f:
            if f.read() != b'"Orvandelle.app"':
                violations.append("destination.json is not the whole record after a short write")
    return violations + w.settle(expect_new=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--strace", default="strace")
    parser.add_argument("--jobs", type=int, default=min(2, os.cpu_count() or 1))
    parser.add_argument("--passes", default="kill,nested,inject,short,broken")
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    parser.add_argument("--verbose", action="store_true", help="print every point, not only violations")
    proof.add_sample_options(parser, "points")
    args = parser.parse_args()
    passes = set(args.passes.split(","))
    proof.require_architecture("crash points")

    started = time.monotonic()
    h = Harness(args)
    failed = False
    try:
        first = Worker(h, 0)
        first.setup()
        first.work_name = next(n for n in os.listdir(os.path.join(first.fixture, "Applications"))
                               if n.startswith(".orvandelle-update-"))
        h.add(first)
        for n in range(1, h.jobs):
            worker = Worker(h, n)
            worker.adopt(first.pristine)
            h.add(worker)

        # The reference run: it must succeed and pass the same checks as every crash point.
        first.restore(first.pristine)
        proc, events = first.record("install")
        if result_of(proc) != "OK":
            print("the reference install failed: " + str(result_of(proc)) + "\n" + proc.stdout + proc.stderr)
            return 1
        confirm = [e for e in events if e.name.startswith("rename")
                   and e.names()[:2] == ["replace.pending", "replace.complete"]]
        reported = [e for e in events if e.name == "write" and e.args.startswith(("1<", "1,")) and "result: " in e.args]
        if len(confirm) != 1 or not reported:
            print("the reference install did not confirm exactly once, or reported nothing")
            return 1
        confirm_index = confirm[0].index
        # The driver's own lock test after the report is not part of the install.
        points = [e for e in events if e.changes_disk() and e.index < reported[0].index]
        print(f"reference install: {len(points)} disk-changing calls; the swap becomes final at "
              f"{confirm[0].describe()}")
        if args.verbose:
            for e in points:
                print(f"    {e.describe()}")
        baseline = first.settle(expect_new=True)
        h.note("the reference install", baseline)
        failed |= bool(baseline)

        pending_states = {}
        if "kill" in passes or "nested" in passes:
            t = time.monotonic()
            # A seeded sample in make test, always with the kills right after each rename, whose
            # crashed states the nested pass starts from; make prove kills at every point.
            after_rename = {b for a, b in zip(points, points[1:]) if a.name.startswith("rename")}
            killed = proof.sample(points, args.sample, args.seed, always=after_rename)
            results, bad = h.check(lambda w, e: kill_point(w, "install", e, confirm_index, w.pristine, True), killed,
                                   lambda e, result: f"kill before {e.describe()} [{result[1]}]",
                                   problems=lambda result: result[0])
            for event, (violations, shape, saved) in zip(killed, results):
                if saved and shape not in pending_states:
                    pending_states[shape] = (saved, event)
            print(f"crash points explored: {len(killed)} of {len(points)}, recovered: {len(killed) - bad}, "
                  f"violations: {bad} ({time.monotonic() - t:.0f} s)")
            failed |= bad != 0

        if "nested" in passes:
            t = time.monotonic()
            states = sorted(pending_states.items())

            def record_recovery(w, item):
                w.restore(item[1][0])
                proc, recorded = w.record("recover")
                return result_of(proc), [e for e in recorded if e.changes_disk()]
            recordings = h.map(record_recovery, states)
            nested = []
            for (shape, (state, origin)), (result, recovery_points) in zip(states, recordings):
                if result != "OK":
                    h.note(f"recording recovery from [{shape}]", [f"recovery failed: {result}"])
                    failed = True
                nested += [(shape, state, origin, e) for e in recovery_points]
            everywhere = len(nested)
            nested = proof.sample(nested, args.sample, args.seed)
            _, bad = h.check(lambda w, n: kill_point(w, "recover", n[3], None, n[1], False), nested,
                             lambda n, result: f"recovery from [{n[0]}] (install killed before {n[2].describe()}) "
                                               f"killed before {n[3].describe()} [{result[1]}]",
                             problems=lambda result: result[0])
            print(f"nested crash points (recovery killed; from {len(states)} crashed states: "
                  f"{'; '.join(s for s, _ in states)}): explored: {len(nested)} of {everywhere}, "
                  f"recovered: {len(nested) - bad}, violations: {bad} ({time.monotonic() - t:.0f} s)")
            failed |= bad != 0 or len(states) < 2

        if "inject" in passes:
            t = time.monotonic()
            # Every call, but the removal of a bundle's contents only at its first and last call.
            by_site = {}
            for e in points:
                if e.name in INJECTED_NAMES:
                    by_site.setdefault(e.site(), []).append(e)
            chosen = sorted({x for calls in by_site.values() for x in (calls[0], calls[-1])}, key=lambda e: e.index)
            items = proof.sample([(e, error) for e in chosen for error in ERRORS], args.sample, args.seed)
            _, bad = h.check(lambda w, item: inject_point(w, item, events, confirm_index), items,
                             lambda item, result: f"{item[1]} on {item[0].describe()} -> {result[1]}",
                             problems=lambda result: result[0])
            print(f"injected errors explored: {len(items)} of {len(chosen) * len(ERRORS)} ({len(chosen)} calls x "
                  f"{'/'.join(ERRORS)}), recovered: {len(items) - bad}, violations: {bad} "
                  f"({time.monotonic() - t:.0f} s)")
            failed |= bad != 0

        if "short" in passes:
            t = time.monotonic()
            writes = [e for e in points if e.name == "write"]
            _, bad = h.check(lambda w, item: short_write_point(w, item[0], item[1]), list(enumerate(writes, start=1)),
                             lambda item, _: f"short write on {item[1].describe()}")
            print(f"short writes explored: {len(writes)}, recovered: {len(writes) - bad}, "
                  f"violations: {bad} ({time.monotonic() - t:.0f} s)")
            failed |= bad != 0

        if "broken" in passes:
            t = time.monotonic()
            first.restore(first.pristine)
            _, broken_events = first.record("install-broken")
            second_rename = [e for e in broken_events if e.name.startswith("rename") and e.names()[:1] == ["candidate.app"]]
            end = second_rename[0].index if second_rename else len(broken_events)
            broken_points = [e for e in broken_events if e.changes_disk() and e.index <= end]
            results = h.map(lambda w, e: kill_point(w, "install-broken", e, None, w.pristine, False), broken_points)
            caught = [(e, v, s) for e, (v, s, _) in zip(broken_points, results) if v]
            print(f"broken variant (old bundle moved aside before the journal exists): crash points explored: "
                  f"{len(broken_points)}, violations: {len(caught)} (at least 1 expected) "
                  f"({time.monotonic() - t:.0f} s)")
            for event, violations, shape in caught[:3]:
                print(f"    caught: kill before {event.describe()} [{shape}]: {'; '.join(violations)}")
            if not caught:
                print("THE HARNESS HAS NO TEETH: the broken variant passed")
                failed = True

        print(f"driver runs: {h.runs}, workers: {h.jobs}, time: {time.monotonic() - started:.0f} s")
        print("FAILED" if failed else "PASSED")
        return 1 if failed else 0
    finally:
        proof.clean_up(h.root, args.keep)


if __name__ == "__main__":
    sys.exit(main())
