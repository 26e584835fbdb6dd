#!/usr/bin/env python3
"""Time from process start to the first GET /health answer, and idle resident memory.

Usage: startup_bench.py [path/to/orv-kasa-core] [runs]
"""
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/release/apps/agent/orv-kasa-core"
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def one_run():
    with tempfile.TemporaryDirectory() as data:
        port = free_port()
        env = dict(os.environ, ORV_AGENT_PORT=str(port), ORV_AGENT_DATA=data)
        start = time.perf_counter()
        proc = subprocess.Popen([BINARY], env=env, stderr=subprocess.DEVNULL)
        try:
            while True:
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=1) as r:
                        json.load(r)
                        break
                except OSError:
                    if proc.poll() is not None:
                        raise SystemExit("agent exited during start-up")
                    time.sleep(0.0005)
            elapsed = time.perf_counter() - start
            time.sleep(1.0)
            return elapsed, rss_kib(proc.pid)
        finally:
            proc.terminate()
            proc.wait()


def main():
    results = [one_run() for _ in range(RUNS)]
    times = sorted(t * 1000 for t, _ in results)
    rss = [r for _, r in results]
    print(f"runs: {RUNS}")
    print(f"start to first /health: median {statistics.median(times):.1f} ms, "
          f"min {times[0]:.1f} ms, max {times[-1]:.1f} ms")
    print(f"idle resident memory: median {statistics.median(rss) / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
