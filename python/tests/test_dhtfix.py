"""The module on the sample frame and on what it must leave alone. Run by
CTest with DHTFIX_SAMPLE and DHTFIX_EXAMPLES set."""

import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

import dhtfix

SAMPLE = open(os.environ["DHTFIX_SAMPLE"], "rb").read()
REPAIRED = SAMPLE[:0x14] + dhtfix.STANDARD_SEGMENT + SAMPLE[0x14:]  # its DQT at 0x14


@pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview], ids=["bytes", "bytearray", "memoryview"])
def test_repairs_any_buffer(wrap):
    assert dhtfix.repair(wrap(SAMPLE)) == REPAIRED
    report = dhtfix.inspect(wrap(SAMPLE))
    assert report == dhtfix.Report("lacks_tables", 0x14, 1, (dhtfix.Image(0x14, "fits"),), 1, len(REPAIRED))


def test_a_repaired_frame_and_a_stream():
    assert dhtfix.repair(REPAIRED) is REPAIRED
    assert dhtfix.inspect(REPAIRED).verdict == "has_tables"
    stream = SAMPLE * 3
    assert dhtfix.repair(stream) == REPAIRED * 3
    report = dhtfix.inspect(stream)
    assert (report.images, report.fitting) == (3, 3)
    assert [i.offset for i in report.lacking] == [0x14 + n * len(SAMPLE) for n in range(3)]


@pytest.mark.parametrize("frame, verdict", [
    (b"", "too_short"),
    (b"\x89PNG\r\n\x1a\n" + bytes(100), "not_jpeg"),
    (SAMPLE[:2] + b"\x00" + SAMPLE[3:], "damaged"),
], ids=["empty", "not_a_jpeg", "damaged"])
def test_leaves_bad_input_as_it_is(frame, verdict):
    assert dhtfix.repair(frame) == frame
    assert dhtfix.inspect(bytearray(frame)).verdict == verdict
    with pytest.raises(TypeError):
        dhtfix.repair("not bytes")


@pytest.mark.parametrize("frame", [
    list(SAMPLE), __import__("array").array("i", SAMPLE[:len(SAMPLE) // 4 * 4]), "text", 12,
], ids=["list", "array_of_ints", "str", "int"])
def test_refuses_what_is_not_bytes(frame):
    with pytest.raises(TypeError):
        dhtfix.repair(frame)
    with pytest.raises(TypeError):
        dhtfix.inspect(frame)


def test_a_frame_at_the_start_of_a_larger_buffer():
    capture = bytearray(SAMPLE) + bytearray(5000)  # a driver's buffer, zeros after the frame
    assert dhtfix.repair(capture, size=len(SAMPLE)) == REPAIRED
    assert dhtfix.inspect(capture, len(SAMPLE)).repaired_size == len(REPAIRED)
    assert dhtfix.repair(REPAIRED, size=len(REPAIRED)) is REPAIRED
    with pytest.raises(ValueError):
        dhtfix.repair(capture, size=len(capture) + 1)


def test_two_threads_at_once():
    with ThreadPoolExecutor(2) as pool:
        results = list(pool.map(dhtfix.repair, [SAMPLE] * 400))
    assert all(r == REPAIRED for r in results)


def test_the_capture_example(tmp_path):
    capture, out = tmp_path / "capture.mjpg", tmp_path / "repaired.mjpg"
    capture.write_bytes(SAMPLE * 2)
    example = os.path.join(os.environ["DHTFIX_EXAMPLES"], "repair_capture.py")
    run = subprocess.run([sys.executable, example, str(capture), str(out)], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert out.read_bytes() == REPAIRED * 2
    assert "2 images, 2 repaired, 0 left alone" in run.stderr


def multipart(frames, lengths=True):
    out = b""
    for frame in frames:
        out += b"--frame\r\nContent-Type: image/jpeg\r\n"
        if lengths:
            out += b"Content-Length: %d\r\n" % len(frame)
        out += b"\r\n" + frame + b"\r\n"
    return out


RESPONSE = b"HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n\r\n"


@pytest.mark.parametrize("stream, want", [
    (SAMPLE * 3, REPAIRED * 3),
    (b"\r\n" + multipart([SAMPLE, SAMPLE]), b"\r\n" + multipart([REPAIRED, REPAIRED])),
    (RESPONSE + multipart([SAMPLE, SAMPLE], False), RESPONSE + multipart([REPAIRED, REPAIRED], False)),
    (SAMPLE[100:] + SAMPLE, SAMPLE[100:] + REPAIRED),
], ids=["raw", "multipart", "response", "joined_mid_frame"])
@pytest.mark.parametrize("piece", [1, 7, 4096, 1 << 20])
def test_a_stream_in_pieces_of_any_size(stream, want, piece):
    s = dhtfix.Stream()
    out = b"".join(s.feed(stream[at:at + piece]) for at in range(0, len(stream), piece)) + s.finish()
    assert out == want
    frames = list(s.frames())
    assert [f.data for f in frames] == [REPAIRED] * len(frames) and frames[-1].kind == "repaired"
    assert s.counts.repaired == len(frames) and s.counts.bytes_in == len(stream)


def test_a_stream_over_a_socket():
    # A camera on 127.0.0.1 serving its response in small writes; the
    # stream is repaired as it comes, frame by frame.
    import socket
    import threading

    body = RESPONSE + multipart([SAMPLE] * 5)
    server = socket.create_server(("127.0.0.1", 0))

    def serve():
        connection, _ = server.accept()
        with connection:
            for at in range(0, len(body), 1000):
                connection.sendall(body[at:at + 1000])

    thread = threading.Thread(target=serve)
    thread.start()
    s, out = dhtfix.Stream(), b""
    with socket.create_connection(server.getsockname()) as camera:
        while True:
            chunk = camera.recv(4096)
            if not chunk:
                break
            out += s.feed(chunk)
    out += s.finish()
    thread.join()
    server.close()
    assert out == RESPONSE + multipart([REPAIRED] * 5)
    assert [f.kind for f in s.frames()] == ["repaired"] * 5
    assert s.counts.note is None


def test_a_stream_with_no_image_says_why():
    s = dhtfix.Stream()
    assert s.feed(b"text " * 100) + s.finish() == b"text " * 100
    assert s.counts.images == 0 and s.counts.note == "no SOI and no boundary"
    with pytest.raises(ValueError):
        dhtfix.Stream(limit=-1)


def test_the_camera_example(tmp_path):
    # A camera on 127.0.0.1 that serves four frames and ends its response.
    import http.server
    import threading

    class Camera(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "multipart/x-mixed-replace; boundary=frame")
            self.end_headers()
            body = multipart([SAMPLE] * 4)
            for at in range(0, len(body), 3000):
                self.wfile.write(body[at:at + 3000])
                self.wfile.flush()

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Camera)
    thread = threading.Thread(target=server.handle_request)
    thread.start()
    example = os.path.join(os.environ["DHTFIX_EXAMPLES"], "stream_camera.py")
    url = "http://127.0.0.1:%d/stream" % server.server_address[1]
    run = subprocess.run([sys.executable, example, url, str(tmp_path)], capture_output=True, text=True)
    thread.join()
    server.server_close()
    assert run.returncode == 0, run.stderr
    assert sorted(p.read_bytes() for p in tmp_path.iterdir()) == [REPAIRED] * 4
    assert "4 images, 4 repaired" in run.stderr
