#!/usr/bin/python3
"""The Windows program under wine (inside tests/wine/run-in-wine):

1. A hand-off to the clipboard through the Win32 road (no PowerShell on the
   search path), from the request to its reply, against a bare program that
   only sets the clipboard (started, its text on standard input, ended), in
   the same run. Target: at most 1.5 times the reference.
2. The CPU time of the windowless program with its tray on wine's desktop,
   idle for 10 s. Target: zero.

Usage: windows_bench.py WINDOWS_BUILD_DIR
"""
import base64
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))
from seal_envelopes import seal  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
WINE = "/usr/lib/wine/wine64"
ROUNDS = 20
IDLE_SECONDS = 10


def windows(path):
    return "Z:" + path.replace("/", "\\")


def wine_env(extra=None):
    env = {"WINEPREFIX": os.environ["WINEPREFIX"], "WINEDEBUG": "-all", "LC_ALL": "C.UTF-8",
           "HOME": os.environ.get("HOME", "/root"), "PATH": "/usr/bin:/bin"}
    env.update(extra or {})
    return env


def launch(work, exe, env=None):
    for folder in ("appdata", "local", "profile"):
        os.makedirs(os.path.join(work, folder), exist_ok=True)
    args = [WINE, windows(os.path.join(BUILD, "launch_with.exe")),
            "--set=APPDATA=" + windows(os.path.join(work, "appdata")),
            "--set=LOCALAPPDATA=" + windows(os.path.join(work, "local")),
            "--set=USERPROFILE=" + windows(os.path.join(work, "profile")),
            "--set=PATH=C:\\windows\\system32;C:\\windows", "--", windows(os.path.join(BUILD, exe))]
    return subprocess.Popen(args, env=wine_env(env), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def record_key(work):
    path = os.path.join(work, "appdata", "Wickerlane", "pairing.json")
    for _ in range(600):
        try:
            with open(path) as f:
                return base64.b64decode(json.load(f)["pairingKeyB64"])
        except (OSError, ValueError, KeyError):
            time.sleep(0.05)
    raise SystemExit("windows_bench: the program made no record")


def handoff_road():
    work = tempfile.mkdtemp(prefix="wickerlane-winbench-")
    program = launch(work, "wickerlane.exe")
    try:
        key = record_key(work)
        lines = [json.dumps({"id": "bench-%d" % i, "kind": "text",
                             "plaintext_b64": base64.b64encode(("item %d \u00fc\u00df \u65e5" % i).encode()).decode()})
                 for i in range(ROUNDS + 1)]
        envelopes = seal(key, lines).splitlines()
        times = []
        for i, envelope in enumerate(envelopes):
            for _ in range(200):
                try:
                    connection = http.client.HTTPConnection("127.0.0.1", 47892, timeout=30)
                    started = time.perf_counter()
                    connection.request("POST", "/handoff", body=envelope)
                    reply = connection.getresponse().read()
                    break
                except OSError:
                    time.sleep(0.05)
            if reply != b'{"ok":true}':
                raise SystemExit("windows_bench: hand-off answered %r" % reply)
            if i > 0:  # the first warms the program up
                times.append(time.perf_counter() - started)
        return sorted(times)[len(times) // 2]
    finally:
        program.kill()
        program.wait()
        subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=wine_env())
        subprocess.run(["/usr/lib/wine/wineserver", "-w"], env=wine_env())
        shutil.rmtree(work, ignore_errors=True)


def reference():
    times = []
    for i in range(ROUNDS + 1):
        started = time.perf_counter()
        subprocess.run([WINE, windows(os.path.join(BUILD, "set_clipboard.exe"))], input=("item %d" % i).encode(),
                       env=wine_env(), check=True)
        if i > 0:
            times.append(time.perf_counter() - started)
    return sorted(times)[len(times) // 2]


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def find_process(name):
    for _ in range(600):
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        if name in f.read().split(b"\0")[0].replace(b"\\", b"/").split(b"/")[-1]:
                            return int(pid)
                except OSError:
                    pass
        time.sleep(0.05)
    raise SystemExit("windows_bench: %s did not start" % name.decode())


def idle_tray():
    work = tempfile.mkdtemp(prefix="wickerlane-winidle-")
    xvfb = subprocess.Popen(["/usr/bin/Xvfb", ":91", "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    display = {"DISPLAY": ":91"}
    explorer = "HKCU\\Software\\Wine\\Explorer"
    program = None
    try:
        time.sleep(1)
        subprocess.run([WINE, "reg", "add", explorer, "/v", "Desktop", "/d", "wl", "/f"], env=wine_env(display),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([WINE, "reg", "add", explorer + "\\Desktops", "/v", "wl", "/d", "1024x768", "/f"],
                       env=wine_env(display), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        program = launch(work, "wickerlanew.exe", display)
        pid = find_process(b"wickerlanew.exe")
        record_key(work)
        time.sleep(3)  # start-up done: the banner written, the relay idle
        before = cpu_ticks(pid)
        time.sleep(IDLE_SECONDS)
        return cpu_ticks(pid) - before, os.sysconf("SC_CLK_TCK")
    finally:
        if program:
            program.kill()
            program.wait()
        subprocess.run([WINE, "reg", "delete", explorer, "/v", "Desktop", "/f"], env=wine_env(display),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=wine_env())
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    ref = reference()
    road = handoff_road()
    print("windows: hand-off through the Win32 clipboard %.1f ms, a bare program setting the clipboard %.1f ms: "
          "%.2fx (target <= 1.5x)" % (road * 1000, ref * 1000, road / ref))
    ticks, per_second = idle_tray()
    print("windows: the windowless program with its tray, idle for %d s: %d CPU ticks (%.3f s; target 0)"
          % (IDLE_SECONDS, ticks, ticks / per_second))


if __name__ == "__main__":
    main()
