// NumPy's native interface: bound as the module is created; array export.
#pragma once

#include <Python.h>

#include <vector>

#include "capture_layout.h"
#include "envi_parser.h"

// NumPy's type number of 32-bit floats (NPY_FLOAT).
constexpr int npyFloatType = 11;

// Binds NumPy's interface table; leaves NumPy's ImportError set on failure.
void* init_numpy();

// A new, uninitialised (num_bands, height, width) array of NumPy type `type`,
// row-major, owning its storage; null with NumPy's exception set on failure.
PyObject* new_ndarray(size_t num_bands, size_t height, size_t width, int type);

// The first data byte of an array made by new_ndarray.
void* ndarray_data(PyObject* array);

// The first and one-past-last byte that an array's elements occupy.
struct MemoryExtent {
    const char* begin;
    const char* end;
    bool overlaps(const MemoryExtent& other) const {
        return begin < other.end && other.begin < end;
    }
};

// NumPy's type number for samples of `type`.
int npy_type_of(SampleType type);

// `out` as a destination of (bands, lines, width) values of `type`: a writeable
// array of that type and shape whose rows are contiguous and whose bands and lines
// do not overlap, with its band and line strides counted in values. Null with
// ValueError set when it is not one.
void* array_destination(PyObject* out, SampleType type, size_t bands, size_t lines, size_t width,
                        size_t* bandStride, size_t* lineStride, MemoryExtent* extent);

// A float32 array of shape (rows, columns), copied into `values` in C order.
// False with ValueError set when `array` is not one; `what` names it.
bool float_matrix(PyObject* array, const char* what, size_t rows, size_t columns,
                  std::vector<float>* values, MemoryExtent* extent);

// The values of a one-dimensional NumPy array of integers (no bools) into `values`, in
// one pass: 1 when `object` is one, 0 when it is not (nothing set), -1 with NumPy's
// exception set when it cannot be converted. Unsigned 64-bit arrays are not taken, as
// their values may lie beyond Py_ssize_t.
int integer_array_values(PyObject* object, std::vector<Py_ssize_t>* values);

// Whether `object` is a Python or NumPy boolean, which an index must not be (older NumPy
// still lets its booleans pass as indices, with a DeprecationWarning).
bool is_boolean(PyObject* object);

// A new, uninitialised array of NumPy type `type` and shape (rows, columns),
// C-contiguous; null with NumPy's exception set on failure.
PyObject* new_matrix(size_t rows, size_t columns, int type);

// A new float32 array of shape (rows, columns) holding a copy of `values`.
PyObject* float_matrix_copy(const std::vector<float>& values, size_t rows, size_t columns);

// A new (num_bands, height, width) array of NumPy type `type` holding a copy of
// img's bytes; null when the array's byte count differs from the vector's (a
// line is printed, no exception set) or when NumPy cannot create it.
template <class T>
PyObject* image_to_ndarray(const std::vector<T>& img, UInt16 num_bands, UInt16 height, UInt16 width,
                           int type);
