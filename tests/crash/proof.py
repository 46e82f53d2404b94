"""What the proofs' harnesses share (tests/crash/crash_points.py, races.py, flow_faults.py and the
sandboxed flows of flows.py): the strace trace reader, the pool that runs a pass's points side by side
and reports each violation as it is found, the seeded sample that `make test` takes of a pass, and the
check that this machine's system calls are the ones the proofs name.
"""

import hashlib
import os
import platform
import queue
import random
import re
import shutil
import stat
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

# The calls every proof records: those that change the disk, and flock.
TRACED = ("openat,openat2,write,fsync,fdatasync,rename,renameat,renameat2,link,linkat,unlink,unlinkat,"
          "mkdir,mkdirat,rmdir,symlink,symlinkat,chmod,fchmod,fchmodat,ftruncate,flock")
# Opens of a name relative to a directory descriptor (a bundle's held root): strace -y shows the
# directory as "3</path>", and the path opened is that joined with the name.
RELATIVE_OPENS = {"openat2"}
ALWAYS_CHANGES = {"rename", "renameat", "renameat2", "link", "linkat", "unlink", "unlinkat",
                  "mkdir", "mkdirat", "rmdir", "symlink", "symlinkat", "chmod", "fchmod", "fchmodat",
                  "ftruncate", "flock"}
# Calls whose first argument is a descriptor: strace -y shows its path as "3</path>".
FD_CALLS = {"write", "fsync", "fdatasync", "fchmod", "ftruncate", "flock", "syncfs"}

# The system call numbers the harnesses read from /proc/PID/syscall, per architecture. The call names
# above (rename, mkdir, unlink...) exist only where the old calls do; elsewhere the proofs are skipped
# rather than reporting violations that are not real.
SYSCALL_NUMBERS = {"x86_64": {"exit_group": 231}}
SKIPPED = 77  # ctest's SKIP_RETURN_CODE

# How long a wait for an event may take before it counts as a hang: far beyond any run's duration on a
# loaded machine, so that only a process that never gets there reaches it.
HANG = 600

CALL = re.compile(r"^(\d+)\s+(\w+)\((.*)$")


def syscall_number(name):
    return SYSCALL_NUMBERS[platform.machine()][name]


def require_architecture(proof):
    """Exits with SKIPPED on an architecture whose system calls the proofs do not name."""
    if platform.machine() not in SYSCALL_NUMBERS:
        print(f"{proof}: the traced system calls are named for {', '.join(SYSCALL_NUMBERS)}, "
              f"not {platform.machine()}: skipped")
        sys.exit(SKIPPED)


class Event:
    """One recorded call of the traced (main) process."""

    def __init__(self, index, name, k, args):
        self.index = index  # position among all recorded calls of the main process
        self.name = name
        self.k = k          # k-th call of this name
        self.args = args

    def fd_path(self):
        m = re.match(r"\d+<([^>]*)>", self.args)
        return m.group(1) if m else ""

    def strings(self):
        return re.findall(r'"((?:[^"\\]|\\.)*)"', self.args)

    def names(self):
        return [os.path.basename(s.rstrip("/")) for s in self.strings()]

    def flags(self):
        parts = self.args.split(", ")
        return parts[2] if self.name in ("openat", "openat2") and len(parts) > 2 else ""

    def changes_disk(self):
        if self.name in FD_CALLS:
            if re.match(r"[012]<", self.args):
                return False  # the process's own output on standard output or error
            path = self.fd_path()
            return path.startswith("/") and not path.startswith(("/dev/", "/proc/"))
        if self.name in ALWAYS_CHANGES:
            return True
        if self.name in ("openat", "openat2"):
            return any(f in self.flags() for f in ("O_CREAT", "O_WRONLY", "O_RDWR", "O_TRUNC"))
        return False

    def paths(self):
        """Every path the call names: its descriptor's, then its strings joined to a directory
        descriptor where the call has one."""
        if self.name in FD_CALLS:
            return [self.fd_path()]
        if self.name in ("unlinkat", "mkdirat") or self.name in RELATIVE_OPENS:
            return [self.fd_path() + "/" + s for s in self.strings()]
        if self.name == "symlinkat":
            # symlinkat(content, directory, name): the content as given, then the link's own path.
            m = re.search(r", \d+<([^>]*)>, ", self.args)
            content, name = (self.strings() + ["", ""])[:2]
            return [content, (m.group(1) + "/" if m else "") + name]
        return self.strings()


def parse_trace(path, with_pids=True, event=Event):
    """The calls of the first (main) process, in order, numbered per name, as `event` records."""
    events, counts, main_pid = [], {}, None
    with open(path, encoding="utf-8", errors="replace") as trace:
        for line in trace:
            m = CALL.match(line if with_pids else "0 " + line)
            if not m:
                continue  # "<... resumed>" lines, signals and anything else
            pid, name, args = m.group(1), m.group(2), m.group(3)
            if main_pid is None:
                main_pid = pid
            if pid != main_pid:
                continue
            counts[name] = counts.get(name, 0) + 1
            events.append(event(len(events), name, counts[name], args))
    return events


def tree_fingerprint(root, name=lambda relative: relative):
    """Every entry below root, one sorted line each: its relative path as `name` gives it, its mode
    (special bits included), and kind with the link text or the content digest; None when root does
    not exist."""
    if not os.path.lexists(root):
        return None
    lines = []
    for dirpath, dirnames, filenames in os.walk(root):
        for entry in dirnames + filenames:
            path = os.path.join(dirpath, entry)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                detail = "l " + os.readlink(path)
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    detail = "f " + hashlib.sha256(f.read()).hexdigest()
            else:
                detail = "d"
            lines.append(f"{name(os.path.relpath(path, root))} {oct(st.st_mode & 0o7777)} {detail}")
    return "\n".join(sorted(lines))


def sample(items, size, seed, always=()):
    """A seeded sample of `size` items in their order, with every item of `always` in it; all of them
    when `size` is None (the exhaustive proof) or not smaller."""
    if size is None or size >= len(items):
        return list(items)
    kept = {i for i, item in enumerate(items) if item in always}
    rest = [i for i in range(len(items)) if i not in kept]
    kept |= set(random.Random(seed).sample(rest, max(0, min(len(rest), size - len(kept)))))
    return [items[i] for i in sorted(kept)]


def add_sample_options(parser, what):
    parser.add_argument("--sample", type=int, default=None,
                        help=f"check only this many {what} of each pass, drawn with --seed (default: every one)")
    parser.add_argument("--seed", type=int, default=1, help="the sample's seed (default 1)")


class Pool:
    """Workers (fixtures or sandboxes) lent to the points of a pass, run side by side, and the report of
    each violation as it is found."""

    def __init__(self, workers, verbose):
        self.free = queue.Queue()
        self.size = 0
        for worker in workers:
            self.add(worker)
        self.verbose = verbose
        self.print_lock = threading.Lock()

    def add(self, worker):
        self.free.put(worker)
        self.size += 1

    def map(self, task, items):
        """task(worker, item) for every item; results in item order."""
        def run(item):
            worker = self.free.get()
            try:
                return task(worker, item)
            finally:
                self.free.put(worker)
        with ThreadPoolExecutor(max_workers=self.size) as pool:
            return list(pool.map(run, items))

    def note(self, label, violations):
        with self.print_lock:
            if violations:
                print(f"  VIOLATION at {label}:")
                for v in violations:
                    print(f"      {v}")
            elif self.verbose:
                print(f"  ok {label}")
            sys.stdout.flush()

    def check(self, task, items, label, problems=lambda result: result):
        """One pass: runs every item, notes each under label(item, result), and returns the results and
        how many had violations (problems(result) picks them out of a result)."""
        results = self.map(task, items)
        bad = 0
        for item, result in zip(items, results):
            found = problems(result)
            self.note(label(item, result), found)
            bad += bool(found)
        return results, bad


def clean_up(root, keep):
    """The end of every proof: its scratch folder kept for a look, or removed."""
    if keep:
        print("kept " + root)
    else:
        shutil.rmtree(root, ignore_errors=True)
