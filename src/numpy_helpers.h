// NumPy's native interface: bound when the library loads; array export.
#pragma once

#include <Python.h>

#include <vector>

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

// A new (num_bands, height, width) array of NumPy type `type` holding a copy of
// img's bytes; null when the array's byte count differs from the vector's (a
// line is printed, no exception set) or when NumPy cannot create it.
template <class T>
PyObject* image_to_ndarray(const std::vector<T>& img, UInt16 num_bands, UInt16 height,
                           UInt16 width, int type);
