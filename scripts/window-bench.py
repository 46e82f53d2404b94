#!/usr/bin/env python3
"""How quickly the update window is usable, and whether a stream of progress lines keeps it responsive.

Usage: python3 scripts/window-bench.py BIN_DIR [RUNS]

Runs the window harness (BIN_DIR/orvandelle-window-harness, the updater's window with a scripted
worker) on its own Xvfb and reads its log, whose times come from the same monotonic clock as ours:

- start-up: from starting the process to the page rendered and "inspect" sent, against the 1 s budget;
- progress: a worker printing 10 "preparing" lines a second; the delay from each line printed to the
  page showing it, against the delay of a single line measured in the same runs (the baseline).

Measure a release build (-DCMAKE_BUILD_TYPE=Release, no sanitizers): a sanitised debug build starts
several times slower. Prints ratios; exits 0 (it measures, it does not judge).
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

READY = '{"currentVersion":"1.0.0","selection":"tok","state":"ready","targetVersion":"1.1.0"}'
LINES, TOTAL, INTERVAL_MS = 50, 5_000_000, 100


def now_ms():
    return time.clock_gettime(time.CLOCK_MONOTONIC) * 1000.0


def start_display(work):
    path = os.path.join(work, "display")
    with open(path, "w") as out:
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                stdout=out, stderr=subprocess.DEVNULL)
    for _ in range(300):
        with open(path) as f:
            text = f.read().strip()
        if text:
            return xvfb, ":" + text
        time.sleep(0.1)
    sys.exit("window-bench: Xvfb did not start")


def read_log(path):
    entries = []
    if not os.path.exists(path):
        return entries
    with open(path) as f:
        for line in f:
            ms, kind, text = (line.rstrip("\n").split(" ", 2) + ["", ""])[:3]
            entries.append((float(ms), kind, text))
    return entries


def wait_for(path, found, seconds=60):
    deadline = time.time() + seconds
    while time.time() < deadline:
        for entry in read_log(path):
            if found(entry):
                return entry
        time.sleep(0.02)
    sys.exit("window-bench: gave up waiting")


def dom(entry):
    return json.loads(entry[2]) if entry[1] == "dom" else None


def delays(entries, wanted):
    """For each printed line accepted by `wanted`, the delay until the page first showed it."""
    out = []
    for i, (t, kind, text) in enumerate(entries):
        if kind != "emit" or not wanted(text):
            continue
        line = json.loads(text)
        for t2, kind2, text2 in entries[i + 1:]:
            if kind2 != "dom":
                continue
            page = json.loads(text2)
            if line["state"] == "preparing":
                if page["state"] == "preparing" and page["percentage"]["text"] == \
                        "%d%%" % min(100, line["bytes"] * 100 // line["totalBytes"]):
                    out.append(t2 - t)
                    break
            elif page["state"] == line["state"]:
                out.append(t2 - t)
                break
    return out


def run(binary, display, work, index):
    log = os.path.join(work, "log-%d" % index)
    script = os.path.join(work, "script")
    with open(script, "w") as f:
        f.write("inspect\t%s\n" % READY)
        f.write("install\t!progress %d %d %d\n" % (LINES, TOTAL, INTERVAL_MS))
        f.write('install\t{"state":"complete"}\n')
    env = dict(os.environ, DISPLAY=display, ORVANDELLE_HARNESS_LOG=log, ORVANDELLE_HARNESS_SCRIPT=script,
               NO_AT_BRIDGE="1", ASAN_OPTIONS="detect_leaks=0")
    env.pop("WAYLAND_DISPLAY", None)
    launched = now_ms()
    window = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    inspect = wait_for(log, lambda e: e[1] == "message" and e[2] == "inspect")
    ready = wait_for(log, lambda e: e[1] == "dom" and dom(e)["state"] == "ready")
    page = dom(ready)
    wid = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Orvandelle Update$"],
                         env=env, capture_output=True, text=True).stdout.split()[0]
    subprocess.run(["xdotool", "mousemove", "--sync", "--window", wid, str(page["button"]["x"]),
                    str(page["button"]["y"]), "click", "1"], env=env, check=True)
    wait_for(log, lambda e: e[1] == "dom" and dom(e)["state"] == "complete", 120)
    window.terminate()
    window.wait()
    entries = read_log(log)
    return {
        "startup": inspect[0] - launched,
        "single": delays(entries, lambda text: '"ready"' in text),
        "stream": delays(entries, lambda text: '"preparing"' in text),
        "printed": sum(1 for e in entries if e[1] == "emit" and '"preparing"' in e[2]),
    }


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = os.path.join(os.path.abspath(sys.argv[1]), "orvandelle-window-harness")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with tempfile.TemporaryDirectory(prefix="orvandelle-window-bench.") as work:
        xvfb, display = start_display(work)
        try:
            results = [run(binary, display, work, i) for i in range(runs)]
        finally:
            xvfb.terminate()
            xvfb.wait()
    startup = [r["startup"] for r in results]
    single = [d for r in results for d in r["single"]]
    stream = sorted(d for r in results for d in r["stream"])
    shown = len(stream)
    printed = sum(r["printed"] for r in results)
    p95 = stream[min(len(stream) - 1, int(len(stream) * 0.95))] if stream else float("nan")
    baseline = statistics.median(single) if single else float("nan")
    print("start-up to page rendered and \"inspect\" sent: median %.0f ms, worst %.0f ms over %d runs; "
          "ratio to the 1000 ms budget %.2f" % (statistics.median(startup), max(startup), runs,
                                               statistics.median(startup) / 1000.0))
    print("progress at %d lines/s: %d of %d lines reached the page; delay median %.1f ms, p95 %.1f ms" %
          (1000 // INTERVAL_MS, shown, printed, statistics.median(stream) if stream else float("nan"), p95))
    print("single line (baseline, same runs): median %.1f ms; p95 of the stream / baseline = %.2f" %
          (baseline, p95 / baseline if baseline else float("nan")))


if __name__ == "__main__":
    main()
