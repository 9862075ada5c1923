// Plumbing of the binding: owned references, releasing the interpreter lock, and
// the boundary where C++ exceptions become Python exceptions.
#pragma once

#include <Python.h>

#include <cstddef>
#include <exception>
#include <new>
#include <stdexcept>

// Thrown where a Python call failed and its exception is already set.
struct PythonErrorSet {};

// Thrown, where the interpreter lock may be released, for an argument that proves
// wrong only once a file is open (a pixel beyond the capture's lines): a ValueError.
struct BadArgument : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Owns one reference; releases it unless it is handed on.
class OwnedRef {
public:
    OwnedRef() = default;
    explicit OwnedRef(PyObject* object) : object_(object) {}
    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;
    ~OwnedRef() { Py_XDECREF(object_); }
    void reset(PyObject* object) {
        Py_XDECREF(object_);
        object_ = object;
    }
    PyObject* get() const { return object_; }
    PyObject* release() {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }

private:
    PyObject* object_ = nullptr;
};

// Holds the bytes of a C-contiguous buffer (bytes, bytearray, a NumPy array, ...) while
// it lives; it is destroyed with the interpreter lock held.
class HeldBuffer {
public:
    HeldBuffer() = default;
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    ~HeldBuffer() {
        if (held_) PyBuffer_Release(&view_);
    }
    // Takes hold of `object`'s bytes; false with TypeError set when it has none.
    bool hold(PyObject* object, const char* name) {
        if (PyObject_GetBuffer(object, &view_, PyBUF_C_CONTIGUOUS) < 0) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s must be a C-contiguous bytes-like object, not %.100s",
                         name, Py_TYPE(object)->tp_name);
            return false;
        }
        held_ = true;
        return true;
    }
    bool held() const { return held_; }
    const unsigned char* bytes() const { return static_cast<const unsigned char*>(view_.buf); }
    size_t size() const { return static_cast<size_t>(view_.len); }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// Releases the interpreter lock for its lifetime; no Python object may be touched meanwhile.
class WithoutGil {
public:
    WithoutGil() : state_(PyEval_SaveThread()) {}
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;
    ~WithoutGil() { PyEval_RestoreThread(state_); }

private:
    PyThreadState* state_;
};

// Runs `work`, translating every C++ exception into a Python exception: memory
// exhaustion into MemoryError, BadArgument into ValueError, any other failure into
// `raise(message)`. A function
// of the module runs all its work here, the parsing and copying of its arguments
// too, since they allocate.
template <class Work, class Raise>
PyObject* guarded(Work&& work, Raise&& raise) {
    try {
        return work();
    } catch (const PythonErrorSet&) {
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const BadArgument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::exception& e) {
        raise(e.what());
    } catch (...) {
        raise("unknown C++ exception");
    }
    return nullptr;
}
