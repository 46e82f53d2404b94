"""Sandboxed runs of the real updater executable in both of its update flows, for the flow proofs
(tests/crash/races.py and tests/crash/flow_faults.py).

A sandbox is a folder with a home whose Applications folder holds the demo release 1.0.0 as
Orvandelle.app, its own TMPDIR and a request folder per helper run. The standalone run is the worker
("--standalone-worker") with an "install" intent whose selection token names that bundle; the helper
run is the executable started with the path of a request file that hands over the demo release 1.1.0,
staged as the work directory's "candidate.app", and names a parent process that does not exist (so the
updater does not wait for an application to quit). The stand-in application in both releases confirms
its start and exits.

Also here: the trace's calls as a flow names them (tests/crash/proof.py reads the trace), the invariant check
after a run (the destination is exactly 1.0.0 or 1.1.0, entry by entry; no journal; no process of the
sandbox alive; both locks free; no update data directory left; the top directory's mode the old one's,
without its set-group-id bit once it is the new release) and the liveness check (a later run
from that state recovers if needed and installs 1.1.0).
"""

import fcntl
import hashlib
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import proof  # noqa: E402

OLD, NEW = "1.0.0", "1.1.0"
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
NO_PARENT = 4000000000  # a process identifier no process has: the helper does not wait
TRACED = proof.TRACED


class Event(proof.Event):
    """A recorded call, named by what it acts on in the sandbox."""

    def target(self, sandbox_root):
        text = " -> ".join(self.paths())
        text = text.replace(sandbox_root, "SB")
        text = re.sub(r"\.orvandelle-update-[0-9a-f]{16}", "WORK", text)
        text = re.sub(r"-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", "-*", text)
        # A run directory's private name carries its maker's process identifier and start.
        text = re.sub(r"\.pid-\d+-\d+", ".pid-*", text)
        return text

    def describe(self, sandbox_root):
        return f"{self.name}#{self.k} {self.target(sandbox_root)}"


def phase(event, root):
    """Which step of a flow a disk-changing call belongs to, from what it acts on."""
    t = event.target(root)
    if "orvandelle-update-data-" in t:
        return "embedded data"
    if "/request-" in t:
        return "accepted" if "accepted.json" in t else "result"
    if "orvandelle-launch-" in t:
        return "launch"
    if t.endswith("WORK/lock") or (event.name == "flock" and t.endswith("/lock")):
        return "replacement lock"
    if "standalone.lock" in t:
        return "standalone lock"
    if event.name.startswith("rename"):
        if t.endswith("/previous.app") and "Orvandelle.app ->" in t:
            return "first rename"
        if "candidate.app -> " in t:
            return "second rename"
        if "replace.complete" in t:
            return "confirmation"
        return "cleanup"
    if "previous." in t or "replace.complete" in t:
        return "cleanup"
    if "destination.json" in t or "replace.pending" in t:
        return "journal"
    if "candidate.app" in t:
        return "stale candidate removal" if event.name in ("unlinkat", "unlink", "rmdir") else "reconstruction"
    if t.endswith("WORK") or t.endswith("/Applications"):
        return "open" if event.name in ("mkdir", "chmod") else "swap sync"
    return "other"


def parse_trace(path, with_pids=True):
    """The calls of the first (main) process, in order, numbered per name."""
    return proof.parse_trace(path, with_pids, Event)


# The mode of the installed bundle's top directory in every sandbox, and what a new one takes of it.
OLD_ROOT_MODE = 0o2755
NEW_ROOT_MODE = OLD_ROOT_MODE & 0o777


def stage_writable_by_everyone(bundle):
    """Leaves every directory and file of `bundle` writable by everyone, as an application staging its
    candidate under a mask of 000 would: the updater must bring each to the release's mode."""
    for dirpath, dirnames, filenames in os.walk(bundle):
        os.chmod(dirpath, 0o777)
        for name in filenames:
            path = os.path.join(dirpath, name)
            if not os.path.islink(path):
                os.chmod(path, 0o777 if os.stat(path).st_mode & 0o111 else 0o666)


class Setup:
    """What every sandbox shares: the executables, the two releases and their fingerprints."""

    def __init__(self, bin_dir, demo_dir, strace="strace"):
        self.updater = os.path.join(os.path.abspath(bin_dir), "orvandelle-update")
        self.demo = os.path.abspath(demo_dir)
        self.strace = strace
        self.old_bundle = os.path.join(self.demo, OLD, "Orvandelle.app")
        self.new_bundle = os.path.join(self.demo, NEW, "Orvandelle.app")
        self.manifest = os.path.join(self.demo, "update.json")
        for path in (self.updater, self.old_bundle, self.new_bundle, self.manifest):
            if not os.path.exists(path):
                raise RuntimeError(f"missing {path}: build the updater and its demo release first")
        self.fingerprints = {OLD: proof.tree_fingerprint(self.old_bundle), NEW: proof.tree_fingerprint(self.new_bundle)}
        # LeakSanitizer cannot work under ptrace, and most runs here are traced.
        base = dict(os.environ)
        opts = [o for o in base.get("ASAN_OPTIONS", "").split(":") if o and not o.startswith("detect_leaks=")]
        self.base_env = dict(base, ASAN_OPTIONS=":".join(opts + ["detect_leaks=0"]))
        self.lock = threading.Lock()
        self.runs = 0
        self.live_verdicts = {}

    def count(self, n=1):
        with self.lock:
            self.runs += n


class Run:
    """One started updater process (possibly under strace) of one flow in one sandbox."""

    def __init__(self, sandbox, flow, proc, role):
        self.sandbox = sandbox
        self.flow = flow
        self.proc = proc
        self.role = role
        self.stdout = ""
        self.exit_fds = None     # descriptors open when the process asked to exit (when watched)
        self.exit_status = None
        # Read the output as it comes, so a run never blocks on a full pipe while it is watched.
        self.chunks = []
        self.reader = threading.Thread(target=lambda: self.chunks.append(proc.stdout.read()), daemon=True)
        self.reader.start()

    def tracee(self):
        """The updater process under strace (the child of strace running the updater), or None.
        strace also forks short-lived children of its own to probe ptrace; those are not it."""
        try:
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                pids = [int(p) for p in f.read().split()]
        except OSError:
            return None
        for pid in pids:
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(self.sandbox.s.updater):
                    return pid
            except OSError:
                pass
        return None

    def wait(self, timeout=proof.HANG, watch_exit=False):
        """Waits for the end. With watch_exit the run was started with its exit held
        (exit_group delayed): the descriptors it still holds are read, then it is ended."""
        if watch_exit:
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline and self.proc.poll() is None:
                pid = self.tracee()
                try:
                    with open(f"/proc/{pid}/syscall") as f:
                        fields = f.read().split()
                    if pid and fields and fields[0] == str(proof.syscall_number("exit_group")):
                        fds = {}
                        for fd in os.listdir(f"/proc/{pid}/fd"):
                            try:
                                fds[int(fd)] = os.readlink(f"/proc/{pid}/fd/{fd}")
                            except OSError:
                                pass
                        self.exit_fds = fds
                        self.exit_status = int(fields[1], 16) & 0xFF
                        # Held on entry of its exit: end it, and strace with it.
                        os.kill(pid, signal.SIGKILL)
                        self.proc.kill()
                        break
                except (OSError, ValueError, IndexError):
                    pass
                time.sleep(0.01)
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join()
        self.stdout = "".join(self.chunks)
        return self

    def returncode(self):
        return self.exit_status if self.exit_status is not None else self.proc.returncode

    def outcome(self):
        """"OK" for a run that ended well, else its failure code (or what went wrong instead)."""
        if self.flow == "standalone":
            lines = [l for l in self.stdout.splitlines() if l.strip()]
            if not lines:
                return f"NO_OUTPUT(exit {self.returncode()})"
            try:
                last = json.loads(lines[-1])
            except ValueError:
                return "BAD_LINE " + lines[-1][:80]
            if last.get("state") == "failed":
                return last.get("code")
            if last.get("state") in ("complete", "cleaned", "recovered", "ready", "recovery"):
                return "OK"
            return "UNSETTLED " + str(last.get("state"))
        result = os.path.join(self.sandbox.request_dir(self.role), "result.json")
        try:
            with open(result) as f:
                record = json.load(f)
            return "OK" if record.get("status") == "complete" else record.get("code")
        except (OSError, ValueError):
            # Writing "result.json" may fail; the exit status still tells the outcome.
            return "OK" if self.returncode() == 0 else f"NO_RESULT(exit {self.returncode()})"


class Sandbox:
    def __init__(self, setup, root):
        self.s = setup
        self.root = os.path.abspath(root)
        self.home = os.path.join(self.root, "home")
        self.apps = os.path.join(self.home, "Applications")
        self.dest = os.path.join(self.apps, "Orvandelle.app")
        self.tmp = os.path.join(self.root, "tmp")
        self.log = os.path.join(self.root, "demo.log")
        self.trace = os.path.join(self.root, "trace")

    # ---- Fixture ---------------------------------------------------------------------------------

    def work(self):
        canonical = os.path.join(os.path.realpath(self.apps), "Orvandelle.app")
        return os.path.join(self.apps, ".orvandelle-update-" + hashlib.sha256(canonical.encode()).hexdigest()[:16])

    def request_dir(self, role):
        return os.path.join(self.root, "request-" + role)

    def reset(self, candidate, roles=("a",)):
        """1.0.0 installed; with `candidate` the work directory holds 1.1.0 as "candidate.app", as the
        application stages it, and a request file per role hands it over."""
        if os.path.lexists(self.root):
            shutil.rmtree(self.root)
        for d in (self.apps, self.tmp):
            os.makedirs(d)
        open(self.log, "w").close()
        subprocess.run(["cp", "-a", self.s.old_bundle, self.dest], check=True)
        # The installed bundle's top directory carries a set-group-id bit: the new one must not take it.
        os.chmod(self.dest, OLD_ROOT_MODE)
        if candidate:
            os.mkdir(self.work(), 0o700)
            staged = os.path.join(self.work(), "candidate.app")
            subprocess.run(["cp", "-a", self.s.new_bundle, staged], check=True)
            stage_writable_by_everyone(staged)
        for role in roles:
            os.makedirs(self.request_dir(role))
            request = {"destination": self.dest, "candidate": os.path.join(self.work(), "candidate.app"),
                       "manifest": self.s.manifest, "currentVersion": OLD, "version": NEW, "parentPid": NO_PARENT}
            with open(os.path.join(self.request_dir(role), "request.json"), "w") as f:
                json.dump(request, f)

    def env(self):
        return dict(self.s.base_env, HOME=self.home, TMPDIR=self.tmp, ORVANDELLE_DEMO_LOG=self.log)

    # ---- Runs ------------------------------------------------------------------------------------

    def command(self, flow, role="a", action="install", version=OLD, pending=False):
        """(argv, standard input) of one run."""
        if flow == "standalone":
            token = json.dumps([self.dest, version, NEW, pending], separators=(",", ":"))
            intent = json.dumps({"action": action, "selection": token}, separators=(",", ":")) + "\n"
            return [self.s.updater, "--standalone-worker"], intent
        return [self.s.updater, os.path.join(self.request_dir(role), "request.json")], ""

    def start(self, flow, role="a", strace_args=None, **kwargs):
        argv, intent = self.command(flow, role, **kwargs)
        if strace_args is not None:
            argv = [self.s.strace, *strace_args, *argv]
        self.s.count()
        # Under the mask of 000: only the modes the updater sets itself can give the installed bundle
        # the release's modes the invariant compares.
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True, env=self.env(), cwd=self.root, umask=0)
        try:
            proc.stdin.write(intent)
            proc.stdin.close()
        except BrokenPipeError:
            pass
        proc.stdin = None
        return Run(self, flow, proc, role)

    def run(self, flow, role="a", strace_args=None, watch_exit=False, **kwargs):
        return self.start(flow, role, strace_args, **kwargs).wait(watch_exit=watch_exit)

    def record(self, flow, role="a", extra=""):
        """Runs the flow once under strace -f; its outcome and the main process's calls."""
        run = self.run(flow, role, ["-f", "-qq", "-y", "-o", self.trace, "-e", "trace=" + TRACED + extra,
                                    "-e", "signal=none"])
        return run, parse_trace(self.trace)

    # ---- State -----------------------------------------------------------------------------------

    def dest_release(self):
        """OLD, NEW, "missing" or "mixed": what stands at the destination, entry by entry."""
        return self.release_of(self.dest)

    def release_of(self, bundle):
        fp = proof.tree_fingerprint(bundle)
        if fp is None:
            return "missing"
        for version, known in self.s.fingerprints.items():
            if fp == known:
                return version
        return "mixed"

    def work_entries(self):
        try:
            return sorted(os.listdir(self.work()))
        except OSError:
            return []

    def snapshot(self, skip_request_dirs=True):
        """Everything in the sandbox but the runs' own request folders and logs (the bundle, its work
        directory and TMPDIR), entry by entry: kind, mode, size, modification time, inode, link text.
        A change that keeps all of these is not one a run makes. The updater's diagnostic log (under the
        home's ".local") is a report like the request folders' results: a refused run writes its line."""
        lines = []
        for dirpath, dirnames, filenames in os.walk(self.root):
            if dirpath == self.root:
                dirnames[:] = [d for d in dirnames if not (skip_request_dirs and d.startswith("request-"))]
                filenames = [f for f in filenames if f not in ("demo.log", "trace")]
            if dirpath == self.home:
                dirnames[:] = [d for d in dirnames if d != ".local"]
            for name in dirnames + filenames:
                path = os.path.join(dirpath, name)
                try:
                    st = os.lstat(path)
                except OSError:
                    continue
                link = os.readlink(path) if stat.S_ISLNK(st.st_mode) else ""
                size_time = "" if stat.S_ISDIR(st.st_mode) else f"{st.st_size} {st.st_mtime_ns}"
                lines.append(f"{os.path.relpath(path, self.root)} {oct(st.st_mode)} {st.st_ino} {size_time} {link}")
        return sorted(lines)

    def processes(self):
        """Processes whose environment names this sandbox's home: every process a run started."""
        found = []
        marker = ("HOME=" + self.home).encode() + b"\0"
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if marker in f.read() + b"\0":
                        with open(f"/proc/{pid}/stat") as s:
                            state = s.read().rsplit(")", 1)[1].split()[0]
                        if state != "Z":
                            found.append(int(pid))
            except OSError:
                pass
        return found

    def wait_quiet(self, seconds=proof.HANG):
        """Waits until no process of the sandbox runs; the ones left after `seconds`."""
        deadline = time.monotonic() + seconds
        while True:
            left = self.processes()
            if not left or time.monotonic() >= deadline:
                return left
            time.sleep(0.02)

    def locks_free(self):
        """The names of the work directory's lock files that cannot be locked now."""
        held = []
        for name in ("lock", "standalone.lock"):
            path = os.path.join(self.work(), name)
            if not os.path.exists(path):
                continue
            with open(path, "rb") as f:
                try:
                    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    fcntl.flock(f, fcntl.LOCK_UN)
                except OSError:
                    held.append(name)
        return held

    def leftovers(self):
        """What no run may leave behind: processes, held locks."""
        problems = []
        left = self.wait_quiet()
        if left:
            problems.append(f"processes of the run still alive: {left}")
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        held = self.locks_free()
        if held:
            problems.append(f"locks still held: {held}")
        return problems

    def invariant(self, settled=True):
        """The destination is exactly the old or the new release; once `settled`, no journal, no
        old bundle and no update data directory are left."""
        problems = []
        release = self.dest_release()
        if release not in (OLD, NEW):
            problems.append(f"the destination is {release}, not exactly {OLD} or {NEW}")
        else:
            # Every member's mode is in the fingerprint; the top directory keeps the old one's bits, the
            # new one without the special bits.
            mode = stat.S_IMODE(os.lstat(self.dest).st_mode)
            wanted = OLD_ROOT_MODE if release == OLD else NEW_ROOT_MODE
            if mode != wanted:
                problems.append(f"the destination's mode is {oct(mode)}, not {oct(wanted)}")
        if settled:
            # A temporary journal name whose best-effort removal failed is no journal: recovery
            # reads only "replace.pending", and the next install clears the name before it writes.
            names = [n for n in self.work_entries() if n.startswith(("replace.", "previous."))
                     and n != "replace.pending.tmp"]
            if names:
                problems.append(f"left in the work directory: {names}")
            left = self.run_leftovers()
            if left:
                problems.append(f"update data directories or launch folders left: {left}")
        return problems

    def run_leftovers(self):
        """What runs that have ended left in TMPDIR beyond what a kept bundle still accounts for: every
        update data directory, and every launch folder but those whose start did not confirm while its
        bundle is kept (a swap still pending, or the bundle moved aside as "unconfirmed-*.app", found by
        the identity of its root, which the folder's run lock records)."""
        kept = set()
        pending = os.path.exists(os.path.join(self.work(), "replace.pending"))
        for name in self.work_entries():
            if name.startswith("unconfirmed-") and name.endswith(".app"):
                st = os.lstat(os.path.join(self.work(), name))
                kept.add((st.st_dev, st.st_ino))
        left = []
        for name in os.listdir(self.tmp):
            if name.startswith("orvandelle-update-data-"):
                left.append(name)
            elif name.startswith("orvandelle-launch-"):
                try:
                    with open(os.path.join(self.tmp, name, "run.lock"), "rb") as f:
                        record = f.read().decode("utf-8", "replace")
                    device, inode = record.split("\n")[1].split(" ")
                    if pending or (int(device), int(inode)) in kept:
                        continue
                except (OSError, ValueError, IndexError):
                    pass
                left.append(name)
        return left

    def next_run(self):
        """A run that does nothing but what every run does first (its request does not exist)."""
        self.s.count()
        subprocess.run([self.s.updater, os.path.join(self.root, "no-such-request.json")], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env(), cwd=self.root,
                       timeout=proof.HANG)

    def shape(self):
        """What tells a state's future: the destination's release, the work directory's entries
        (candidate.app only as present or not) and leftovers in TMPDIR."""
        tmp = sorted(re.sub(r"\.pid-[\d-]+$", ".pid-*", re.sub(r"[0-9a-f-]{36}", "*", n)) for n in os.listdir(self.tmp))
        work = [re.sub(r"[0-9a-f-]{36}", "*", n) for n in self.work_entries()]
        previous = os.path.join(self.work(), "previous.app")
        kept = self.release_of(previous) if os.path.lexists(previous) else "-"
        return f"{self.dest_release()}|{','.join(work)}|previous {kept}|{','.join(tmp)}"

    def version_of(self, bundle):
        try:
            with open(os.path.join(bundle, "Contents/Resources/release-integrity.json")) as f:
                return json.load(f)["version"]
        except (OSError, ValueError, KeyError):
            return "unknown"

    def liveness(self):
        """From the present state, a user's next runs (recover when a swap is pending; install, which
        cleans up when 1.1.0 is in place) must end with 1.1.0 installed and nothing pending. Changes
        the sandbox. Verdicts are kept per shape: the releases at the destination and in
        "previous.app" exactly, the other entries by name (a partly built "candidate.app" counts as
        any other, since the next install removes it whole before it builds a new one)."""
        key = self.shape()
        with self.s.lock:
            known = self.s.live_verdicts.get(key)
        if known is not None:
            return known
        problems = []
        # The selection is built here rather than taken from an inspection: discovery prefers a
        # running application, and another sandbox's may be running.
        pending = os.path.exists(os.path.join(self.work(), "replace.pending"))
        if pending:
            previous = os.path.join(self.work(), "previous.app")
            version = self.version_of(previous if os.path.isdir(previous) else self.dest)
            r = self.run("standalone", action="recover", version=version, pending=True)
            if r.outcome() != "OK":
                problems.append(f"liveness: recover ended with {r.outcome()}")
        if not problems:
            r = self.run("standalone", action="install", version=self.version_of(self.dest))
            if r.outcome() != "OK":
                problems.append(f"liveness: install ended with {r.outcome()}")
        self.wait_quiet()
        if not problems:
            if self.dest_release() != NEW:
                problems.append(f"liveness: after the next runs the destination is {self.dest_release()}")
            problems += ["liveness: " + p for p in self.invariant()]
        with self.s.lock:
            self.s.live_verdicts[key] = problems
        return problems



def stable_path(event):
    """The one path (-P) the call names when that path is the same in every run, else None."""
    path = event.paths()[0] if event.name != "unlinkat" else event.fd_path()
    if not path.startswith("/") or UUID.search(path):
        return None
    return path


def path_count(event, events, path):
    """Which call of its name on `path` the event is: strace -P counts only those."""
    marks = (f"<{path}>", f'"{path}"')
    return sum(1 for e in events[:event.index + 1] if e.name == event.name and any(m in e.args for m in marks))


def path_target(event, events, recorded, sb, names=("write", "openat")):
    """For a call of one of `names` whose path is the same in every run: that path in `sb` and which
    call on it the event is (strace -P counts only those), since the overall count of such calls can
    vary between runs. None for every other call."""
    path = stable_path(event) if event.name in names else None
    if not path:
        return None
    count = path_count(event, events, path)
    # The recording was made in another sandbox: its root and its work directory's name differ.
    return path.replace(recorded.work(), sb.work()).replace(recorded.root + "/", sb.root + "/"), count


class Harness(proof.Pool):
    """A pool of sandboxes under one scratch folder, lent to tasks run in parallel."""

    def __init__(self, args, prefix):
        self.args = args
        self.setup = Setup(args.bin, args.demo, args.strace)
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.first = Sandbox(self.setup, os.path.join(self.root, "w0"))
        others = [Sandbox(self.setup, os.path.join(self.root, f"w{n}")) for n in range(1, max(1, args.jobs))]
        super().__init__([self.first] + others, args.verbose)
