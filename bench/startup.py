#!/usr/bin/env python3
"""Start-up time and memory of the program against surf, side by side.

For each run, starts one browser on the demo site's dashboard and measures
  - the time from starting the process to the page's load event, as the test
    site receives the page's report of it, and
  - the proportional memory (PSS) of the whole process tree, web processes
    included, 3 seconds after that load event.
The program goes through its start page first; surf opens the page directly.
Runs alternate between the two so that machine load falls on both alike.

  tests/support/with-display bench/startup.py --app build/src/vantorine-e2e \
      --port 47831 --runs 5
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
    try:
        deadline = time.monotonic() + 60
        while not loaded_reports(reports, started):
            if time.monotonic() > deadline:
                raise RuntimeError(f"{command[0]}: no load event within 60 s")
            time.sleep(0.01)
        seconds = loaded_reports(reports, started)[0]["time"] - started
        time.sleep(3)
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
        return seconds, pss_kib(tree)
    finally:
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--app", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="vantorine-bench-")
    reports = os.path.join(scratch, "reports.jsonl")
    site = subprocess.Popen([sys.executable, SITE, "--port", str(args.port), "--reports",
                             reports], stdout=subprocess.DEVNULL)
    time.sleep(0.5)
    url = f"http://127.0.0.1:{args.port}/dashboard"
    results = {"vantorine": [], "surf": []}
    try:
        for run in range(args.runs):
            for name, command in (("vantorine", [args.app]), ("surf", ["surf", url])):
                home = os.path.join(scratch, f"{name}-{run}")
                os.makedirs(home)
                env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                           XDG_CONFIG_HOME=os.path.join(home, "config"),
                           XDG_CACHE_HOME=os.path.join(home, "cache"))
                results[name].append(measure(command, env, reports))
    finally:
        site.terminate()
        site.wait()

    print(f"{'browser':<10} {'load (s), median':>18} {'PSS (MiB), median':>18}  runs")
    medians = {}
    for name, samples in results.items():
        load = statistics.median(s for s, _ in samples)
        memory = statistics.median(m for _, m in samples) / 1024
        medians[name] = (load, memory)
        print(f"{name:<10} {load:>18.3f} {memory:>18.1f}  {len(samples)}")
    ours, theirs = medians["vantorine"], medians["surf"]
    print(f"{'ratio':<10} {ours[0] / theirs[0]:>17.2f}x {ours[1] / theirs[1]:>17.2f}x")


if __name__ == "__main__":
    main()
