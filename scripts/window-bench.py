#!/usr/bin/env python3
"""How quickly the update window is usable, and whether a stream of progress lines keeps it responsive.

Usage: python3 scripts/window-bench.py BIN_DIR [RUNS] [--first-paint]

First paint, side by side in the same runs: the updater itself (BIN_DIR/orvandelle-update, its real
inspect worker finding the demo release's 1.0.0 in a sandbox home) against a bare WebKitGTK window
showing a static page (BIN_DIR/orvandelle-bare-window). Both windows open at the screen's corner and
draw a lime bar in the same place (the updater's button lights up once "Update available" is shown), so
one pixel read from the X server every few milliseconds gives, for each, when the window was mapped
and when that bar was painted; they take turns, in alternating order. Each window gets the keyboard
focus as soon as it is mapped, as a window manager gives it to a new window: a focused page paints
what an unfocused one does not (the updater's button shows its focus ring), and the user meets the
focused one. The ratio of the medians is one figure.

A third window in the same runs shows what the page itself costs: the bare window again, with a static
copy of the updater's page as it shows "Update available" (its template, style sheet and icon, the
same words and versions filled in, no script). Against it, the updater's ratio is what its shell, its
worker (started only when the page asks, as every worker is) and its script add to showing the same
page: that is the figure the goal is for (at most 1.15); the blank page also charges the updater for
its page's own text and fonts. Beside each ratio stands a 90% interval, from the same runs resampled
(each run's windows kept together, as they ran side by side): on a shared machine the paint times of
one window spread by a fifth or more between runs, and the interval tells whether the runs were enough
to set the figure apart from the goal.

Then the window harness (BIN_DIR/orvandelle-window-harness, the updater's window with a scripted
worker), whose log times come from the same monotonic clock as ours:

- start-up: from starting the process to the page rendered and "inspect" sent, against the 1 s budget;
- progress: a worker printing 10 "preparing" lines a second; the delay from each line printed to the
  page showing it, against the delay of a single line measured in the same runs (the baseline): the
  closing "complete" line, a tenth of a second after the last progress line. (Not "ready": it also
  waits for the page's first render.)

--first-paint measures the first paint alone.

Measure a release build (-DCMAKE_BUILD_TYPE=Release, no sanitizers): a sanitised debug build starts
several times slower. Prints ratios; exits 0 (it measures, it does not judge).
"""
import base64
import ctypes
import json
import os
import random
import shutil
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
        # A black root: anything else at the probe point is a window.
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-br"],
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
        "single": delays(entries, lambda text: '"complete"' in text),
        "stream": delays(entries, lambda text: '"preparing"' in text),
        "printed": sum(1 for e in entries if e[1] == "emit" and '"preparing"' in e[2]),
    }


# ---- First paint -------------------------------------------------------------------------------------

# Where both windows draw their lime bar: 40 px in, 45 px above the bottom of a 520 x 308 window at 0, 0.
PROBE = (40, 308 - 45)


class Screen:
    """Reads single pixels of the X server's root window."""

    def __init__(self, display):
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.c_void_p
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XGetPixel.restype = ctypes.c_ulong
        self.x.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        self.x.XDestroyImage.argtypes = [ctypes.c_void_p]
        self.x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                                 ctypes.c_int, ctypes.POINTER(ctypes.c_int),
                                                 ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong)]
        self.x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.display = self.x.XOpenDisplay(display.encode())
        if not self.display:
            sys.exit("window-bench: cannot open the display")
        self.root = self.x.XDefaultRootWindow(self.display)

    def focus_window_at(self, x, y):
        """Gives the keyboard focus to the top-level window at (x, y), as a window manager does with a window
        it has just mapped."""
        dx, dy, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
        self.x.XTranslateCoordinates(self.display, self.root, self.root, x, y, ctypes.byref(dx), ctypes.byref(dy),
                                     ctypes.byref(child))
        if child.value:
            self.x.XSetInputFocus(self.display, child.value, 2, 0)  # RevertToParent, CurrentTime
            self.x.XSync(self.display, 0)

    def pixel(self, x, y):
        image = self.x.XGetImage(self.display, self.root, x, y, 1, 1, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            return 0
        value = self.x.XGetPixel(image, 0, 0) & 0xFFFFFF
        self.x.XDestroyImage(image)
        return value


def lime(rgb):
    r, g, b = rgb >> 16, (rgb >> 8) & 0xFF, rgb & 0xFF
    return r > 150 and g > 200 and b < 140


def first_paint(screen, command, env):
    """Starts `command` and returns (mapped, painted) in ms after the start, from the probe pixel."""
    launched = now_ms()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    mapped = painted = None
    deadline = time.time() + 60
    while painted is None and time.time() < deadline:
        rgb = screen.pixel(*PROBE)
        t = now_ms() - launched
        if mapped is None and rgb != 0:
            mapped = t
            screen.focus_window_at(*PROBE)
        if lime(rgb):
            painted = t
        else:
            time.sleep(0.002)
    process.terminate()
    process.wait()
    # The screen is black again before the next window starts.
    while screen.pixel(*PROBE) != 0 and time.time() < deadline + 5:
        time.sleep(0.01)
    if painted is None:
        sys.exit("window-bench: %s never painted its bar" % command[0])
    return mapped, painted


def inspect_state(updater, env):
    """The state the updater's own inspect worker reports in this sandbox."""
    out = subprocess.run([updater, "--standalone-worker"], input='{"action":"inspect","selection":null}\n',
                         env=env, capture_output=True, text=True).stdout.strip().splitlines()
    return json.loads(out[-1])["state"] if out else "nothing"


def static_page(bin_dir, path):
    """Writes the updater's page as it shows "Update available" for 1.0.0 -> 1.1.0, without its script."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "app", "window", "page")
    with open(os.path.join(source, "page.html"), encoding="utf-8") as f:
        html = f.read()
    with open(os.path.join(source, "page.css"), encoding="utf-8") as f:
        css = f.read()
    with open(os.path.join(os.path.dirname(bin_dir), "window", "icon.png"), "rb") as f:
        icon = "data:image/png;base64," + base64.b64encode(f.read()).decode()
    filled = {
        '<h1 id="title"></h1>': '<h1 id="title">Update available</h1>',
        '<small id="current-label"></small><strong id="current">—</strong>':
            '<small id="current-label">Installed</small><strong id="current">1.0.0</strong>',
        '<small id="target-label"></small><strong id="target">—</strong>':
            '<small id="target-label">New version</small><strong id="target">1.1.0</strong>',
        '<p id="message" aria-live="polite"></p>':
            '<p id="message" aria-live="polite">Orvandelle 1.0.0 can be updated to 1.1.0. Quit Orvandelle before '
            'you install.</p>',
        '<button id="primary" type="button" disabled></button>':
            '<button id="primary" type="button">Install update</button>',
    }
    # Shown at once: the updater's page keeps its content hidden until its first answer.
    html = html.replace("@STYLE@", css).replace("@ICON@", icon).replace(" data-waiting>", ">")
    html = html[:html.index("<script>")] + html[html.index("</script>") + len("</script>"):]
    if "data-waiting" in html.split("<head>")[0]:
        sys.exit("window-bench: the page template's root no longer reads as expected")
    for empty, full in filled.items():
        if empty not in html:
            sys.exit("window-bench: the page template no longer holds %r" % empty)
        html = html.replace(empty, full)
    with open(path, "w", encoding="utf-8") as f:
        f.write(html)


def ratio_interval(ours, floor, share=0.90, resamples=2000):
    """The central `share` of the ratio of medians over the runs resampled with replacement; a fixed seed
    keeps the printed interval a function of the runs alone."""
    rng = random.Random(0)
    n = len(ours)
    ratios = []
    for _ in range(resamples):
        picked = [rng.randrange(n) for _ in range(n)]
        ratios.append(statistics.median(ours[i] for i in picked) / statistics.median(floor[i] for i in picked))
    ratios.sort()
    cut = int(resamples * (1 - share) / 2)
    return ratios[cut], ratios[resamples - 1 - cut]


def first_paints(bin_dir, display, work, runs):
    updater = os.path.join(bin_dir, "orvandelle-update")
    bare = os.path.join(bin_dir, "orvandelle-bare-window")
    page = os.path.join(work, "update-available.html")
    static_page(bin_dir, page)
    installed = os.path.join(os.path.dirname(bin_dir), "demo-release", "1.0.0", "Orvandelle.app")
    if not os.path.isdir(installed):
        sys.exit("window-bench: %s is missing (a build with its own embedded release has no demo)" % installed)
    home = os.path.join(work, "home")
    tmp = os.path.join(work, "tmp")
    os.makedirs(os.path.join(home, "Applications"))
    os.makedirs(tmp)
    shutil.copytree(installed, os.path.join(home, "Applications", "Orvandelle.app"), symlinks=True)
    env = dict(os.environ, DISPLAY=display, HOME=home, TMPDIR=tmp, NO_AT_BRIDGE="1", ASAN_OPTIONS="detect_leaks=0")
    env.pop("WAYLAND_DISPLAY", None)
    state = inspect_state(updater, env)
    if state != "ready":
        sys.exit("window-bench: the updater's inspection reports %r, not ready" % state)
    screen = Screen(display)
    ours, floor, same_page = [], [], []
    for i in range(runs):
        order = [([bare], floor), ([updater], ours), ([bare, page], same_page)]
        for command, out in (order if i % 2 == 0 else order[::-1]):
            out.append(first_paint(screen, command, env))
    return ours, floor, same_page


def main():
    arguments = [a for a in sys.argv[1:] if a != "--first-paint"]
    paint_only = len(arguments) < len(sys.argv) - 1
    if not arguments:
        sys.exit(__doc__)
    bin_dir = os.path.abspath(arguments[0])
    binary = os.path.join(bin_dir, "orvandelle-window-harness")
    runs = int(arguments[1]) if len(arguments) > 1 else 5
    with tempfile.TemporaryDirectory(prefix="orvandelle-window-bench.") as work:
        xvfb, display = start_display(work)
        try:
            ours, floor, same_page = first_paints(bin_dir, display, work, runs)
            results = [] if paint_only else [run(binary, display, work, i) for i in range(runs)]
        finally:
            xvfb.terminate()
            xvfb.wait()
    ours_mapped = statistics.median(m for m, _ in ours)
    ours_painted = statistics.median(p for _, p in ours)
    floor_mapped = statistics.median(m for m, _ in floor)
    floor_painted = statistics.median(p for _, p in floor)
    print("first paint, medians of %d runs side by side: updater mapped %.0f ms, \"Update available\" painted "
          "%.0f ms; bare WebKitGTK window mapped %.0f ms, static page painted %.0f ms" %
          (runs, ours_mapped, ours_painted, floor_mapped, floor_painted))
    ours_paints = [p for _, p in ours]
    print("first paint ratio (updater / bare window) = %.2f, 90%% interval %.2f-%.2f; every run: "
          "updater %s, bare %s" % ((ours_painted / floor_painted,) + ratio_interval(ours_paints, [p for _, p in floor]) +
                                   ([round(p) for p in ours_paints], [round(p) for _, p in floor])))
    same_painted = statistics.median(p for _, p in same_page)
    print("the same page, static, in the bare window: painted %.0f ms; updater / static copy = %.2f (goal 1.15), 90%% interval "
          "%.2f-%.2f; every run: %s" % ((same_painted, ours_painted / same_painted) +
                                        ratio_interval(ours_paints, [p for _, p in same_page]) +
                                        ([round(p) for _, p in same_page],)))
    if paint_only:
        return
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
