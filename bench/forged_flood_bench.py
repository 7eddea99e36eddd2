#!/usr/bin/python3
"""What a flood of forged large envelopes costs the running program: eight
connections from two addresses post 64 MiB envelopes sealed under another
key, 32 in all (those told to come back, 503, are sent again after their
Retry-After is skipped), and the program's CPU time, the cores it used over
the flood and its peak resident memory beyond idle are printed.

Usage: forged_flood_bench.py BUILD_DIR   (in a network namespace of its own)
"""
import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

BINARY = os.path.join(sys.argv[1], "wickerlane")
PORT = 47892
BODIES = int(os.environ.get("BODIES", "32"))
CONNECTIONS = [(a, int(n)) for a, n in (c.split(":") for c in os.environ.get("FLOOD", "127.0.0.2:4,127.0.0.3:4").split(","))]
MIB = 1 << 20
# How long a sender told to come back waits before it asks again (the
# Retry-After of 2 s, mostly skipped; PAUSE=0 asks again at once, and then
# measures the sender more than the program).
PAUSE_AFTER_BUSY = float(os.environ.get("PAUSE", "0.05"))
GARBLED = os.environ.get("GARBLED") == "1"


def stat(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = (int(fields[11]) + int(fields[12])) / ticks
    status = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.strip()
    return cpu, int(status["VmHWM"].split()[0]), int(status["VmRSS"].split()[0])


def body(garbled):
    # A whole envelope of 64 MiB whose sealed text decodes but does not open
    # (or, garbled, is not even base64 from its fifth character on).
    sealed = base64.b64encode(os.urandom((64 * MIB - 200) * 3 // 4)).decode()
    if garbled:
        sealed = sealed[:4] + "!" + sealed[5:]
    return json.dumps({"id": "forged", "kind": "photo", "nonceB64": "AAAAAAAAAAAAAAAA",
                       "ciphertextB64": sealed}).encode()


def main():
    work = tempfile.mkdtemp(prefix="wickerlane-flood-")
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
        payload = body(GARBLED)
        head = ("POST /handoff HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(payload)).encode()
        time.sleep(0.5)
        cpu0, _, rss0 = stat(program.pid)
        left = [BODIES]
        counts = {"accepted": 0, "busy": 0}
        lock = threading.Lock()

        def flood(source):
            while True:
                with lock:
                    if left[0] == 0:
                        return
                    left[0] -= 1
                while True:
                    s = socket.create_connection(("127.0.0.1", PORT), source_address=(source, 0))
                    s.sendall(head)
                    try:
                        s.settimeout(0.05)
                        early = s.recv(4096)  # a 503 comes before the body is read
                    except socket.timeout:
                        early = b""
                    s.settimeout(60)
                    if early.startswith(b"HTTP/1.1 503"):
                        s.close()
                        with lock:
                            counts["busy"] += 1
                        time.sleep(PAUSE_AFTER_BUSY)
                        continue
                    try:
                        s.sendall(payload)
                    except OSError:
                        pass  # answered (400) and closed before the whole body was taken
                    try:
                        reply = early + s.recv(4096)
                    except OSError:
                        reply = early
                    s.close()
                    with lock:
                        counts["accepted" if reply.startswith(b"HTTP/1.1 ") else "busy"] += 1
                    break

        threads = [threading.Thread(target=flood, args=(a,)) for a, n in CONNECTIONS for _ in range(n)]
        started = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        wall = time.monotonic() - started
        cpu1, hwm, _ = stat(program.pid)
        cpu = cpu1 - cpu0
        print("forged flood%s: %d bodies of 64 MiB from %d connections on %d addresses in %.1f s "
              "(%d told to come back)" % (" (not base64)" if GARBLED else "", BODIES, len(threads), len(CONNECTIONS),
                                          wall, counts["busy"]))
        print("  program CPU %.2f s (%.2f s a body), %.2f cores over the flood; peak memory %.0f MiB beyond idle"
              % (cpu, cpu / BODIES, cpu / wall, (hwm - rss0) / 1024))
    finally:
        if program:
            program.kill()
            program.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
