#!/usr/bin/env python3
"""Two updaters on one bundle: a helper run and a standalone run, two standalone runs, two helper runs.

The promise: two updaters never both change one bundle. The replacement's lock ("lock" in the work
directory) makes every journaled step single-owner; the standalone run also holds "standalone.lock"
from its staging to its end; a second holder fails at once with UPDATE_ALREADY_RUNNING. This script
proves it on the real executable (tests/crash/flows.py runs it in a sandbox):

1. Forced interleavings. Updater A's run is recorded once with strace (-f, the calls that change the
   disk, flock and close, so the locks A holds after every call are known). A is rerun stopped right
   after each phase boundary (strace injects SIGSTOP on entry of the call: the call completes, and A
   stops before it runs on; no -f): the first and the last call of every stretch of one phase (update
   data, work directory, lock taken, stale candidate removal, reconstruction, journal, directory syncs,
   first and second rename, launch, confirmation, cleanup, result), once per distinct (phase, call,
   locks held, journal state) after the call. Once A is seen stopped (strace reports the stop and the
   process is in a stopped state), B runs to its end on the same bundle, in each flow that something
   keeps out at that point, and must end with the code named for the state it finds; then A is
   continued (SIGCONT). Nothing here is timed: every wait is for an event, with a timeout only a hang
   reaches.
   - a standalone install whose selection was taken before A started: UPDATE_SELECTION_CHANGED when a
     swap is pending or the bundle is no longer 1.0.0 (the token holds the version and the pending
     state); otherwise UPDATE_ALREADY_RUNNING while A holds either lock;
   - a helper run: UPDATE_ALREADY_RUNNING while A holds the replacement's lock; UPDATE_BASE_UNSUPPORTED
     once 1.1.0 is installed and confirmed (the installed release is no longer the request's
     currentVersion).
   B must change nothing (the bundle, its work directory and TMPDIR compare equal before and after B;
   B's own request folder is its output); A must still be stopped when B ends, then complete; and the
   invariants hold (the bundle is exactly 1.1.0 entry by entry, no journal, no process or lock left, a
   later run recovers if needed and installs). Points where A holds no lock that keeps B out are
   listed and not held: there B legitimately goes on.
2. Random races. --pairs pairs (the four combinations in turn) start at once with seeded random start
   offsets: at most one run installs; the other ends with UPDATE_ALREADY_RUNNING or the code its flow
   names for the state it found (UPDATE_SELECTION_CHANGED, UPDATE_BASE_UNSUPPORTED). In a pair with a
   helper run the loser may also end with the code of the step that finds the staged "candidate.app"
   changed: every run uses that one folder, and the helper run holds no lock between its phases (it
   checks the candidate before it takes the replacement's lock to swap), so the other run may remove
   and rebuild it, or install it, meanwhile (the swap verifies the candidate again under the lock, so
   this never installs a wrong bundle).
   After each pair the invariants hold. Pairs in which both runs were refused are counted.

With --sample N (make test, with --seed 1 and fewer pairs) A is stopped at N of the points drawn with
the seed; make prove stops it at every point.

Prints "races: interleavings N, random pairs M, violations V"; exit status 0 only without violations.
"""

import argparse
import fcntl
import os
import random
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import flows  # noqa: E402
import proof  # noqa: E402

FLOWS = ("standalone", "helper")
# The calls A may be stopped after: those that change the disk or take a lock.
HELD_CALLS = {"openat", "openat2", "write", "fsync", "fdatasync", "rename", "renameat", "renameat2", "link", "linkat",
              "unlink", "unlinkat", "mkdir", "mkdirat", "rmdir", "symlink", "symlinkat", "chmod", "fchmod",
              "fchmodat", "ftruncate", "flock"}
LOSER_CODES = {"UPDATE_ALREADY_RUNNING", "UPDATE_SELECTION_CHANGED", "UPDATE_BASE_UNSUPPORTED"}
# The staged "candidate.app" is one folder that every run on the bundle uses, and the helper run holds
# no lock between its phases (it checks the candidate before it takes the replacement's lock to swap):
# another run may remove and rebuild it, or install it, meanwhile. The helper run then fails where it
# verifies or resolves the candidate, and a standalone run whose candidate a helper run installed fails
# where it verifies it. Only in pairs with a helper run; the swap itself verifies the candidate again
# under the lock, so this never installs a wrong bundle.
CANDIDATE_CODES = {"UPDATE_CANDIDATE_INVALID", "UPDATE_DIRECTORY_UNAVAILABLE", "UPDATE_DIRECTORY_MISSING",
                   "UPDATE_APPLE_VERIFICATION_FAILED", "UPDATE_RELEASE_UNAVAILABLE", "UPDATE_RELEASE_FILE_MISSING",
                   "UPDATE_RELEASE_FILE_MISMATCH", "UPDATE_FILE_UNAVAILABLE", "UPDATE_UNEXPECTED_FILE",
                   "UPDATE_HASH_MISMATCH", "UPDATE_SIZE_MISMATCH"}


def locks_after(events):
    """For every call index, the lock names ("lock", "standalone.lock") the process holds once the call
    has returned."""
    held, by_fd, result = set(), {}, []
    for e in events:
        name = os.path.basename(e.fd_path())
        if e.name == "flock" and name in ("lock", "standalone.lock") and e.args.rstrip().endswith("= 0"):
            fd = e.args.split("<", 1)[0]
            by_fd[fd] = name
            held.add(name)
        elif e.name == "close":
            fd = e.args.split("<", 1)[0]
            if fd in by_fd:
                held.discard(by_fd.pop(fd))
        result.append(frozenset(held))
    return result


def journal_states(events, root):
    """For every call index, (a swap is pending, the swap is confirmed) once the call has returned."""
    pending = confirmed = False
    result = []
    for e in events:
        target = e.target(root)
        if e.name.startswith("link") and target.endswith("/replace.pending"):
            pending = True
        if e.name.startswith("rename") and target.endswith("/replace.complete"):
            pending, confirmed = False, True
        result.append((pending, confirmed))
    return result


def expected_for_b(b_flow, locks, pending, release):
    """The code B's flow names for what it finds while A is held; None where nothing keeps B out."""
    if b_flow == "standalone":
        if pending or release != flows.OLD:
            return "UPDATE_SELECTION_CHANGED"
        if locks:
            return "UPDATE_ALREADY_RUNNING"
        return None
    if "lock" in locks:
        return "UPDATE_ALREADY_RUNNING"
    if release == flows.NEW and not pending:
        return "UPDATE_BASE_UNSUPPORTED"
    return None


def after_checks(sb):
    problems = sb.leftovers() + sb.invariant()
    return problems + sb.liveness()


def stopped(pid):
    """Whether the process sits in a stop (group stop or a tracer's stop)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("t", "T")
    except (OSError, IndexError, TypeError):
        return False


def stop_reported(trace):
    """Whether strace's record of the held run ends with the stop the injected SIGSTOP caused: a run
    that went on after it would have recorded more."""
    try:
        with open(trace, encoding="utf-8", errors="replace") as f:
            lines = [l for l in f.read().splitlines() if l.strip()]
    except OSError:
        return False
    return bool(lines) and lines[-1].startswith("--- stopped by SIGSTOP")


def wait_stopped(run, trace):
    """Waits until A has stopped after the chosen call. strace stops the tracee at every traced call
    too, for a moment: the stop that holds is the one strace reports as the group stop."""
    deadline = time.monotonic() + proof.HANG
    while time.monotonic() < deadline and run.proc.poll() is None:
        if stop_reported(trace) and stopped(run.tracee()):
            return True
        time.sleep(0.02)
    return False


def still_held(run, trace):
    return run.proc.poll() is None and stop_reported(trace) and stopped(run.tracee())


def wait_gone(sb):
    """Waits until no application started from the sandbox runs (A's relaunched application is on its
    way out); B's check of running copies is not what a point is about."""
    deadline = time.monotonic() + proof.HANG
    while time.monotonic() < deadline and any(
            os.path.realpath(f"/proc/{p}/exe").startswith(sb.root + "/") for p in sb.processes()):
        time.sleep(0.02)


def interleaving(sb, item):
    """Stops A right after one call; while it is stopped each B flow that something keeps out runs to
    its end; then A goes on."""
    a_flow, event, locks, b_flows, events, recorded = item
    root = sb.root
    # Stopped by the count on the call's own path wherever it has one: a stop that strikes a call of the
    # same name elsewhere would hold A at another point.
    target = flows.path_target(event, events, recorded, sb, names=("write", "openat", "fsync"))
    sb.reset(candidate=True, roles=("a", "b"))
    stop = f"inject={event.name}:signal=SIGSTOP"
    if target:
        path, count = target
        a = sb.start(a_flow, "a", ["-qq", "-o", sb.trace, "-P", path, "-e", "trace=" + event.name,
                                   "-e", f"{stop}:when={count}"])
    else:
        count = event.k
        a = sb.start(a_flow, "a", ["-qq", "-o", sb.trace, "-e", "trace=" + event.name, "-e", f"{stop}:when={count}"])
    violations, outcomes = [], []
    if not wait_stopped(a, sb.trace):
        a.wait()
        return [f"A ({a_flow}) was never stopped after {event.describe(root)}; it ended with {a.outcome()}"], []
    try:
        wait_gone(sb)
        pending = os.path.exists(os.path.join(sb.work(), "replace.pending"))
        release = sb.dest_release()
        for b_flow in b_flows:
            want = expected_for_b(b_flow, locks, pending, release)
            before = sb.snapshot()
            b = sb.run(b_flow, "b")
            after = sb.snapshot()
            got = b.outcome()
            outcomes.append(f"{b_flow} {got}")
            if got != want:
                violations.append(f"B ({b_flow}) ended with {got}, expected {want} "
                                  f"(A holds {sorted(locks) or 'no lock'}, pending {pending}, destination {release})")
            if before != after:
                changed = sorted(set(before) ^ set(after))
                violations.append(f"B ({b_flow}) changed the disk: {changed[:4]}")
            if not still_held(a, sb.trace):
                violations.append(f"A was no longer stopped when B ({b_flow}) ended")
    finally:
        pid = a.tracee()
        if pid:
            os.kill(pid, signal.SIGCONT)
    a.wait(timeout=proof.HANG)
    if a.outcome() != "OK":
        violations.append(f"A ({a_flow}) ended with {a.outcome()} after B")
    seen = [e for e in flows.parse_trace(sb.trace, with_pids=False) if e.name == event.name]
    if len(seen) < count:
        violations.append(f"A did not reach {event.describe(root)} in this run")
    violations += after_checks(sb)
    if sb.dest_release() != flows.NEW and not violations:
        violations.append("after A completed the destination is not 1.1.0")
    return violations, outcomes


def random_pair(sb, item):
    n, a_flow, b_flow, a_delay, b_delay = item
    sb.reset(candidate=True, roles=("a", "b"))
    runs = {}

    def go(role, flow, delay):
        time.sleep(delay)
        runs[role] = sb.start(flow, role)
    threads = [threading.Thread(target=go, args=("a", a_flow, a_delay)),
               threading.Thread(target=go, args=("b", b_flow, b_delay))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    a, b = runs["a"].wait(), runs["b"].wait()
    outcomes = (a.outcome(), b.outcome())
    violations = []
    winners = outcomes.count("OK")
    if winners > 1:
        violations.append(f"both runs installed: {outcomes}")
    allowed = LOSER_CODES | (CANDIDATE_CODES if "helper" in (a_flow, b_flow) else set())
    for got in outcomes:
        if got != "OK" and got not in allowed:
            violations.append(f"a run ended with {got}, not a code named for a second updater")
    release = sb.dest_release()
    if winners == 1 and release != flows.NEW:
        violations.append(f"one run completed but the destination is {release}")
    if winners == 0 and release != flows.OLD:
        violations.append(f"both runs were refused but the destination is {release}")
    violations += after_checks(sb)
    return violations, outcomes


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="the build's bin folder (orvandelle-update)")
    parser.add_argument("--demo", required=True, help="the build's demo release folder")
    parser.add_argument("--strace", default="strace")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--pairs", type=int, default=40, help="random pairs (default 40)")
    parser.add_argument("--seed", type=int, default=None, help="the random pairs' and the sample's seed")
    parser.add_argument("--sample", type=int, default=None,
                        help="stop A at this many of the points only, drawn with the seed (default: every point)")
    parser.add_argument("--passes", default="interleavings,random")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    passes = set(args.passes.split(","))
    proof.require_architecture("races")
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    print(f"races: seed {seed}")
    if not os.path.isdir(args.demo):
        print(f"no demo release at {args.demo} (the build carries a release of its own): skipped")
        return 77
    started = time.monotonic()
    h = flows.Harness(args, "orvandelle-races-")
    violations = interleavings = pairs = 0
    try:
        first = h.first
        # Reference runs: each flow alone installs; how long a run takes spreads the random pairs' starts.
        recordings, durations = {}, []
        for flow in FLOWS:
            first.reset(candidate=True, roles=("a", "b"))
            t = time.monotonic()
            run, events = first.record(flow, "a", extra=",close")
            durations.append(time.monotonic() - t)
            problems = after_checks(first) if run.outcome() == "OK" else [f"ended with {run.outcome()}"]
            h.note(f"the reference {flow} run", problems)
            if problems:
                return 1
            recordings[flow] = events
            first.reset(candidate=True, roles=("a", "b"))
            t = time.monotonic()
            alone = first.run(flow, "a")
            durations[-1] = time.monotonic() - t
            first.wait_quiet()
            if alone.outcome() != "OK":
                h.note(f"the {flow} run alone", [f"ended with {alone.outcome()}"])
                return 1
        # A run on a bundle whose replacement lock another process holds is refused.
        for flow in FLOWS:
            first.reset(candidate=True, roles=("a", "b"))
            with open(os.path.join(first.work(), "lock"), "a+b") as held:
                fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
                refused = first.run(flow, "b")
            if refused.outcome() != "UPDATE_ALREADY_RUNNING":
                h.note(f"a {flow} run on a locked bundle", [f"ended with {refused.outcome()}"])
                return 1

        if "interleavings" in passes:
            t = time.monotonic()
            items, unguarded = [], []
            for a_flow in FLOWS:
                events = recordings[a_flow]
                locks = locks_after(events)
                # Every phase boundary: A stopped after the first and after the last call of each
                # stretch of one phase (after the last is on entry of the next phase). Points that B
                # cannot tell apart (same phase and call, same locks, same journal state) are held once.
                points, seen, stretches = [], set(), []
                states = journal_states(events, first.root)
                for e in events:
                    if not e.changes_disk() or e.name not in HELD_CALLS:
                        continue
                    ph = flows.phase(e, first.root)
                    if stretches and stretches[-1][0] == ph:
                        stretches[-1][2] = e
                    else:
                        stretches.append([ph, e, e])
                for ph, start, end in stretches:
                    for e in (start, end):
                        key = (ph, e.name, locks[e.index], states[e.index])
                        if key not in seen:
                            seen.add(key)
                            points.append(e)
                for e in points:
                    pending, confirmed = states[e.index]
                    release = flows.NEW if confirmed else flows.OLD
                    # Whether B is kept out at this point follows from A's locks and the state the
                    # recorded run had reached there.
                    kept_out = [b for b in FLOWS if expected_for_b(b, locks[e.index], pending, release)]
                    unguarded += [(a_flow, b, e) for b in FLOWS if b not in kept_out]
                    if kept_out:
                        items.append((a_flow, e, locks[e.index], kept_out, events, first))
            # A seeded sample in make test; make prove stops A at every point.
            everywhere = len(items)
            items = proof.sample(items, args.sample, seed)
            _, bad = h.check(interleaving, items, lambda item, result: (
                f"A {item[0]} stopped after {item[1].describe(first.root)} [{flows.phase(item[1], first.root)}; "
                f"holds {sorted(item[2])}], B: {'; '.join(result[1])}"), problems=lambda result: result[0])
            violations += bad
            interleavings = sum(len(item[3]) for item in items)
            print(f"forced interleavings: {interleavings} (A stopped at {len(items)} of {everywhere} points, "
                  f"B run while stopped) ({time.monotonic() - t:.0f} s)")
            if unguarded:
                print(f"points where A holds no lock that keeps B out (not stopped): {len(unguarded)}")
                for a_flow, b_flow, e in unguarded:
                    print(f"    A {a_flow} after {e.describe(first.root)} [{flows.phase(e, first.root)}], B {b_flow}")

        if "random" in passes:
            t = time.monotonic()
            rng = random.Random(seed)
            spread = max(durations) * 0.5
            combos = [(a, b) for a in FLOWS for b in FLOWS]
            items = []
            for n in range(args.pairs):
                a_flow, b_flow = combos[n % len(combos)]
                items.append((n, a_flow, b_flow, rng.uniform(0, spread), rng.uniform(0, spread)))
            results, bad = h.check(random_pair, items, lambda item, result: (
                f"pair {item[0]} ({item[1]} at {item[3]:.2f} s, {item[2]} at {item[4]:.2f} s) -> {result[1]}"),
                problems=lambda result: result[0])
            violations += bad
            tally, refused = {}, []
            for item, (_, outcomes) in zip(items, results):
                key = f"{item[1]}+{item[2]}: {outcomes[0]} / {outcomes[1]}"
                tally[key] = tally.get(key, 0) + 1
                if "OK" not in outcomes:
                    refused.append(item)
            pairs = len(items)
            print(f"random pairs: {pairs} ({time.monotonic() - t:.0f} s); outcomes:")
            for key, count in sorted(tally.items()):
                print(f"    {count:4d}  {key}")
            print(f"pairs in which both runs were refused (nothing changed, a later run installs): {len(refused)}")

        print(f"updater runs: {h.setup.runs}, time: {time.monotonic() - started:.0f} s")
        print(f"races: interleavings {interleavings}, random pairs {pairs}, violations {violations}")
        return 1 if violations else 0
    finally:
        proof.clean_up(h.root, args.keep)


if __name__ == "__main__":
    sys.exit(main())
