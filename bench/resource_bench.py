#!/usr/bin/python3
"""Threads, descriptors and resident memory of the running program before and
after at least 100,000 /handoff requests (on kept-alive connections, then on
a new connection each), from wrk.

Usage: resource_bench.py BUILD_DIR
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

BINARY = os.path.join(sys.argv[1], "wickerlane")
PORT = 47892
THREADS = 2


def figures(pid):
    status = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.strip()
    return {"threads": int(status["Threads"]), "fds": len(os.listdir("/proc/%d/fd" % pid)),
            "rss_kib": int(status["VmRSS"].split()[0])}


def main():
    work = tempfile.mkdtemp(prefix="wickerlane-resources-")
    program = None
    try:
        home = os.path.join(work, "home")
        os.makedirs(home)
        program = subprocess.Popen([BINARY], env={"HOME": home, "PATH": "/nonexistent"}, stdout=subprocess.DEVNULL)
        for _ in range(200):
            try:
                urllib.request.urlopen("http://127.0.0.1:%d/" % PORT, timeout=1)
                break
            except OSError:
                time.sleep(0.05)
        envelope = json.dumps({"id": "res", "kind": "text", "nonceB64": "AAAAAAAAAAAAAAAA",
                               "ciphertextB64": base64.b64encode(b"x" * 40).decode()})
        script = os.path.join(work, "post.lua")
        with open(script, "w") as f:
            f.write('wrk.method = "POST"\nwrk.body = %s\n' % json.dumps(envelope))
        # Warm up, then measure.
        subprocess.run(["wrk", "-t1", "-c4", "-d1s", "-s", script, "http://127.0.0.1:%d/handoff" % PORT],
                       capture_output=True)
        before = figures(program.pid)
        done = {}
        for name, extra, seconds in (("kept alive", [], 4), ("new connection each", ["-H", "Connection: close"], 8)):
            out = subprocess.run(["wrk", "-t%d" % THREADS, "-c16", "-d%ds" % seconds, "-s", script] + extra +
                                 ["http://127.0.0.1:%d/handoff" % PORT], capture_output=True, text=True,
                                 check=True).stdout
            done[name] = int(next(l for l in out.splitlines() if "requests in" in l).split()[0])
        time.sleep(1)
        after = figures(program.pid)
        total = sum(done.values())
        print("resources before and after %d /handoff requests (%s):" % (
            total, ", ".join("%d %s" % (n, k) for k, n in done.items())))
        for key in ("threads", "fds", "rss_kib"):
            print("  %-8s %8d -> %8d" % (key, before[key], after[key]))
    finally:
        if program:
            program.kill()
            program.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
