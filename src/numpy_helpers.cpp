#include "numpy_helpers.h"

#include <numpy/arrayobject.h>

#include <cstdio>
#include <cstring>

static_assert(npyFloatType == NPY_FLOAT, "NumPy's float32 type number");

void* init_numpy() {
    import_array();
    return nullptr;
}

namespace {
// Binds NumPy while the library is being loaded, before the module is created.
[[maybe_unused]] const void* numpy_initialized = init_numpy();
}  // namespace

PyObject* new_ndarray(size_t num_bands, size_t height, size_t width, int type) {
    npy_intp shape[3] = {static_cast<npy_intp>(num_bands), static_cast<npy_intp>(height),
                         static_cast<npy_intp>(width)};
    return PyArray_New(&PyArray_Type, 3, shape, type, nullptr, nullptr, 0, 0, nullptr);
}

void* ndarray_data(PyObject* array) {
    return PyArray_DATA(reinterpret_cast<PyArrayObject*>(array));
}

template <class T>
PyObject* image_to_ndarray(const std::vector<T>& img, UInt16 num_bands, UInt16 height,
                           UInt16 width, int type) {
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

template PyObject* image_to_ndarray(const std::vector<float>&, UInt16, UInt16, UInt16, int);
template PyObject* image_to_ndarray(const std::vector<long>&, UInt16, UInt16, UInt16, int);
template PyObject* image_to_ndarray(const std::vector<unsigned long>&, UInt16, UInt16, UInt16, int);
