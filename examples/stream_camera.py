#!/usr/bin/env python3
"""Reads an HTTP camera's stream (multipart/x-mixed-replace, or raw frames)
in pieces as it comes and writes it repaired to standard output, or each
whole frame to a file of its own: stream_camera.py URL [FOLDER]."""

import os
import sys
import urllib.request

import dhtfix


def main() -> int:
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    folder = sys.argv[2] if len(sys.argv) == 3 else None
    saved = 0
    # The response's headers are not in what urllib reads, so the boundary
    # is handed over from them.
    with urllib.request.urlopen(sys.argv[1]) as camera:
        kind = camera.headers.get_content_type()
        boundary = camera.headers.get_param("boundary") if kind.startswith("multipart/") else None
        stream = dhtfix.Stream(boundary=boundary.lstrip("-") if boundary else None)
        while True:
            piece = camera.read1(65536)
            out = stream.feed(piece) if piece else stream.finish()
            if folder is None:
                sys.stdout.buffer.write(out)
                sys.stdout.buffer.flush()
            for frame in stream.frames():
                if folder is not None:
                    with open(os.path.join(folder, f"{saved:06d}.jpg"), "wb") as f:
                        f.write(frame.data)
                    saved += 1
            if not piece:
                break
    c = stream.counts
    print(f"{c.images} images, {c.repaired} repaired, {c.with_tables} with tables, {c.left_alone} left alone",
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
