"""Give JPEG frames in memory the standard Huffman tables they lack.

Motion-JPEG frames from webcams and IP cameras often leave out their DHT
segment; many decoders then refuse them. ``repair`` inserts the 420-byte
segment with the standard tables in front of the first DQT segment of every
image that lacks tables and that they fit, by the same rule as the dhtfix
tool: the bytes are exactly those the tool would leave in a file.

    import dhtfix
    fixed = dhtfix.repair(frame)   # bytes, bytearray, memoryview, a uint8 NumPy array

A camera's stream, raw frames or a multipart body, read in pieces of any
size, goes through a Stream, which finds its frames however it is cut:

    stream = dhtfix.Stream()
    for chunk in chunks:
        out.write(stream.feed(chunk))     # the stream, repaired
        for frame in stream.frames():     # or its frames, whole
            show(frame.data)
    out.write(stream.finish())

Every call releases the interpreter lock while it works.
"""

from typing import Iterator, List, NamedTuple, Optional, Tuple

from . import _dhtfix

__all__ = ["Counts", "Frame", "Image", "Report", "STANDARD_SEGMENT", "Stream", "inspect", "repair"]
__version__ = _dhtfix.VERSION

#: The standard DHT segment, from its FF C4 marker on: 420 bytes.
STANDARD_SEGMENT: bytes = _dhtfix.STANDARD_SEGMENT


class Image(NamedTuple):
    """An image that lacks tables."""

    offset: int  #: of its first DQT segment's 0xFF byte, where the segment goes
    fit: str  #: "fits", "unfit" or "ends_early"


class Report(NamedTuple):
    """What the rule finds in a frame."""

    #: "too_short", "not_jpeg", "damaged", "has_tables", "needs_none" or "lacks_tables"
    verdict: str
    tag_offset: int  #: of the deciding DHT's or DQT's 0xFF byte; 0 for the other verdicts
    images: int  #: images judged: all when the first lacks tables, else 1, or 0 if no JPEG
    lacking: Tuple[Image, ...]  #: the images that lack tables, in order
    fitting: int  #: how many of them take the standard tables
    repaired_size: int  #: the frame's size after repair


def _bytes_of(frame, size: Optional[int] = None):
    """The frame as bytes or a buffer of single bytes, its first size of them
    when size is given; anything else is refused, so that a NumPy array of
    another dtype or a list is never read as something it is not."""
    if not isinstance(frame, bytes):
        try:
            view = memoryview(frame)
        except TypeError:
            raise TypeError(f"a frame must be bytes or a buffer of bytes, not {type(frame).__name__}") from None
        if view.itemsize != 1 or view.ndim > 1:
            raise TypeError(f"a frame must be a flat buffer of single bytes, not of {view.itemsize}-byte items "
                            f"(format {view.format!r}, {view.ndim} dimensions)")
        frame = view
    if size is not None:
        if not 0 <= size <= len(frame):
            raise ValueError(f"size {size} is outside the buffer's {len(frame)} bytes")
        frame = memoryview(frame)[:size] if size < len(frame) else frame
    return frame


def repair(frame, size: Optional[int] = None) -> bytes:
    """The frame with the standard tables wherever they are lacking and fit.

    size: the frame's length, where it stands at the start of a larger
    buffer (a capture driver's). A frame with nothing to do comes back as it
    is (the same object, for bytes)."""
    return _dhtfix.repair(_bytes_of(frame, size))


def inspect(frame, size: Optional[int] = None) -> Report:
    """What repair would find in the frame, without repairing it."""
    verdict, tag_offset, images, lacking, fitting, size = _dhtfix.inspect(_bytes_of(frame, size))
    return Report(verdict, tag_offset, images, tuple(Image(*i) for i in lacking), fitting, size)


class Frame(NamedTuple):
    """An image of a stream, as it was handed on."""

    data: bytes
    #: "repaired", "has_tables", "unfit", "not_whole", "too_large", "needs_none" or "passed"
    kind: str


class Counts(NamedTuple):
    """A stream's counts so far."""

    images: int
    repaired: int
    with_tables: int
    left_alone: int  #: unfit, not whole, too large or passed
    bytes_in: int
    bytes_out: int
    #: why the last input that ended held no image; None when it held one
    note: Optional[str]


class Stream:
    """Repairs a stream of images fed in pieces of any size.

    limit: the largest image or part held (0: 64 MiB); a larger one passes
    as it came. boundary: a multipart body's boundary, as a server knows it
    from its headers; None: found in the stream."""

    def __init__(self, limit: int = 0, boundary: Optional[str] = None) -> None:
        self._stream = _dhtfix.stream_new(limit, boundary)
        self._frames: List[Frame] = []

    def _take(self, handed_on) -> bytes:
        out, images = handed_on
        self._frames.extend(Frame(*image) for image in images)
        return out

    def feed(self, data) -> bytes:
        """Takes the next piece; returns the output it lets go."""
        return self._take(_dhtfix.stream_feed(self._stream, _bytes_of(data)))

    def finish(self) -> bytes:
        """The input has ended: returns the rest. The stream is then ready
        for another input."""
        return self._take(_dhtfix.stream_finish(self._stream))

    def frames(self) -> Iterator[Frame]:
        """The images that have become whole since the last call, in order."""
        frames, self._frames = self._frames, []
        return iter(frames)

    @property
    def counts(self) -> Counts:
        return Counts(*_dhtfix.stream_counts(self._stream))
