// The Python module's native half, on the limited API of Python 3.8, so one
// build serves every Python 3 from 3.8 on. It takes any object with the
// buffer protocol: bytes as they are, anything else (bytearray, memoryview,
// a NumPy array) copied to bytes first, which the 3.8 limited API cannot
// borrow and which another thread could change while the lock is dropped.

#define Py_LIMITED_API 0x03080000
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdlib>
#include <cstring>

#include "dhtfix.h"

namespace {

// The frame as bytes of its own, and where they lie: a new reference, or
// null with an error set.
PyObject* frame_bytes(PyObject* frame, char*& data, Py_ssize_t& size) {
    if (PyBytes_Check(frame)) Py_INCREF(frame);
    PyObject* const in = PyBytes_Check(frame) ? frame : PyBytes_FromObject(frame);
    if (in != nullptr && PyBytes_AsStringAndSize(in, &data, &size) != 0) {
        Py_DECREF(in);
        return nullptr;
    }
    return in;
}

const char* const verdicts[] = {"too_short", "not_jpeg", "damaged", "has_tables", "needs_none", "lacks_tables"};
const char* const fits[] = {"fits", "unfit", "ends_early"};

PyObject* raise_for(int status) {
    PyErr_SetString(status == DHTFIX_TOO_LARGE ? PyExc_OverflowError : PyExc_ValueError, dhtfix_status_text(status));
    return nullptr;
}

// repair(frame) -> bytes
PyObject* repair(PyObject*, PyObject* frame) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    PyObject* const in = frame_bytes(frame, data, size);
    if (in == nullptr) return nullptr;
    // Most frames take one segment; a stream or two fields are repaired
    // again into the size the first try found.
    std::size_t room = static_cast<std::size_t>(size) + dhtfix_standard_segment_size();
    for (;;) {
        if (room > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
            Py_DECREF(in);
            return raise_for(DHTFIX_TOO_LARGE);
        }
        PyObject* const out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(room));
        if (out == nullptr) {
            Py_DECREF(in);
            return nullptr;
        }
        char* const target = PyBytes_AsString(out);
        std::size_t written = 0;
        int status;
        Py_BEGIN_ALLOW_THREADS
        status = dhtfix_repair(data, static_cast<std::size_t>(size), target, room, &written);
        Py_END_ALLOW_THREADS
        if (status == DHTFIX_OK && written == room) {
            Py_DECREF(in);
            return out;
        }
        Py_DECREF(out);
        if (status == DHTFIX_UNCHANGED || status == DHTFIX_NOT_REPAIRED) return in;  // bytes are immutable: the frame itself will do
        if (status != DHTFIX_BUFFER_TOO_SMALL) {
            Py_DECREF(in);
            return raise_for(status);
        }
        room = written;
    }
}

// inspect(frame) -> (verdict, tag_offset, images, ((offset, fit), ...), fitting, repaired_size)
PyObject* inspect(PyObject*, PyObject* frame) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    PyObject* const in = frame_bytes(frame, data, size);
    if (in == nullptr) return nullptr;
    dhtfix_report report{};
    dhtfix_image few[16];
    dhtfix_image* images = few;
    int status;
    Py_BEGIN_ALLOW_THREADS
    status = dhtfix_inspect(data, static_cast<std::size_t>(size), &report, few, 16);
    Py_END_ALLOW_THREADS
    if (status == DHTFIX_OK && report.lacking > 16) {
        images = static_cast<dhtfix_image*>(PyMem_Malloc(report.lacking * sizeof *images));
        if (images == nullptr) {
            Py_DECREF(in);
            return PyErr_NoMemory();
        }
        const std::size_t capacity = report.lacking;
        Py_BEGIN_ALLOW_THREADS
        status = dhtfix_inspect(data, static_cast<std::size_t>(size), &report, images, capacity);
        Py_END_ALLOW_THREADS
    }
    Py_DECREF(in);
    PyObject* list = status == DHTFIX_OK ? PyTuple_New(static_cast<Py_ssize_t>(report.lacking)) : nullptr;
    for (std::size_t i = 0; list != nullptr && i < report.lacking; ++i) {
        PyObject* const image = Py_BuildValue("(ns)", static_cast<Py_ssize_t>(images[i].offset), fits[images[i].fit]);
        if (image == nullptr || PyTuple_SetItem(list, static_cast<Py_ssize_t>(i), image) != 0) {
            Py_CLEAR(list);
        }
    }
    if (images != few) PyMem_Free(images);
    if (status != DHTFIX_OK) return raise_for(status);
    if (list == nullptr) return nullptr;
    return Py_BuildValue("(snnNnn)", verdicts[report.verdict], static_cast<Py_ssize_t>(report.tag_offset),
                         static_cast<Py_ssize_t>(report.images), list, static_cast<Py_ssize_t>(report.fitting),
                         static_cast<Py_ssize_t>(report.repaired_size));
}

// An image that became whole during a call: where its bytes lie.
struct whole_image {
    std::size_t at, size;
    dhtfix_stream_kind kind;
};

// A stream: the engine, and what its calls hand on until they return.
struct py_stream {
    dhtfix_stream* engine;
    char* out;             // this call's output
    std::size_t out_size, out_room;
    char* image;           // the bytes of images, from the first one not yet returned
    std::size_t image_size, image_room;
    whole_image* done;     // images whole in this call
    std::size_t done_count, done_room;
    std::size_t current;   // where the image under way began in image
    bool no_memory;
};

const char* const stream_kinds[] = {"repaired", "has_tables", "unfit", "not_whole", "too_large", "needs_none", "passed"};

bool grow(void*& block, std::size_t& room, std::size_t need, std::size_t unit) {
    if (need <= room) return true;
    std::size_t more = room == 0 ? 4096 / unit + 1 : room;
    while (more < need) more *= 2;
    void* grown = std::realloc(block, more * unit);
    if (grown == nullptr) return false;
    block = grown;
    room = more;
    return true;
}

bool append(char*& block, std::size_t& size, std::size_t& room, const void* data, std::size_t n) {
    void* b = block;
    if (!grow(b, room, size + n, 1)) return false;
    block = static_cast<char*>(b);
    std::memcpy(block + size, data, n);
    size += n;
    return true;
}

// Called by the engine with the interpreter lock released: plain memory only.
int take_output(void* user, const void* data, std::size_t size, int in_image) {
    py_stream& p = *static_cast<py_stream*>(user);
    if (!append(p.out, p.out_size, p.out_room, data, size)
        || (in_image != 0 && !append(p.image, p.image_size, p.image_room, data, size))) {
        p.no_memory = true;
        return 1;
    }
    return 0;
}

void take_image(void* user, const dhtfix_stream_image* image) {
    py_stream& p = *static_cast<py_stream*>(user);
    void* b = p.done;
    if (!grow(b, p.done_room, p.done_count + 1, sizeof *p.done)) {
        p.no_memory = true;
        return;
    }
    p.done = static_cast<whole_image*>(b);
    p.done[p.done_count++] = {p.current, p.image_size - p.current, image->kind};
    p.current = p.image_size;
}

void free_stream(PyObject* capsule) {
    auto* p = static_cast<py_stream*>(PyCapsule_GetPointer(capsule, "dhtfix.stream"));
    if (p == nullptr) return;
    dhtfix_stream_free(p->engine);
    std::free(p->out);
    std::free(p->image);
    std::free(p->done);
    std::free(p);
}

py_stream* stream_of(PyObject* capsule) {
    return static_cast<py_stream*>(PyCapsule_GetPointer(capsule, "dhtfix.stream"));
}

// stream_new(limit, boundary or None) -> capsule
PyObject* stream_new(PyObject*, PyObject* args) {
    Py_ssize_t limit = 0;
    const char* boundary = nullptr;
    if (!PyArg_ParseTuple(args, "nz", &limit, &boundary)) return nullptr;
    if (limit < 0) {
        PyErr_SetString(PyExc_ValueError, "limit must not be negative");
        return nullptr;
    }
    auto* p = static_cast<py_stream*>(std::calloc(1, sizeof(py_stream)));
    if (p == nullptr) return PyErr_NoMemory();
    dhtfix_stream_options options{};
    options.limit = static_cast<std::size_t>(limit);
    options.boundary = boundary;
    options.write = take_output;
    options.image = take_image;
    options.user = p;
    const int status = dhtfix_stream_new(&options, &p->engine);
    if (status != DHTFIX_OK) {
        std::free(p);
        return status == DHTFIX_NO_MEMORY ? PyErr_NoMemory() : raise_for(status);
    }
    PyObject* capsule = PyCapsule_New(p, "dhtfix.stream", free_stream);
    if (capsule == nullptr) {
        dhtfix_stream_free(p->engine);
        std::free(p);
    }
    return capsule;
}

// What a call handed on: (output, ((image, kind), ...)); the images' bytes
// are let go, but those of one still under way.
PyObject* handed_on(py_stream& p, int status) {
    PyObject* result = nullptr;
    if (status == DHTFIX_OK && !p.no_memory) {
        PyObject* const images = PyTuple_New(static_cast<Py_ssize_t>(p.done_count));
        for (std::size_t i = 0; images != nullptr && i < p.done_count; ++i) {
            PyObject* const one = Py_BuildValue("(y#s)", p.image != nullptr ? p.image + p.done[i].at : "",
                                                static_cast<Py_ssize_t>(p.done[i].size),
                                                stream_kinds[p.done[i].kind]);
            if (one == nullptr || PyTuple_SetItem(images, static_cast<Py_ssize_t>(i), one) != 0) {
                Py_DECREF(images);
                result = nullptr;
                goto out;
            }
        }
        // A null pointer would build None, not empty bytes.
        if (images != nullptr)
            result = Py_BuildValue("(y#N)", p.out != nullptr ? p.out : "", static_cast<Py_ssize_t>(p.out_size), images);
    } else if (status == DHTFIX_OK || status == DHTFIX_STOPPED || status == DHTFIX_NO_MEMORY) {
        PyErr_NoMemory();
    } else {
        raise_for(status);
    }
out:
    std::memmove(p.image, p.image + p.current, p.image_size - p.current);
    p.image_size -= p.current;
    p.current = 0;
    p.out_size = 0;
    p.done_count = 0;
    return result;
}

// stream_feed(capsule, data) -> (output, images)
PyObject* stream_feed(PyObject*, PyObject* args) {
    PyObject *capsule = nullptr, *data = nullptr;
    if (!PyArg_ParseTuple(args, "OO", &capsule, &data)) return nullptr;
    py_stream* p = stream_of(capsule);
    if (p == nullptr) return nullptr;
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    PyObject* const in = frame_bytes(data, bytes, size);
    if (in == nullptr) return nullptr;
    int status;
    Py_BEGIN_ALLOW_THREADS
    status = dhtfix_stream_feed(p->engine, bytes, static_cast<std::size_t>(size));
    Py_END_ALLOW_THREADS
    Py_DECREF(in);
    return handed_on(*p, status);
}

// stream_finish(capsule) -> (output, images)
PyObject* stream_finish(PyObject*, PyObject* capsule) {
    py_stream* p = stream_of(capsule);
    if (p == nullptr) return nullptr;
    int status;
    Py_BEGIN_ALLOW_THREADS
    status = dhtfix_stream_finish(p->engine);
    Py_END_ALLOW_THREADS
    return handed_on(*p, status);
}

// stream_counts(capsule) -> (images, repaired, with_tables, left_alone, bytes_in, bytes_out, note)
PyObject* stream_counts(PyObject*, PyObject* capsule) {
    py_stream* p = stream_of(capsule);
    if (p == nullptr) return nullptr;
    dhtfix_stream_counts c{};
    dhtfix_stream_get_counts(p->engine, &c);
    return Py_BuildValue("(KKKKKKz)", c.images, c.repaired, c.with_tables, c.left_alone, c.bytes_in, c.bytes_out,
                         dhtfix_stream_note(p->engine));
}

PyMethodDef methods[] = {
    {"stream_new", stream_new, METH_VARARGS, "stream_new(limit, boundary) -> a stream"},
    {"stream_feed", stream_feed, METH_VARARGS, "stream_feed(stream, data) -> (output, ((image, kind), ...))"},
    {"stream_finish", stream_finish, METH_O, "stream_finish(stream) -> (output, ((image, kind), ...))"},
    {"stream_counts", stream_counts, METH_O, "stream_counts(stream) -> (images, repaired, with_tables, left_alone, "
                                             "bytes_in, bytes_out, note)"},
    {"repair", repair, METH_O, "repair(frame) -> bytes: the frame with the standard tables where they are lacking"},
    {"inspect", inspect, METH_O,
     "inspect(frame) -> (verdict, tag_offset, images, lacking, fitting, repaired_size)"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "dhtfix._dhtfix", "The native half of dhtfix.", -1, methods, nullptr, nullptr, nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__dhtfix(void) {
    PyObject* const m = PyModule_Create(&module);
    if (m == nullptr) return nullptr;
    PyObject* const segment = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(dhtfix_standard_segment()),
                                                        static_cast<Py_ssize_t>(dhtfix_standard_segment_size()));
    // PyModule_AddObject takes the reference only when it succeeds.
    if (segment == nullptr || PyModule_AddObject(m, "STANDARD_SEGMENT", segment) != 0) {
        Py_XDECREF(segment);
        Py_DECREF(m);
        return nullptr;
    }
    if (PyModule_AddStringConstant(m, "VERSION", dhtfix_version()) != 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
