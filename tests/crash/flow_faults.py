#!/usr/bin/env python3
"""Both whole update flows of the real updater under injected errors.

The promise: a failing disk at any step of a flow ends the run with the code named for that step,
leaves no descriptor, lock or process behind, and leaves a state from which the next run recovers
and installs: the bundle is always exactly the old release or the new one. The flows, in a sandbox
(tests/crash/flows.py):
- helper mode, from the request to the result: the checks, "accepted.json", the replacement opened
  three times, the journal and the swap, the launch and the start confirmation, the cleanup of the old
  bundle, "result.json";
- the standalone run ("install"), from writing the embedded release through the reconstruction of
  the candidate to "complete".

Each flow is recorded once with strace -f; every call that changes the disk (and flock) is a site.
Repeats that do the same thing to different files (the reconstruction's members, the removal of the
old bundle's members, the update data directory's files) are taken at their first call, and the writes
and syncs of file contents also at their last.
The barrier's own call (syncfs, which makes a whole tree durable at once: the reconstructed candidate,
helper mode's candidate after its write-out) is recorded and failed too, at every call: a barrier that
took its failure for success would install a candidate that a power cut can still take away, with the
old release deleted.
Each site is failed with one of EIO, ENOSPC, EDQUOT, EROFS, EACCES in turn (a barrier with both EIO and
ENOSPC, and every sample keeps those runs), with EINTR where the call must be retried (write, fsync),
and with EXDEV on rename and link; --errors all fails every site with
every one of them (EINTR included) and takes about five times as long. The updater maps every errno
of a step to that step's one code, so the rotation loses little. Expected, per site, from what the
call acts on:

  update data directory: mkdir and the rename that publishes it UPDATE_DIRECTORY_NOT_WRITABLE; its run
    lock and its files UPDATE_WRITE_FAILED; taking it back and removing it at the end is best effort
    (the run's own outcome stands)
  work directory: mkdir, chmod UPDATE_DIRECTORY_NOT_WRITABLE; "lock", "standalone.lock": open
    UPDATE_LOCK_FAILED, flock UPDATE_ALREADY_RUNNING
  reconstruction: the staging root's mkdir UPDATE_STAGING_CREATE_FAILED; every other mkdir, chmod,
    exclusive create, write, fchmod, symlink UPDATE_WRITE_FAILED; a file's fsync UPDATE_SYNC_FAILED
  journal ("destination.json", "replace.pending"): UPDATE_JOURNAL_FAILED; removing the temporary name
    once the journal is linked is best effort
  directory syncs, the barrier (syncfs): UPDATE_SYNC_FAILED
  first and second rename: UPDATE_REPLACE_FAILED (after the second, recovery has put the old back)
  launch directory: mkdir, its run lock and the rename that publishes it UPDATE_RESTART_FAILED (rolled
    back); taking it back and removing it after a confirmed start is best effort
  confirmation rename: UPDATE_CONFIRMATION_FAILED; removal of the old bundle and of
    "replace.complete": UPDATE_CLEANUP_FAILED
  "accepted.json": UPDATE_HELPER_START_FAILED; "result.json": best effort (exit status 0)

EINTR on write and fsync must be retried into success; on the other calls it may be retried or
reported with the site's code. Short writes are not injected here: strace's retval=1 skips the call and
reports one byte written, which no kernel does, so it would model a corruption the updater cannot see
(the journal's short writes are proven by tests/crash/crash_points.py through its driver's hook).

Checks per run: the exact code; the descriptors open when the process asks to exit (its exit held with
strace) are only standard input, output and error; no process of the sandbox outlives the run; both
locks can be taken at once; the bundle is exactly 1.0.0 or 1.1.0; and the next runs (inspect, recover
when it says so, install) end with 1.1.0 and no journal. Injections into write and openat count the
calls on that one path (-P), since the worker's progress lines and the start confirmation's polling
make the global count of those calls vary between runs; those runs have no exit hold.

Kills: each flow is also killed at every one of those sites, by SIGKILL on entry (the call never
happens) and by SIGTERM, which the updater handles, as the call returns. No lock may outlive the
updater (a child that inherited one would keep every later run out); once the next run has started, no
update data directory and no launch folder may be left (but the folder of a start that did not confirm,
while its bundle is kept); the bundle must be exactly the old or the new release, and the next runs
recover and install.

With --sample N (make test: a fixed seed) each flow's injected runs and kills are N of them drawn with
--seed; make prove runs them all.

Prints "flow faults: runs N, codes as named K, violations V" and "flow kills: runs N, violations V";
exit status 0 only without violations.
"""

import argparse
import os
import re
import shutil
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import flows  # noqa: E402
import proof  # noqa: E402

ROTATING = ("EIO", "ENOSPC", "EDQUOT", "EROFS", "EACCES")
# SIGKILL strikes on entry of the call, which never happens; SIGTERM, which the updater handles, as the
# call returns.
KILL_SIGNALS = ("SIGKILL", "SIGTERM")
EINTR_MUST_RETRY = {"write", "fsync", "fdatasync"}
# The barrier's call: recorded here besides the proofs' common calls, and failed at every call.
BARRIER = "syncfs"
BARRIER_ERRORS = ("EIO", "ENOSPC")

# The exit is held (delayed on entry) until the harness has read the descriptors and ended the run: a
# hold only a hang outlasts.
HOLD_EXIT = f"inject=exit_group:delay_enter={proof.HANG * 1000000}"


def collapsed(event, root):
    """A site: every call is its own, but the calls on the members of a tree (the candidate's, the
    old bundle's, the update data directory's) are folded together per kind of call."""
    t = event.target(root)
    folded = re.sub(r"(candidate\.app|previous\.removing|previous\.app|orvandelle-update-data-\*(?:\.pid-\*)?)/\S.*",
                    r"\1/…", t)
    return (flows.phase(event, root), event.name, folded, None if folded != t else event.index)


def chosen_sites(events, root):
    """The calls failed: every site once; of a folded site its first call, and for the file contents
    (write) and their syncs also the last."""
    sites = {}
    for e in events:
        if e.changes_disk():
            sites.setdefault(collapsed(e, root), []).append(e)
    chosen = set()
    for calls in sites.values():
        chosen.add(calls[0])
        if calls[0].name in EINTR_MUST_RETRY:
            chosen.add(calls[-1])
        if calls[0].name == BARRIER:
            chosen.update(calls)
    return sorted(chosen, key=lambda e: e.index)


def expected_code(event, events, root):
    """The code the failing step names (see the table above); "OK" where the step is best effort."""
    name, t, ph = event.name, event.target(root), flows.phase(event, root)
    if name == BARRIER:
        return "UPDATE_SYNC_FAILED"
    if ph in ("embedded data", "launch"):
        # A run directory: made under its private name, its lock taken there, then published by a rename;
        # taken back by a rename and removed at the end, best effort.
        made = "UPDATE_DIRECTORY_NOT_WRITABLE" if ph == "embedded data" else "UPDATE_RESTART_FAILED"
        locked = "UPDATE_WRITE_FAILED" if ph == "embedded data" else "UPDATE_RESTART_FAILED"
        if name in ("unlinkat", "unlink", "rmdir") or (name.startswith("rename") and t.endswith(".pid-*")):
            return "OK"
        if name in ("mkdir", "mkdirat") or name.startswith("rename"):
            return made
        return locked
    if ph == "open":
        return "UPDATE_DIRECTORY_NOT_WRITABLE"
    if ph in ("replacement lock", "standalone lock"):
        return "UPDATE_ALREADY_RUNNING" if name == "flock" else "UPDATE_LOCK_FAILED"
    if ph == "reconstruction":
        if name == "mkdir" and t.endswith("/candidate.app"):
            return "UPDATE_STAGING_CREATE_FAILED"
        return "UPDATE_SYNC_FAILED" if name in ("fsync", "fdatasync") else "UPDATE_WRITE_FAILED"
    if ph == "stale candidate removal":
        return "UPDATE_STAGING_INVALID"
    if ph == "journal":
        if name.startswith("unlink") and t.endswith("replace.pending.tmp"):
            linked = any(e.name.startswith("link") and e.index < event.index for e in events)
            return "OK" if linked else "UPDATE_JOURNAL_FAILED"
        return "UPDATE_JOURNAL_FAILED"
    if ph == "swap sync" or (name in ("fsync", "fdatasync") and ph == "cleanup" and t.endswith("WORK")):
        return "UPDATE_SYNC_FAILED"
    if ph in ("first rename", "second rename"):
        return "UPDATE_REPLACE_FAILED"
    if ph == "confirmation":
        return "UPDATE_CONFIRMATION_FAILED"
    if ph == "cleanup":
        return "UPDATE_CLEANUP_FAILED"
    if ph == "accepted":
        return "UPDATE_HELPER_START_FAILED"
    if ph == "result":
        return "OK"
    return None


def strikable(event, events):
    """Whether the injection can strike this very call. A call is counted on its path (-P) when that
    path is the same in every run, else among all calls of its name; the standalone run's progress lines
    make the count of writes vary once its output has begun, so a write after that whose path differs
    from run to run (a run directory's private name holds a process identifier) cannot be aimed at."""
    if event.name != "write" or flows.stable_path(event):
        return True
    return not any(e.name == "write" and re.match(r"1<", e.args) for e in events[:event.index])


def inject(sb, item):
    flow, event, error, events, want, recorded = item
    root = sb.root
    sb.reset(candidate=(flow == "helper"))
    target = flows.path_target(event, events, recorded, sb)
    path = target[0] if target else None
    if target:
        count = target[1]
        args = ["-qq", "-y", "-o", sb.trace, "-P", path, "-e", "trace=" + event.name,
                "-e", f"inject={event.name}:error={error}:when={count}"]
    else:
        args = ["-qq", "-y", "-o", sb.trace, "-e", f"trace={event.name},exit_group",
                "-e", f"inject={event.name}:error={error}:when={event.k}", "-e", HOLD_EXIT]
    run = sb.run(flow, strace_args=args, watch_exit=path is None)
    got = run.outcome()
    violations = []
    if not os.path.exists(sb.trace):
        return [f"strace left no trace (the run ended with {got}, exit {run.returncode()})"], got
    struck = [e for e in flows.parse_trace(sb.trace, with_pids=False) if "(INJECTED)" in e.args]
    if not struck or struck[0].target(root) != event.target(recorded.root):
        seen = struck[0].describe(root) if struck else "nothing"
        violations.append(f"the error struck {seen}, not the recorded call: this run and the recorded one differ")
    if got not in want:
        violations.append(f"ended with {got}, expected {' or '.join(sorted(want))}")
    expected_status = 0 if got == "OK" else 1
    if run.returncode() != expected_status:
        violations.append(f"exit status {run.returncode()} for {got}")
    if run.exit_fds is not None:
        extra = {fd: p for fd, p in run.exit_fds.items() if fd > 2}
        if extra:
            violations.append(f"descriptors open at exit: {extra}")
    elif path is None:
        violations.append("the run's exit was not seen")
    violations += sb.leftovers()
    violations += sb.invariant(settled=False)
    if flows.phase(event, root) == "embedded data" and event.name in ("unlinkat", "rmdir"):
        # The failed removal leaves the directory; it is nobody's state to recover.
        for name in os.listdir(sb.tmp):
            if name.startswith("orvandelle-update-data-"):
                shutil.rmtree(os.path.join(sb.tmp, name))
    violations += sb.liveness()
    return violations, got


def kill(sb, item):
    """The run killed at one recorded call: by SIGKILL on entry, so the call never happens, or by a
    signal the updater handles (SIGTERM), delivered as the call returns."""
    flow, event, events, recorded, signame = item
    root = sb.root
    sb.reset(candidate=(flow == "helper"))
    target = flows.path_target(event, events, recorded, sb)
    if target:
        path, count = target
        args = ["-qq", "-o", sb.trace, "-P", path, "-e", "trace=" + event.name,
                "-e", f"inject={event.name}:signal={signame}:when={count}"]
    else:
        args = ["-qq", "-o", sb.trace, "-e", f"trace={event.name}",
                "-e", f"inject={event.name}:signal={signame}:when={event.k}"]
    run = sb.run(flow, strace_args=args)
    violations = []
    try:
        with open(sb.trace) as f:
            killed = f"killed by {signame}" in f.read()
    except OSError:
        killed = False
    if not killed:
        return [f"the kill did not strike (the run ended with {run.outcome()})"]
    # What the killed updater had started may run on (a relaunched application); nothing of it may
    # hold a lock, or the next run could never take it.
    held = sb.locks_free()
    if held:
        violations.append(f"locks held after the updater was killed: {held}")
    for pid in sb.wait_quiet(0.5):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    sb.wait_quiet()
    # A run killed outright has no way out on which to remove its update data directory or launch
    # folder; whatever moment it struck at, the next run removes them (a launch folder whose start did
    # not confirm stays while its bundle is kept).
    sb.next_run()
    left = sb.run_leftovers()
    if left:
        violations.append(f"left after the next run: {left}")
    # A kill between the swap's two renames leaves the destination empty; the journal and the old
    # bundle aside are then what recovery needs, and nothing may be missing from them.
    previous = os.path.join(sb.work(), "previous.app")
    if sb.dest_release() == "missing":
        if not os.path.exists(os.path.join(sb.work(), "replace.pending")):
            violations.append("the destination is missing and no journal says how to put it back")
        if sb.release_of(previous) != flows.OLD:
            violations.append(f"the destination is missing and previous.app is {sb.release_of(previous)}")
    else:
        violations += sb.invariant(settled=False)
    violations += sb.liveness()
    return violations


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="the build's bin folder (orvandelle-update)")
    parser.add_argument("--demo", required=True, help="the build's demo release folder")
    parser.add_argument("--strace", default="strace")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--flows", default="helper,standalone")
    parser.add_argument("--errors", choices=("rotate", "all"), default="rotate",
                        help="rotate (default): one of EIO, ENOSPC, EDQUOT, EROFS, EACCES per site in turn, EINTR "
                             "where it must be retried, EXDEV on rename and link; all: every error at every site")
    parser.add_argument("--no-kills", dest="kills", action="store_false",
                        help="skip the pass that kills each flow at every failed call's site")
    parser.add_argument("--no-errors", dest="errors_pass", action="store_false",
                        help="skip the pass that fails the calls (the kills still run)")
    proof.add_sample_options(parser, "failed runs and kills per flow")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    proof.require_architecture("flow faults")
    if not os.path.isdir(args.demo):
        print(f"no demo release at {args.demo} (the build carries a release of its own): skipped")
        return 77
    started = time.monotonic()
    h = flows.Harness(args, "orvandelle-faults-")
    runs = named = violations = kills = killed_bad = 0
    try:
        first = h.first
        for flow in args.flows.split(","):
            t = time.monotonic()
            first.reset(candidate=(flow == "helper"))
            run, events = first.record(flow, extra="," + BARRIER)
            problems = [] if run.outcome() == "OK" else [f"ended with {run.outcome()}"]
            problems += first.leftovers() + first.invariant()
            h.note(f"the reference {flow} run", problems)
            if problems:
                return 1
            root = first.root
            chosen = chosen_sites(events, root)
            unknown = [e for e in chosen if expected_code(e, events, root) is None]
            if unknown:
                print(f"{flow}: no expected code for: " + "; ".join(e.describe(root) for e in unknown))
                return 1
            items = []
            for n, e in enumerate(chosen):
                errors = list(ROTATING) if args.errors == "all" else [ROTATING[n % len(ROTATING)]]
                if e.name == BARRIER and args.errors != "all":
                    errors = list(BARRIER_ERRORS)
                if args.errors == "all" or e.name in EINTR_MUST_RETRY:
                    errors.append("EINTR")
                if e.name.startswith(("rename", "link")):
                    errors.append("EXDEV")
                code = expected_code(e, events, root)
                for error in errors:
                    if error == "EINTR" and e.name in EINTR_MUST_RETRY:
                        want = {"OK"}
                    elif error == "EINTR":
                        want = {"OK", code}
                    else:
                        want = {code}
                    items.append((flow, e, error, events, want, first))
            unaimed = [e for e in chosen if not strikable(e, events)]
            if unaimed:
                print(f"{flow}: not failed, as no count can aim at them: " + "; ".join(e.describe(root) for e in unaimed))
            items = [item for item in items if strikable(item[1], events)]
            # A seeded sample in make test (the rotation of errors as in the whole run); make prove runs all.
            everywhere = len(items)
            items = proof.sample(items, args.sample, args.seed, always=[i for i in items if i[1].name == BARRIER])
            print(f"{flow}: {sum(e.changes_disk() for e in events)} disk-changing calls, {len(chosen)} calls failed, "
                  f"{len(items)} of {everywhere} injected runs")
            if args.verbose:
                for e in chosen:
                    print(f"    {e.describe(root)} [{flows.phase(e, root)}] -> {expected_code(e, events, root)}")
            items = items if args.errors_pass else []
            results, bad = h.check(inject, items, lambda item, result: (
                f"{flow} {item[2]} on {item[1].describe(root)} -> {result[1]}"), problems=lambda result: result[0])
            runs += len(items)
            named += sum(got in item[4] for item, (_, got) in zip(items, results))
            violations += bad
            print(f"{flow}: runs {len(items)}, violations {bad} ({time.monotonic() - t:.0f} s)")
            if args.kills:
                t = time.monotonic()
                items = [(flow, e, events, first, signame) for e in proof.sample(chosen, args.sample, args.seed)
                         for signame in KILL_SIGNALS]
                _, bad = h.check(kill, items, lambda item, _: f"{flow} {item[4]} at {item[1].describe(root)}")
                killed_bad += bad
                kills += len(items)
                print(f"{flow}: killed at {len(items)} calls, violations {killed_bad} ({time.monotonic() - t:.0f} s)")
        print(f"updater runs: {h.setup.runs}, time: {time.monotonic() - started:.0f} s")
        print(f"flow faults: runs {runs}, codes as named {named}, violations {violations}")
        if args.kills:
            print(f"flow kills: runs {kills}, violations {killed_bad}")
        return 1 if violations or killed_bad else 0
    finally:
        proof.clean_up(h.root, args.keep)


if __name__ == "__main__":
    sys.exit(main())
