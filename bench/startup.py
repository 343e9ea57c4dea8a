#!/usr/bin/env python3
"""Start-up time and memory of the program against surf, side by side.

For each run, starts one browser on the demo site's dashboard and measures
  - the time from starting the process to the page's load event, as the test
    site receives the page's report of it, and
  - the time from starting the process to its first window on the screen
    (mapped: the window manager shows it, in the page's background colour),
    and to the first paint of content in it (its pixels, as the X server
    holds them, show more than one colour: text, a button, the start page's
    mark), see bench/first_paint.py, and
  - the proportional memory (PSS) of the whole process tree, web processes
    included, 3 seconds after that load event.
The program goes through its start page first; surf opens the page directly.
Runs alternate between the two so that machine load falls on both alike.

  tests/support/with-display bench/startup.py --app build/src/vantorine-e2e \
      --port 47831 --runs 7

The port is the one the program was built for (VANTORINE_E2E_SITE_PORT).
The program's first window opens at 1440 by 900, surf's at 800 by 600; with
--app-size 800x600 the program starts as if it had last been closed at that
size (a saved window state), so both draw the same number of pixels.
Each run has its own home and runtime folder, so no instance already running
on the machine takes the launch.
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from first_paint import FirstPaint

HERE = os.path.dirname(os.path.abspath(__file__))
SITE = os.path.join(os.path.dirname(HERE), "tests", "site", "server.py")


def descendants(root):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    tree, queue = [], [root]
    while queue:
        pid = queue.pop()
        tree.append(pid)
        queue.extend(children.get(pid, []))
    return tree


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def loaded_reports(path, since):
    try:
        with open(path) as f:
            records = [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []
    return [r for r in records if r.get("event") == "loaded" and r["time"] >= since]


def measure(command, env, reports):
    started = time.time()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    watch = FirstPaint(process.pid)
    mapped = painted = None

    def watch_window():
        nonlocal mapped, painted
        if painted is None:
            shown, drawn = watch.poll()
            now = time.time() - started
            mapped = now if mapped is None and shown else mapped
            painted = now if drawn else None

    try:
        deadline = time.monotonic() + 60
        while not loaded_reports(reports, started):
            if time.monotonic() > deadline:
                raise RuntimeError(f"{command[0]}: no load event within 60 s")
            watch_window()
            time.sleep(0.01)
        seconds = loaded_reports(reports, started)[0]["time"] - started
        settled = time.monotonic() + 3
        while time.monotonic() < settled:
            watch_window()
            time.sleep(0.01)
        tree = descendants(process.pid)
        if os.environ.get("BENCH_VERBOSE"):
            names = []
            for pid in tree:
                try:
                    with open(f"/proc/{pid}/comm") as f:
                        names.append(f"{f.read().strip()}:{pss_kib([pid]) // 1024}M")
                except OSError:
                    pass
            print(command[0], " ".join(names), file=sys.stderr)
        memory = pss_kib(tree)
        # Under load, the first paint may come some seconds after the load event.
        deadline = time.monotonic() + 10
        while painted is None and time.monotonic() < deadline:
            watch_window()
            time.sleep(0.01)
        return seconds, memory, mapped, painted
    finally:
        watch.close()
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()


def save_window_size(config_home, size):
    width, height = (int(n) for n in size.split("x"))
    folder = os.path.join(config_home, "app.vantorine.desktop")
    os.makedirs(folder)
    state = {"width": width, "height": height, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0,
             "maximized": False, "visible": True, "decorated": True, "fullscreen": False}
    with open(os.path.join(folder, ".window-state.json"), "w") as f:
        json.dump({"main": state}, f)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--app", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--app-size", metavar="WxH",
                        help="the program's window size, from a saved window state")
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="vantorine-bench-")
    reports = os.path.join(scratch, "reports.jsonl")
    site = subprocess.Popen([sys.executable, SITE, "--port", str(args.port), "--reports",
                             reports], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    url = f"http://127.0.0.1:{args.port}/dashboard"
    results = {"vantorine": [], "surf": []}
    try:
        for run in range(args.runs):
            for name, command in (("vantorine", [args.app]), ("surf", ["surf", url])):
                home = os.path.join(scratch, f"{name}-{run}")
                os.makedirs(home)
                # A runtime folder of its own: no other instance on the machine
                # takes the program's launch.
                runtime = os.path.join(home, "runtime")
                os.makedirs(runtime, mode=0o700)
                env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                           XDG_CONFIG_HOME=os.path.join(home, "config"),
                           XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_RUNTIME_DIR=runtime)
                if name == "vantorine" and args.app_size:
                    save_window_size(env["XDG_CONFIG_HOME"], args.app_size)
                results[name].append(measure(command, env, reports))
    finally:
        site.terminate()
        site.wait()

    def seconds(value):
        return f"{value:.3f}" if value is not None else "-"

    for name, samples in results.items():
        print(f"{name} (load s/PSS MiB/window s/content s): " + "  ".join(
            f"{load:.3f}/{memory / 1024:.0f}/{seconds(window)}/{seconds(paint)}"
            for load, memory, window, paint in samples), file=sys.stderr)

    def median(values):
        values = [v for v in values if v is not None]
        return statistics.median(values) if values else float("nan")

    columns = ("load event (s)", "PSS (MiB)", "window shown (s)", "content painted (s)")
    print(f"{'medians':<10}" + "".join(f"{c:>21}" for c in columns) + "  runs")
    medians = {}
    for name, samples in results.items():
        medians[name] = [median(s[0] for s in samples), median(s[1] for s in samples) / 1024,
                         median(s[2] for s in samples), median(s[3] for s in samples)]
        print(f"{name:<10}" + "".join(f"{v:>21.3f}" for v in medians[name]) +
              f"  {len(samples)}")
    print(f"{'ratio':<10}" + "".join(
        f"{a / b:>20.2f}x" for a, b in zip(medians["vantorine"], medians["surf"])))

if __name__ == "__main__":
    main()
