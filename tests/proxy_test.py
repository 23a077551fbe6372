"""dhtproxy against a test camera on 127.0.0.1: what every viewer receives,
judged by libjpeg-turbo's djpeg and Go's image/jpeg, and by Chromium for the
page. Run by CTest with pytest; the programs come in the environment
(DHTPROXY, MAKE_FRAME, DJPEG, CJPEG, GO, CHROMIUM). A missing one skips its
tests, and fails them when CI=true."""

import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time
import zlib

import pytest

CI = os.environ.get("CI") == "true"
BOUNDARY = b"--dhtproxy-frame"


def program(name):
    path = os.environ.get(name, "")
    if path and os.path.exists(path):
        return path
    if CI:
        pytest.fail(f"{name} is needed in CI and was not found")
    pytest.skip(f"no {name}")


def segments_before_scan(jpeg):
    """The markers of the segments in front of the first scan."""
    markers, at = [], 2
    while at + 4 <= len(jpeg) and jpeg[at] == 0xFF:
        marker = jpeg[at + 1]
        markers.append(marker)
        if marker == 0xDA:
            break
        at += 2 + struct.unpack(">H", jpeg[at + 2:at + 4])[0]
    return markers


def djpeg(jpeg):
    run = subprocess.run([program("DJPEG"), "-pnm"], input=jpeg, capture_output=True, check=True)
    assert run.stderr == b"", run.stderr
    return run.stdout


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    return tmp_path_factory.mktemp("proxy")


@pytest.fixture(scope="module")
def frames(work):
    """Table-less frames as cameras send them, each with its own picture."""
    made = []
    for size in ((160, 120), (176, 144), (320, 240), (352, 288), (640, 480)):
        path = work / f"frame-{size[0]}.jpg"
        subprocess.run([program("MAKE_FRAME"), str(path), *map(str, size)], check=True)
        made.append(path.read_bytes())
        assert 0xC4 not in segments_before_scan(made[-1])
    return made


@pytest.fixture(scope="module")
def pixels(frames):
    return [djpeg(f) for f in frames]


@pytest.fixture(scope="module")
def go_decoder(work):
    source = work / "go_decode.go"
    source.write_text(GO_DECODER)
    binary = work / "go_decode"
    env = dict(os.environ, GOCACHE=str(work / "gocache"), GOPATH=str(work / "gopath"), GO111MODULE="off")
    subprocess.run([program("GO"), "build", "-o", str(binary), str(source)], check=True, env=env)
    return binary


GO_DECODER = """// Decodes each file named with Go's image/jpeg: one line each.
package main

import (
\t"fmt"
\t"image/jpeg"
\t"os"
)

func main() {
\tfor _, p := range os.Args[1:] {
\t\tf, err := os.Open(p)
\t\tif err == nil {
\t\t\t_, err = jpeg.Decode(f)
\t\t\tf.Close()
\t\t}
\t\tif err != nil {
\t\t\tfmt.Println(err)
\t\t} else {
\t\t\tfmt.Println("ok")
\t\t}
\t}
}
"""


def go_verdicts(decoder, work, images):
    paths = []
    for i, image in enumerate(images):
        path = work / f"go-{i}.jpg"
        path.write_bytes(image)
        paths.append(str(path))
    return subprocess.run([decoder, *paths], capture_output=True, text=True, check=True).stdout.splitlines()


def numbered(frame, n):
    """The frame with a comment that carries its number, after the SOI."""
    text = b"frame %d" % n
    return frame[:2] + b"\xff\xfe" + struct.pack(">H", len(text) + 2) + text + frame[2:]


def number_of(jpeg):
    found = re.search(rb"frame (\d+)", jpeg[:64])
    return int(found.group(1)) if found else None


class Camera:
    """A camera on 127.0.0.1 that allows one client at a time: frames at a
    rate, framed as `shape` says, behind `auth` ("basic", "digest" or
    None). `stop` closes it; `start` opens it again on the same port."""

    def __init__(self, frames, shape="length", auth=None, rate=30, port=0):
        self.frames, self.shape, self.auth, self.rate = frames, shape, auth, rate
        self.sent = {}  # number: time its last byte was sent
        self.number = 0
        self.refused = 0
        self.busy = threading.Lock()
        self.listener = socket.create_server(("127.0.0.1", port))
        self.port = self.listener.getsockname()[1]
        self.running = True
        self.clients = []
        threading.Thread(target=self.accept, daemon=True).start()

    def url(self, credentials=""):
        return f"http://{credentials}127.0.0.1:{self.port}/video"

    def stop(self):
        self.running = False
        self.listener.close()
        for c in self.clients:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def start(self):
        self.listener = socket.create_server(("127.0.0.1", self.port))
        self.running = True
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        listener = self.listener
        while self.running:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(client,), daemon=True).start()

    def serve(self, client):
        with client:
            request = b""
            while b"\r\n\r\n" not in request:
                got = client.recv(4096)
                if not got:
                    return
                request += got
            if not self.authorized(request.decode("latin-1")):
                challenge = ('Basic realm="cam"' if self.auth == "basic" else
                             'Digest realm="cam", nonce="4f2a", qop="auth", algorithm=MD5')
                client.sendall(b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + challenge.encode() +
                               b"\r\nConnection: close\r\nContent-Length: 12\r\n\r\nunauthorized")
                return
            if not self.busy.acquire(blocking=False):
                # A small camera board serves one stream client at a time.
                self.refused += 1
                client.sendall(b"HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n")
                return
            self.clients.append(client)
            try:
                self.stream(client)
            except OSError:
                pass
            finally:
                self.clients.remove(client)
                self.busy.release()

    def authorized(self, request):
        if self.auth is None:
            return True
        header = re.search(r"(?im)^authorization: *(\w+) +(.*?)\r$", request)
        if not header:
            return False
        if self.auth == "basic":
            import base64
            return header.group(1) == "Basic" and base64.b64decode(header.group(2)) == b"cam:secret pass"
        fields = dict(re.findall(r'(\w+)="?([^",]*)"?', header.group(2)))
        md5 = lambda text: hashlib.md5(text.encode()).hexdigest()
        expected = md5(":".join([md5("cam:cam:secret pass"), "4f2a", fields.get("nc", ""),
                                 fields.get("cnonce", ""), "auth", md5("GET:" + fields.get("uri", ""))]))
        return header.group(1) == "Digest" and fields.get("response") == expected

    def stream(self, client):
        raw = self.shape == "raw"
        head = b"HTTP/1.0 200 OK\r\nContent-Type: "
        head += b"image/jpeg" if raw else b"multipart/x-mixed-replace; boundary=cam"
        client.sendall(head + b"\r\n\r\n" + (b"\r\n" if self.shape == "crlf" else b""))
        while self.running:
            self.number += 1
            frame = numbered(self.frames[self.number % len(self.frames)], self.number)
            if raw:
                part = frame
            else:
                length = b"" if self.shape == "no-length" else b"Content-Length: %d\r\n" % len(frame)
                part = b"--cam\r\nContent-Type: image/jpeg\r\n" + length + b"\r\n" + frame + b"\r\n"
            client.sendall(part)
            self.sent[self.number] = time.monotonic()
            time.sleep(1 / self.rate)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Proxy:
    def __init__(self, source, *options, stdin=None):
        self.port = free_port()
        self.process = subprocess.Popen(
            [program("DHTPROXY"), "--listen", f"127.0.0.1:{self.port}", *options, source],
            stdin=stdin, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port)).close()
                break
            except OSError:
                assert time.monotonic() < deadline and self.process.poll() is None, "the proxy did not start"
                time.sleep(0.02)

    def get(self, path, method="GET"):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(f"{method} {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            answer = b""
            while got := s.recv(65536):
                answer += got
        head, _, body = answer.partition(b"\r\n\r\n")
        return int(head.split()[1]), head.decode("latin-1"), body

    def status(self):
        return json.loads(self.get("/status")[2])

    def stop(self):
        """Stops it with SIGTERM; its log."""
        self.process.send_signal(signal.SIGTERM)
        started = time.monotonic()
        log = self.process.communicate(timeout=10)[1].decode()
        assert self.process.returncode == 0, log
        assert time.monotonic() - started < 1, "SIGTERM took more than a second"
        return log


class Viewer:
    """Reads /stream.mjpeg, part by part, from a thread of its own."""

    def __init__(self, port, buffer=None):
        sock = socket.socket()
        if buffer:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, buffer)
        sock.settimeout(15)
        sock.connect(("127.0.0.1", port))
        self.sock = sock
        connection = http.client.HTTPConnection("127.0.0.1", port)
        connection.sock = sock
        connection.request("GET", "/stream.mjpeg")
        self.response = connection.getresponse()
        self.head = str(self.response.headers)
        self.data = b""
        self.frames = []  # (time, bytes)

    def fill(self):
        try:
            got = self.response.read1(65536)
        except http.client.IncompleteRead:  # the proxy closed mid-stream
            got = b""
        if not got:
            raise EOFError
        self.data += got

    def until(self, mark):
        while mark not in self.data:
            self.fill()
        before, _, self.data = self.data.partition(mark)
        return before

    def take(self, count):
        for _ in range(count):
            self.until(b"\r\n" + BOUNDARY + b"\r\n")
            headers = self.until(b"\r\n\r\n").decode("latin-1")
            assert "Content-Type: image/jpeg" in headers
            length = int(re.search(r"Content-Length: (\d+)", headers).group(1))
            while len(self.data) < length + 2:
                self.fill()
            self.frames.append((time.monotonic(), self.data[:length]))
            self.data = self.data[length:]
        return self

    def in_background(self, count):
        thread = threading.Thread(target=self.take, args=(count,), daemon=True)
        thread.start()
        return thread


def check_repaired(images, frames, pixels):
    for image in images:
        assert 0xC4 in segments_before_scan(image), "a frame without tables left the proxy"
        assert djpeg(image) in pixels


SHAPES = [  # (framing, authentication, how the credentials are given)
    ("length", None, None),
    ("no-length", None, None),
    ("crlf", None, None),
    ("raw", None, None),
    ("length", "basic", "url"),
    ("length", "digest", "file"),
]


@pytest.mark.parametrize("shape,auth,given", SHAPES)
def test_every_viewer_gets_repaired_frames(work, frames, pixels, go_decoder, shape, auth, given):
    camera = Camera(frames, shape, auth)
    options, url = [], camera.url()
    if given == "url":
        url = camera.url("cam:secret%20pass@")
    elif given == "file":
        (work / "credentials").write_text("cam:secret pass\n")
        options = ["--credentials", str(work / "credentials")]
    proxy = Proxy(url, *options)
    viewers = [Viewer(proxy.port) for _ in range(3)]
    for t in [v.in_background(8) for v in viewers]:
        t.join(20)
    log = proxy.stop()
    camera.stop()
    for v in viewers:
        assert len(v.frames) == 8
        images = [image for _, image in v.frames]
        check_repaired(images, frames, pixels)
        assert go_verdicts(go_decoder, work, images) == ["ok"] * 8
    assert go_verdicts(go_decoder, work, frames)[0] == "invalid JPEG format: uninitialized Huffman table"
    # One connection to the camera, whatever the viewers; no secret in the log.
    assert camera.refused == 0
    assert "secret" not in log and "source connected: http://127.0.0.1" in log
    assert log.count("viewer came: 127.0.0.1:") == 3


def test_twenty_viewers_on_a_camera_that_allows_one(frames, pixels):
    camera = Camera(frames)
    proxy = Proxy(camera.url())
    viewers = [Viewer(proxy.port) for _ in range(20)]
    for t in [v.in_background(5) for v in viewers]:
        t.join(20)
    assert [len(v.frames) for v in viewers] == [5] * 20
    check_repaired([image for v in viewers for _, image in v.frames], frames, pixels)
    assert proxy.status()["viewers"] == 20
    proxy.stop()
    camera.stop()
    assert camera.refused == 0


def test_pages_methods_and_limits(frames, pixels):
    proxy = Proxy("-", "--max-viewers", "2", stdin=subprocess.PIPE)
    feed = proxy.process
    code, head, body = proxy.get("/snapshot.jpg")
    assert (code, body) == (503, b"no frame yet\n")
    # A viewer that leaves while no frame comes frees its place.
    Viewer(proxy.port).sock.close()
    deadline = time.monotonic() + 3
    while proxy.status()["viewers"] != 0:
        assert time.monotonic() < deadline, "a viewer that left still counts"
        time.sleep(0.05)
    assert proxy.status()["source"] == "connected" and proxy.status()["frames_in"] == 0
    feed.stdin.write(b"".join(frames))
    feed.stdin.flush()
    deadline = time.monotonic() + 10
    while proxy.status()["frames_in"] < len(frames):
        assert time.monotonic() < deadline
        time.sleep(0.02)
    code, head, body = proxy.get("/snapshot.jpg")
    assert code == 200 and "Content-Type: image/jpeg" in head and djpeg(body) == pixels[-1]
    code, head, body = proxy.get("/")
    assert code == 200 and "text/html" in head and b'<img src="stream.mjpeg"' in body
    status = proxy.status()
    assert {k: status[k] for k in ("frames_in", "repaired", "left_alone", "unfit", "viewers")} == \
        {"frames_in": 5, "repaired": 5, "left_alone": 0, "unfit": 0, "viewers": 0}
    for method, path, expected in [("POST", "/", 405), ("PUT", "/stream.mjpeg", 405), ("DELETE", "/status", 405),
                                   ("GET", "/other", 404), ("GET", "http://example.com/status", 404),
                                   ("HEAD", "/snapshot.jpg", 200), ("HEAD", "/", 200)]:
        code, head, body = proxy.get(path, method)
        assert code == expected, (method, path)
        assert method != "HEAD" or body == b""
    code, head, body = proxy.get("/stream.mjpeg", "HEAD")
    assert code == 200 and "multipart/x-mixed-replace;boundary=dhtproxy-frame" in head and body == b""
    held = [Viewer(proxy.port), Viewer(proxy.port)]
    code, head, body = proxy.get("/stream.mjpeg")
    assert (code, body) == (503, b"too many viewers\n")
    assert held[0].take(1).frames  # the newest frame at once
    # The end of standard input ends the proxy.
    feed.stdin.close()
    proxy.process.wait(5)
    assert proxy.process.returncode == 0


@pytest.mark.parametrize("arguments,says", [
    (["--listen", "example.org:80", "-"], "--listen needs a numeric ADDRESS:PORT"),
    (["--listen", "127.0.0.1:0", "-"], "--listen needs a numeric ADDRESS:PORT"),
    (["--max-viewers", "0", "-"], "--max-viewers needs a number from 1 to 10000: 0"),
    (["--timeout", "x", "-"], "--timeout needs seconds from 1 to 3600: x"),
    (["ftp://cam:secret@127.0.0.1/"], "the source is a camera's http:// or https:// URL, or -"),
    (["-", "-"], "one source only"),
    ([], "no source"),
    (["--credentials", "/nonexistent/secret", "-"], "/nonexistent/secret: No such file or directory"),
    (["--credentials", "EMPTY", "-"], "EMPTY: its first line is not user:password"),
])
def test_refuses_at_start(work, arguments, says):
    (work / "EMPTY").write_text("")
    run = subprocess.run([program("DHTPROXY"), *arguments], cwd=work, capture_output=True, text=True, timeout=10)
    assert run.returncode == 1 and says in run.stderr and "secret" not in run.stderr.replace("/nonexistent/secret", "")


@pytest.mark.parametrize("trouble,answer", [("busy", 503), ("wrong password", 401)])
def test_a_camera_that_refuses_is_named(frames, trouble, answer):
    camera = Camera(frames, auth="basic")
    held = None
    if trouble == "busy":
        held = socket.create_connection(("127.0.0.1", camera.port))
        held.sendall(b"GET / HTTP/1.0\r\nAuthorization: Basic Y2FtOnNlY3JldCBwYXNz\r\n\r\n")
        held.recv(100)
    proxy = Proxy(camera.url("cam:secret%20pass@" if trouble == "busy" else "cam:wrong@"))
    time.sleep(0.5)
    assert proxy.status()["source"] == "waiting"
    log = proxy.stop()
    camera.stop()
    assert f"source lost: http://127.0.0.1:{camera.port}/video: the camera answered HTTP {answer}" in log


def test_stops_at_once_while_the_camera_is_silent(frames):
    camera = Camera(frames, rate=0.1)
    proxy = Proxy(camera.url())
    Viewer(proxy.port).take(1)
    time.sleep(0.5)
    proxy.stop()
    camera.stop()


def test_slow_viewer_holds_no_one_back(frames, pixels):
    # Larger frames, so that the slow viewer's buffers fill within seconds.
    camera = Camera([frames[4]])
    proxy = Proxy(camera.url())
    slow = Viewer(proxy.port, buffer=16384)
    # Room for a second of frames, so that a test machine under load never
    # makes this reader the slow one.
    fast = Viewer(proxy.port, buffer=4 << 20)
    fast.take(1)
    first = number_of(fast.frames[0][1])
    fast.take(150)  # 5 s at 30 frames a second
    got = [number_of(image) for _, image in fast.frames]
    assert got == list(range(first, first + 151)), "the fast viewer missed frames"
    # The camera notes a frame once its send returns, which may be after
    # the proxy has passed it on.
    late = [t - camera.sent.get(number_of(image), t) for t, image in fast.frames[1:]]
    assert max(late) < 0.25, f"frames reached the fast viewer {max(late):.3f} s late"
    slow.take(20)
    numbers = [number_of(image) for _, image in slow.frames]
    assert numbers == sorted(numbers) and numbers[-1] - numbers[0] > 20, "the slow viewer skipped nothing"
    check_repaired([image for _, image in slow.frames], frames, pixels)
    proxy.stop()
    camera.stop()


def test_camera_restart(frames, pixels):
    camera = Camera(frames)
    proxy = Proxy(camera.url(), "--timeout", "2")
    viewer = Viewer(proxy.port).take(5)
    camera.stop()
    time.sleep(0.5)
    assert proxy.status()["source"] in ("waiting", "connecting")
    time.sleep(1.5)
    camera.start()
    viewer.take(5)  # the same connection
    numbers = [number_of(image) for _, image in viewer.frames]
    assert numbers == sorted(numbers) and numbers[-1] > numbers[4]
    check_repaired([image for _, image in viewer.frames], frames, pixels)
    log = proxy.stop()
    camera.stop()
    assert "source lost: http://127.0.0.1" in log and "reconnecting in 1 s" in log
    assert log.count("source connected") == 2


def test_frames_with_tables_or_unfit_pass_as_they_came(work, frames):
    # An optimised encode has tables of its own; without them it is unfit.
    pnm = djpeg(frames[2])
    optimized = subprocess.run([program("CJPEG"), "-optimize"], input=pnm, capture_output=True, check=True).stdout
    at, stripped = 2, optimized[:2]
    while optimized[at + 1] != 0xDA:
        length = struct.unpack(">H", optimized[at + 2:at + 4])[0]
        if optimized[at + 1] != 0xC4:
            stripped += optimized[at:at + 2 + length]
        at += 2 + length
    stripped += optimized[at:]
    proxy = Proxy("-", stdin=subprocess.PIPE)
    feed = proxy.process
    viewer = Viewer(proxy.port)
    for image in (frames[0], stripped, optimized):
        feed.stdin.write(image)
        feed.stdin.flush()
        viewer.take(1)
    assert [image for _, image in viewer.frames[1:]] == [stripped, optimized]
    status = proxy.status()
    assert (status["repaired"], status["unfit"], status["last_unfit_frame"], status["left_alone"]) == (1, 1, 2, 1)
    # A frame cut short by the end of the input is never served.
    feed.stdin.write(frames[1][:len(frames[1]) // 2])
    feed.stdin.close()
    with pytest.raises(EOFError):
        viewer.take(1)
    assert proxy.process.wait(5) == 0


def png_pixels(png):
    """The RGB(A) pixels of an 8-bit, non-interlaced PNG, as Chromium writes."""
    at, idat = 8, b""
    while at < len(png):
        length, kind = struct.unpack(">I4s", png[at:at + 8])
        body = png[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour in (2, 6)
            step = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw, rows, previous = zlib.decompress(idat), [], bytearray(width * step)
    for y in range(height):
        kind, line = raw[y * (width * step + 1)], bytearray(raw[y * (width * step + 1) + 1:(y + 1) * (width * step + 1)])
        for x in range(len(line)):
            a = line[x - step] if x >= step else 0
            b, c = previous[x], previous[x - step] if x >= step else 0
            p = a + b - c
            predictor = a if abs(p - a) <= abs(p - b) and abs(p - a) <= abs(p - c) else b if abs(p - b) <= abs(p - c) else c
            line[x] = (line[x] + [0, a, b, (a + b) // 2, predictor][kind]) & 0xFF
        rows.append(line)
        previous = line
    return width, height, step, rows


def test_browser_paints_the_stream(work, frames, pixels):
    camera = Camera([frames[2]])
    proxy = Proxy(camera.url())
    Viewer(proxy.port).take(1)
    shot = work / "shot.png"
    subprocess.run([program("CHROMIUM"), "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                    "--no-first-run", "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", f"--user-data-dir={work / 'chromium'}", "--window-size=320,240",
                    "--force-device-scale-factor=1",
                    "--hide-scrollbars", "--timeout=3000", f"--screenshot={shot}", f"http://127.0.0.1:{proxy.port}/"],
                   capture_output=True, timeout=60)
    proxy.stop()
    camera.stop()
    width, height, step, rows = png_pixels(shot.read_bytes())
    # The page is the picture, pixel for pixel as djpeg decodes the frame.
    assert (width, height) == (320, 240)
    decoded = pixels[2][pixels[2].index(b"255\n") + 4:]
    off = sum(abs(rows[y][x * step + c] - decoded[(y * width + x) * 3 + c])
              for y in range(height) for x in range(width) for c in range(3))
    assert off / (width * height * 3) < 2, f"the screenshot differs from the frame by {off / (width * height * 3):.1f} a sample"
