#!/usr/bin/python3
"""Local server figures, against references measured in the same run.

- /handoff throughput (keep-alive, a small envelope that fails to open) from
  wrk, as a ratio against the same wrk fetching an 11-byte static file from
  nginx on loopback, in five interleaved rounds;
- peak resident memory for one 16 MiB /handoff photo, beyond the idle
  process, as a multiple of the body size;
- peak resident memory for a 60 MiB body of [0,0,...], beyond the idle
  process, as a multiple of the body size;
- peak resident memory while 128 bodies of 60 MiB arrive at once (from eight
  addresses), beyond the idle process, against the body budget;
- CPU time used over 10 idle seconds.

Run it in a network namespace of its own (make bench does).

Usage: local_server_bench.py BUILD_DIR
"""
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

BINARY = os.path.join(sys.argv[1], "wickerlane")
PORT = 47892
NGINX_PORT = 47899
WRK = ["wrk", "-t2", "-c16", "-d5s"]


def requests_per_second(output):
    for line in output.splitlines():
        if line.startswith("Requests/sec:"):
            return float(line.split()[1])
    raise RuntimeError("wrk printed no rate:\n" + output)


def wait_for_port(port):
    for _ in range(200):
        try:
            urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=1)
            return
        except urllib.error.HTTPError:
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("port %d never answered" % port)


def proc_status(pid, field):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(field)


def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def post_padded(total, open_text, unit, close_text, source="127.0.0.1"):
    """Posts a body of exactly `total` bytes; returns the status."""
    units = (total - len(open_text) - len(close_text)) // len(unit)
    close_text = b" " * (total - len(open_text) - len(close_text) - units * len(unit)) + close_text
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", PORT))
    s.sendall(b"POST /handoff HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % total)
    s.settimeout(1.0)
    try:
        reply = s.recv(100)  # refused before the body?
    except socket.timeout:
        reply = b""
    if not reply:
        s.settimeout(60)
        block = unit * (1 << 16)
        s.sendall(open_text)
        left = units
        try:
            while left > 0:
                n = min(left, 1 << 16)
                s.sendall(block if n == 1 << 16 else unit * n)
                left -= n
            s.sendall(close_text)
            reply = s.recv(100)
        except OSError:
            reply = b""
    s.close()
    return int(reply.split()[1]) if reply.startswith(b"HTTP/1.1 ") else 0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    work = tempfile.mkdtemp(prefix="wickerlane-bench-")
    processes = []
    try:
        # nginx serving an 11-byte file.
        root = os.path.join(work, "www")
        os.makedirs(root)
        with open(os.path.join(root, "ok.txt"), "w") as f:
            f.write('{"ok":true}')
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""daemon off; worker_processes 1; pid %s/nginx.pid; error_log /dev/null;
events { worker_connections 1024; }
http { access_log off; client_body_temp_path %s; proxy_temp_path %s; fastcgi_temp_path %s;
       uwsgi_temp_path %s; scgi_temp_path %s;
       server { listen 127.0.0.1:%d; root %s; } }
""" % (work, work, work, work, work, work, NGINX_PORT, root))
        nginx = subprocess.Popen(["nginx", "-c", conf, "-p", work], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        processes.append(nginx)

        home = os.path.join(work, "home")
        os.makedirs(home)
        env = {"HOME": home, "PATH": "/nonexistent"}
        program = subprocess.Popen([BINARY], env=env, stdout=subprocess.DEVNULL)
        processes.append(program)
        wait_for_port(NGINX_PORT)
        wait_for_port(PORT)

        # Idle cost first, while nothing has touched the program.
        before = cpu_seconds(program.pid)
        time.sleep(10)
        idle_cpu = cpu_seconds(program.pid) - before

        script = os.path.join(work, "post.lua")
        envelope = json.dumps({"id": "bench", "kind": "text", "nonceB64": "AAAAAAAAAAAAAAAA",
                               "ciphertextB64": base64.b64encode(b"x" * 40).decode()})
        with open(script, "w") as f:
            f.write('wrk.method = "POST"\nwrk.body = %s\nwrk.headers["Content-Type"] = "application/json"\n'
                    % json.dumps(envelope))
        ratios = []
        for _ in range(5):
            nginx_rate = requests_per_second(subprocess.run(
                WRK + ["http://127.0.0.1:%d/ok.txt" % NGINX_PORT], capture_output=True, text=True).stdout)
            handoff_rate = requests_per_second(subprocess.run(
                WRK + ["-s", script, "http://127.0.0.1:%d/handoff" % PORT], capture_output=True, text=True).stdout)
            ratios.append((handoff_rate, nginx_rate, handoff_rate / nginx_rate))

        # One 16 MiB photo body.
        with open(os.path.join(home, ".config/Wickerlane/pairing.json")) as f:
            key = base64.b64decode(json.load(f)["pairingKeyB64"])
        photo = b"\xff\xd8\xff" + os.urandom(12 * 1024 * 1024 - 3)
        nonce = os.urandom(12)
        body = json.dumps({"id": "big-photo", "kind": "photo", "mimeType": "image/jpeg",
                           "nonceB64": base64.b64encode(nonce).decode(),
                           "ciphertextB64": base64.b64encode(AESGCM(key).encrypt(nonce, photo, None)).decode()
                           }).encode()
        body_size = len(body)
        idle_rss = proc_status(program.pid, "VmRSS")
        reset_peak(program.pid)
        request = urllib.request.Request("http://127.0.0.1:%d/handoff" % PORT, data=body, method="POST")
        reply = urllib.request.urlopen(request, timeout=60).read()
        assert reply == b'{"ok":true}', reply
        peak = proc_status(program.pid, "VmHWM")
        saved = os.path.join(home, "Downloads/Wickerlane/big-photo.jpg")
        assert open(saved, "rb").read() == photo
        del body

        # A 60 MiB body that builds nothing.
        zeros = 60 << 20
        idle_zeros = proc_status(program.pid, "VmRSS")
        reset_peak(program.pid)
        assert post_padded(zeros, b"[", b"0,", b"0]") == 400
        zeros_peak = proc_status(program.pid, "VmHWM") - idle_zeros

        # 128 bodies of 60 MiB at once, from eight addresses.
        idle_many = proc_status(program.pid, "VmRSS")
        reset_peak(program.pid)
        statuses = []
        def one(i):
            statuses.append(post_padded(zeros, b'{"kind":"photo","nonceB64":"AAAAAAAAAAAAAAAA","ciphertextB64":"',
                                        b"AAAA", b'"}', "127.0.0.%d" % (2 + i % 8)))
        threads = [threading.Thread(target=one, args=(i,)) for i in range(128)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        many_peak = proc_status(program.pid, "VmHWM") - idle_many

        print("local server (wrk -t2 -c16, keep-alive), five interleaved rounds:")
        for handoff_rate, nginx_rate, ratio in ratios:
            print("  /handoff %.0f req/s, nginx 11-byte file %.0f req/s: ratio %.2f" % (handoff_rate, nginx_rate, ratio))
        only = sorted(r[2] for r in ratios)
        print("  ratio min %.2f, median %.2f, max %.2f (target >= 0.8)" % (only[0], only[2], only[4]))
        print("peak memory for one %.1f MiB /handoff photo: %.2f x the body beyond the idle process"
              " (%.1f MiB; target <= 1.25)" % (body_size / 2**20, (peak - idle_rss) / body_size,
                                                (peak - idle_rss) / 2**20))
        print("peak memory for a 60 MiB [0,0,...] body: %.3f x the body beyond the idle process"
              " (%.1f MiB; target <= 0.1)" % (zeros_peak / zeros, zeros_peak / 2**20))
        print("128 bodies of 60 MiB at once: %d answered 200, %d answered 503; peak %.0f MiB beyond the idle"
              " process (target <= the 256 MiB budget + 64 MiB)"
              % (statuses.count(200), statuses.count(503), many_peak / 2**20))
        print("CPU over 10 idle seconds: %.3f s" % idle_cpu)
    finally:
        for p in processes:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
