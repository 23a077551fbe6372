#!/usr/bin/env python3
"""dhtproxy's latency, cost and throughput against a camera on 127.0.0.1.

  proxy_speed.py DHTPROXY LIBRARY_SPEED HD.jpg FULLHD.jpg

The camera runs in a process of its own and notes when the last byte of
each frame left it; the viewer notes when the last byte of the frame
reached it, on the same monotonic clock. The viewers of the cost row are
curl processes, which read as fast as the proxy sends."""

import json
import os
import re
import socket
import statistics
import subprocess
import sys
import time
import urllib.request

SELF = os.path.abspath(__file__)


def camera(port, path, rate, count):
    """Serves one client frames of path, numbered in a comment, at rate a
    second (0: as fast as it can) and prints when each one left."""
    frame = open(path, "rb").read()
    listener = socket.create_server(("127.0.0.1", port))
    print("ready", flush=True)
    client, _ = listener.accept()
    client.recv(4096)
    client.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=cam\r\n\r\n")
    sent = []
    start = time.monotonic()
    for n in range(count):
        text = b"frame %d" % n
        numbered = frame[:2] + b"\xff\xfe" + (len(text) + 2).to_bytes(2, "big") + text + frame[2:]
        try:
            client.sendall(b"--cam\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n" % len(numbered)
                           + numbered + b"\r\n")
        except OSError:
            break
        sent.append(time.monotonic())
        if rate:
            time.sleep(max(0.0, start + (n + 1) / rate - time.monotonic()))
    print(" ".join("%.6f" % t for t in sent), flush=True)
    client.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Setup:
    def __init__(self, proxy, frame, rate, count):
        self.camera_port = free_port()
        self.camera = subprocess.Popen([sys.executable, SELF, "camera", str(self.camera_port), frame, str(rate),
                                        str(count)], stdout=subprocess.PIPE, text=True)
        assert self.camera.stdout.readline().strip() == "ready"
        self.proxy = None
        if proxy is None:  # the camera read directly
            self.port = self.camera_port
            return
        self.port = free_port()
        self.proxy = subprocess.Popen([proxy, "-q", "--listen", f"127.0.0.1:{self.port}",
                                       f"http://127.0.0.1:{self.camera_port}/"], stderr=subprocess.DEVNULL)
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port)).close()
                return
            except OSError:
                time.sleep(0.01)

    def sent(self):
        return [float(t) for t in self.camera.stdout.readline().split()]

    def cpu_seconds(self):
        fields = open(f"/proc/{self.proxy.pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def close(self):
        if self.proxy:
            self.proxy.terminate()
            self.proxy.wait()
        self.camera.kill()
        self.camera.wait()


def read_frames(port, count):
    """Reads up to count frames of the proxy's stream, until none comes for
    a second: (arrival, number) each."""
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(1)
    s.sendall(b"GET /stream.mjpeg HTTP/1.1\r\nHost: x\r\n\r\n")
    data, got = b"", []
    while len(got) < count:
        try:
            chunk = s.recv(1 << 20)
        except socket.timeout:
            break
        if not chunk:
            break
        data += chunk
        while True:
            m = re.search(rb"Content-Length: (\d+)\r\n\r\n", data)
            if not m or len(data) < m.end() + int(m.group(1)):
                break
            end = m.end() + int(m.group(1))
            number = int(re.search(rb"frame (\d+)", data[m.end():m.end() + 64]).group(1))
            got.append((time.monotonic(), number))
            data = data[end:]
    s.close()
    return got


def latency(proxy, frame, check_us):
    count = 300
    setup = Setup(proxy, frame, 30, count + 30)
    got = read_frames(setup.port, count)
    setup.camera.wait()
    sent = setup.sent()
    setup.close()
    late = sorted((arrived - sent[n]) * 1e3 for arrived, n in got[10:] if n < len(sent))
    median, p99 = statistics.median(late), late[int(len(late) * 0.99) - 1]
    print(f"  {'through the proxy' if proxy else 'the camera directly'}: {len(late)} frames: median {median:.3f} ms, 99th percentile {p99:.3f} ms "
          + (f"(target: at most the fit check, {check_us / 1e3:.3f} ms, + 1 ms)" if proxy else ""))


def cost(proxy, frame, viewers):
    seconds = 10
    setup = Setup(proxy, frame, 30, 30 * (seconds + 4))
    curls = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", "--max-time",
                               str(seconds + 2), f"http://127.0.0.1:{setup.port}/stream.mjpeg"],
                              stdout=subprocess.PIPE, text=True) for _ in range(viewers)]
    time.sleep(1)
    before, start = setup.cpu_seconds(), time.monotonic()
    time.sleep(seconds)
    used = (setup.cpu_seconds() - before) / (time.monotonic() - start)
    received = [int(c.communicate()[0] or 0) for c in curls]
    setup.close()
    size = os.path.getsize(frame) + 420
    per_viewer = statistics.median(received) / size / (seconds + 2)
    print(f"  {viewers:2d} viewer{'s' if viewers > 1 else ' '}: {100 * used:.2f} % of one core "
          f"(each viewer about {per_viewer:.0f} frames a second){' (target: < 5 %)' if viewers == 20 else ''}")


def floor(frame, viewers):
    """The least any server can cost here: the same parts written whole, one
    call each, to as many curl viewers over loopback, at 30 a second."""
    data = open(frame, "rb").read()
    part = b"Content-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n" % len(data) + data + b"\r\n--x\r\n"
    listener = socket.create_server(("127.0.0.1", 0))
    curls = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "--max-time", "12",
                               f"http://127.0.0.1:{listener.getsockname()[1]}/"]) for _ in range(viewers)]
    clients = []
    for _ in range(viewers):
        client, _ = listener.accept()
        client.recv(4096)
        client.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=x\r\n\r\n--x\r\n")
        clients.append(client)
    seconds = 10
    before, start = os.times(), time.monotonic()
    for n in range(30 * seconds):
        for client in clients:
            client.sendall(part)
        time.sleep(max(0.0, start + (n + 1) / 30 - time.monotonic()))
    after = os.times()
    used = (after.user + after.system - before.user - before.system) / (time.monotonic() - start)
    for c in curls:
        c.wait()
    print(f"  {viewers:2d} viewers, the floor: {100 * used:.2f} % of one core for a sender that only "
          "writes the same bytes, a call a part")


def throughput(proxy, frame):
    count = 3000
    setup = Setup(proxy, frame, 0, count)
    viewer = subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", "--max-time", "60",
                               f"http://127.0.0.1:{setup.port}/stream.mjpeg"], stdout=subprocess.PIPE, text=True)
    time.sleep(0.5)
    sent = setup.sent()  # the camera waits while the proxy does not read
    took = sent[-1] - sent[0]
    status = json.loads(urllib.request.urlopen(f"http://127.0.0.1:{setup.port}/status").read())
    setup.close()
    received = int(viewer.communicate()[0] or 0) / (os.path.getsize(frame) + 120)
    print(f"  1 viewer, 1280x720: the proxy took in {status['frames_in'] / took:.0f} frames a second "
          f"({status['frames_in']} of {count}, {status['repaired']} repaired); {received / took:.0f} a second "
          "reached the viewer, which skips those it is too slow for")


def main():
    if sys.argv[1] == "camera":
        camera(int(sys.argv[2]), sys.argv[3], float(sys.argv[4]), int(sys.argv[5]))
        return
    proxy, library_speed, hd, fullhd = sys.argv[1:5]
    check = subprocess.run([library_speed, "500", hd], capture_output=True, text=True, check=True).stdout
    check_us = float(re.search(r"check alone *([0-9.]+) us", check).group(1))
    print(f"  added latency, 1280x720 at 30 frames a second, camera to viewer:")
    latency(None, hd, check_us)
    latency(proxy, hd, check_us)
    print("  cost, 1920x1080 at 30 frames a second:")
    for viewers in (1, 20):
        cost(proxy, fullhd, viewers)
    floor(fullhd, 20)
    print("  throughput, the camera sending as fast as it can:")
    throughput(proxy, hd)


if __name__ == "__main__":
    main()
