/*
 * Builds NumPy arrays from decoded samples and checks the arrays that callers hand in before their
 * memory is read or written. Each check on a given array starts in typed_array (element type,
 * native byte order, rank), then shape_is, and for a destination also the strides, so that
 * array_destination can give back a raw pointer, strides in elements and the byte extent for
 * direct writes by band and line. The NumPy C API is loaded by import_array, so init_numpy has to
 * run before any other function here. Failures set a Python exception and return null, false or
 * -1.
 */
#include "numpy_helpers.h"

#include <numpy/arrayobject.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "py_support.h"

static_assert(npyFloatType == NPY_FLOAT, "NumPy's float32 type number");

// On failure the import_array macro returns NULL from this function itself, hence the pointer
// return type; success returns null too, so only a pending Python exception tells the two apart.
void* init_numpy() {
    import_array();
    return nullptr;
}

// A new C-ordered array of shape (bands, height, width) whose contents are left unset; null with
// an exception when NumPy cannot allocate it.
PyObject* new_ndarray(size_t num_bands, size_t height, size_t width, int type) {
    npy_intp shape[3] = {static_cast<npy_intp>(num_bands), static_cast<npy_intp>(height),
                         static_cast<npy_intp>(width)};
    return PyArray_New(&PyArray_Type, 3, shape, type, nullptr, nullptr, 0, 0, nullptr);
}

void* ndarray_data(PyObject* array) {
    return PyArray_DATA(reinterpret_cast<PyArrayObject*>(array));
}

// A type outside the switch falls through to NPY_NOTYPE.
int npy_type_of(SampleType type) {
    switch (type) {
        case SampleType::uint8:
            return NPY_UINT8;
        case SampleType::int16:
            return NPY_INT16;
        case SampleType::int32:
            return NPY_INT32;
        case SampleType::float32:
            return NPY_FLOAT32;
        case SampleType::float64:
            return NPY_FLOAT64;
        case SampleType::uint16:
            return NPY_UINT16;
        case SampleType::uint32:
            return NPY_UINT32;
        case SampleType::int64:
            return NPY_INT64;
        case SampleType::uint64:
            return NPY_UINT64;
    }
    return NPY_NOTYPE;
}

namespace {

// `object` as an array of `ndim` dimensions of samples of `type`, in this machine's
// byte order.
PyArrayObject* typed_array(PyObject* object, const char* what, int ndim, SampleType type) {
    // The dtype name is only for messages and stays empty for a type that sampleTypes does not
    // list.
    const char* name = "";
    for (const SampleTypeName& entry : sampleTypes) {
        if (entry.type == type) name = entry.dtype;
    }
    if (!PyArray_Check(object)) {
        PyErr_Format(PyExc_ValueError, "%s must be a NumPy array of %s", what, name);
        return nullptr;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    // PyArray_EquivTypenums also accepts a different type number of the same kind and size, such
    // as a 64-bit long where int64 is asked for; a byte-swapped array is refused.
    if (!PyArray_EquivTypenums(PyArray_TYPE(array), npy_type_of(type)) ||
        !PyArray_ISNOTSWAPPED(array) || PyArray_NDIM(array) != ndim) {
        PyErr_Format(PyExc_ValueError,
                     "%s must be a %d-dimensional %s array in this machine's "
                     "byte order",
                     what, ndim, name);
        return nullptr;
    }
    return array;
}

PyArrayObject* float32_array(PyObject* object, const char* what, int ndim) {
    return typed_array(object, what, ndim, SampleType::float32);
}

// The bytes that an array's elements occupy, whatever the signs of its strides.
MemoryExtent extent_of(PyArrayObject* array) {
    // Negative strides move the low end below the data pointer: shape (2, 3) with strides (-12, 4)
    // and 4-byte items gives low -12 and high 8, so the bytes [data - 12, data + 12).
    const char* data = static_cast<const char*>(PyArray_DATA(array));
    npy_intp low = 0, high = 0;
    for (int i = 0; i < PyArray_NDIM(array); ++i) {
        // Any zero dimension means no elements, so the extent is empty.
        if (PyArray_DIM(array, i) == 0) return MemoryExtent{data, data};
        const npy_intp span = (PyArray_DIM(array, i) - 1) * PyArray_STRIDE(array, i);
        (span < 0 ? low : high) += span;
    }
    return MemoryExtent{data + low, data + high + PyArray_ITEMSIZE(array)};
}

bool shape_is(PyArrayObject* array, std::initializer_list<size_t> shape) {
    int i = 0;
    // Reads one dimension per listed extent, so the list must not be longer than the rank, which
    // typed_array has already checked.
    for (const size_t extent : shape) {
        if (static_cast<size_t>(PyArray_DIM(array, i++)) != extent) return false;
    }
    return true;
}

// Whether runs of `count` items `stride` apart, each `inner` floats long, never meet.
bool disjoint_runs(size_t count, size_t stride, size_t inner) {
    // A single run cannot meet another; otherwise each run must end before the next starts, so
    // three lines of width 5 pass with stride 5 and overlap with stride 4.
    return count <= 1 || stride >= inner;
}

}  // namespace

// On success, bandStride and lineStride are in elements and extent covers every byte the array's
// elements occupy, for callers that write each band and line themselves.
void* array_destination(PyObject* out, SampleType type, size_t bands, size_t lines, size_t width,
                        size_t* bandStride, size_t* lineStride, MemoryExtent* extent) {
    PyArrayObject* array = typed_array(out, "out", 3, type);
    if (!array) return nullptr;
    if (!shape_is(array, {bands, lines, width})) {
        PyErr_Format(PyExc_ValueError,
                     "out must have the shape (%zu, %zu, %zu) of the result, not "
                     "(%zd, %zd, %zd)",
                     bands, lines, width, static_cast<Py_ssize_t>(PyArray_DIM(array, 0)),
                     static_cast<Py_ssize_t>(PyArray_DIM(array, 1)),
                     static_cast<Py_ssize_t>(PyArray_DIM(array, 2)));
        return nullptr;
    }
    if (!PyArray_ISWRITEABLE(array)) {
        PyErr_SetString(PyExc_ValueError, "out must be writeable");
        return nullptr;
    }
    const npy_intp* strides = PyArray_STRIDES(array);
    const auto item = static_cast<npy_intp>(sampleBytes(type));
    // With one column the last stride is never used, so any value passes.
    const bool rowsContiguous = width <= 1 || strides[2] == item;
    // Strides are handed back as unsigned element counts, so they must be non-negative whole
    // multiples of the item size.
    const bool wholeItems = strides[0] >= 0 && strides[1] >= 0 && strides[0] % item == 0 &&
                            strides[1] % item == 0 && PyArray_ISALIGNED(array);
    *bandStride = static_cast<size_t>(strides[0] / item);
    *lineStride = static_cast<size_t>(strides[1] / item);
    // Bands and lines may come in either order in memory, but must not overlap.
    const bool bandsOutside = *bandStride >= *lineStride;
    // C order with 2 bands, 3 lines and width 4 gives lineStride 4 and bandStride 12, which passes
    // since 4 >= 4 and 12 >= 4 * 3; the slice big[:, 0:3, :] of a 10-line big has bandStride 40,
    // which passes as 40 >= 12.
    const bool disjoint = bandsOutside ? disjoint_runs(lines, *lineStride, width) &&
                                             disjoint_runs(bands, *bandStride, *lineStride * lines)
                                       : disjoint_runs(bands, *bandStride, width) &&
                                             disjoint_runs(lines, *lineStride, *bandStride * bands);
    if (!rowsContiguous || !wholeItems || !disjoint) {
        PyErr_SetString(
            PyExc_ValueError,
            "out must be an aligned array whose last axis is contiguous "
            "and whose bands and lines do not overlap (a slice such as big[:, a:b, :] is)");
        return nullptr;
    }
    *extent = extent_of(array);
    return PyArray_DATA(array);
}

bool float_matrix(PyObject* object, const char* what, size_t rows, size_t columns,
                  std::vector<float>* values, MemoryExtent* extent) {
    PyArrayObject* array = float32_array(object, what, 2);
    if (!array) return false;
    if (!shape_is(array, {rows, columns})) {
        PyErr_Format(PyExc_ValueError,
                     "%s must have the shape (%zu, %zu) (bands, samples), not (%zd, %zd)", what,
                     rows, columns, static_cast<Py_ssize_t>(PyArray_DIM(array, 0)),
                     static_cast<Py_ssize_t>(PyArray_DIM(array, 1)));
        return false;
    }
    // The wrapper array borrows the vector's storage without owning it, and PyArray_CopyInto
    // converts any strides or order into it; the vector must not be resized until the copy is
    // done.
    values->resize(rows * columns);
    // NumPy copies in C order into a float32 array that wraps the vector.
    npy_intp shape[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(columns)};
    PyObject* target = PyArray_New(&PyArray_Type, 2, shape, NPY_FLOAT, nullptr, values->data(), 0,
                                   NPY_ARRAY_CARRAY, nullptr);
    if (!target) return false;
    const int copied = PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(target), array);
    Py_DECREF(target);
    *extent = extent_of(array);
    return copied == 0;
}

// Gives 0 when the object is not a one-dimensional integer array whose values all fit npy_intp
// (unsigned types of 8 bytes are refused), -1 with an exception when the conversion fails, and 1
// with values filled.
int integer_array_values(PyObject* object, std::vector<Py_ssize_t>* values) {
    if (!PyArray_Check(object)) return 0;
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    const bool fits = PyArray_ISSIGNED(array) || PyArray_ITEMSIZE(array) < 8;
    if (PyArray_NDIM(array) != 1 || !PyArray_ISINTEGER(array) || !fits) return 0;
    const OwnedRef converted(PyArray_FROMANY(object, NPY_INTP, 1, 1, NPY_ARRAY_CARRAY));
    if (!converted.get()) return -1;
    auto* intp = reinterpret_cast<PyArrayObject*>(converted.get());
    const auto* data = static_cast<const npy_intp*>(PyArray_DATA(intp));
    values->assign(data, data + PyArray_DIM(intp, 0));
    return 1;
}

// True for a Python bool or a NumPy bool scalar, never for an integer 0 or 1.
bool is_boolean(PyObject* object) {
    return PyBool_Check(object) || PyArray_IsScalar(object, Bool);
}

PyObject* new_matrix(size_t rows, size_t columns, int type) {
    npy_intp shape[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(columns)};
    return PyArray_New(&PyArray_Type, 2, shape, type, nullptr, nullptr, 0, 0, nullptr);
}

// All of values is copied, so it must hold exactly rows * columns floats; an empty vector skips
// the copy.
PyObject* float_matrix_copy(const std::vector<float>& values, size_t rows, size_t columns) {
    PyObject* array = new_matrix(rows, columns, NPY_FLOAT);
    if (array && !values.empty()) {
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), values.data(),
                    values.size() * sizeof(float));
    }
    return array;
}

// Copies only when the vector's bytes equal the array's, so sizeof(T) must match the item size of
// `type`; otherwise the geometry is printed to stdout, the array released and null returned.
template <class T>
PyObject* image_to_ndarray(const std::vector<T>& img, UInt16 num_bands, UInt16 height, UInt16 width,
                           int type) {
    PyObject* array = new_ndarray(num_bands, height, width, type);
    if (!array) return nullptr;
    auto* ndarray = reinterpret_cast<PyArrayObject*>(array);
    const size_t vector_bytes = img.size() * sizeof(T);
    const npy_intp array_bytes = PyArray_NBYTES(ndarray);
    if (array_bytes >= 0 && static_cast<size_t>(array_bytes) == vector_bytes) {
        if (vector_bytes != 0) std::memcpy(PyArray_DATA(ndarray), img.data(), vector_bytes);
        return array;
    }
    std::printf("image_to_ndarray failed: Bands: %d Height: %d Width: %d \n", int{num_bands},
                int{height}, int{width});
    std::fflush(stdout);
    Py_DECREF(array);
    return nullptr;
}

// The template is defined only here, so these instantiations are the only element types other
// files can use.
template PyObject* image_to_ndarray(const std::vector<float>&, UInt16, UInt16, UInt16, int);
template PyObject* image_to_ndarray(const std::vector<long>&, UInt16, UInt16, UInt16, int);
template PyObject* image_to_ndarray(const std::vector<unsigned long>&, UInt16, UInt16, UInt16, int);
