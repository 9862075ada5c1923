// The module `cubelift`: convert and readHDRfile, and the exception class
// cubelift.error. C++ exceptions stop here and become Python exceptions.
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "INIReader.h"
#include "envi_parser.h"
#include "numpy_helpers.h"

namespace {

PyObject* EnviError = nullptr;

const char convertDoc[] =
    "convert(cube_path: str, width: int, num_bands: int, dark_ref_path: Optional[str] = None, \n"
    "                white_ref_path: Optional[str] = None,\n"
    "                normalize: bool = False, log_derive: bool = False) -> np.ndarray\n"
    "--\n"
    "Convert a capture given the paths and return numpy array.";

const char readHDRfileDoc[] =
    "readHDRfile(cube_hdr_path: str) -> dict\n"
    "--\n"
    "Read properties from HDR file.";

// Thrown where a Python call failed and its exception is already set.
struct PythonErrorSet {};

// Owns one reference; releases it unless it is handed on.
class OwnedRef {
public:
    OwnedRef() = default;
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

// convert and readHDRfile wrap the C++ message in their own format.
void raiseFailure(const char* what) {
    char buff[1024];
    std::snprintf(buff, sizeof buff, "Failed to convert to numpy with error: `%s` \n", what);
    PyErr_SetString(EnviError, buff);
}

void raisePlain(const char* what) { PyErr_SetString(EnviError, what); }

// Runs `work`, translating every C++ exception into a Python exception.
template <class Work>
PyObject* guarded(Work&& work, void (*raise)(const char*) = raiseFailure) {
    try {
        return work();
    } catch (const PythonErrorSet&) {
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise(e.what());
    } catch (...) {
        raise("unknown C++ exception");
    }
    return nullptr;
}

// Widths and band counts are 16-bit in the file geometry.
bool checkGeometryArgument(const char* name, int value) {
    if (value >= 1 && value <= 65535) return true;
    PyErr_Format(PyExc_ValueError, "%s must be between 1 and 65535, got %d", name, value);
    return false;
}

PyObject* convertNumpyObject(PyObject* /*self*/, PyObject* args, PyObject* keywds) {
    static const char* kwlist[] = {"cube_path",      "width",     "num_bands", "dark_ref_path",
                                   "white_ref_path", "normalize", "log_derive", nullptr};
    const char* cube_path = nullptr;
    int width = 0;
    int _numbands = 0;
    const char* darkref_path = nullptr;
    const char* whiteref_path = nullptr;
    int normalize = 0;
    int derive = 1;
    if (!PyArg_ParseTupleAndKeywords(args, keywds, "sii|zzii|i", const_cast<char**>(kwlist),
                                     &cube_path, &width, &_numbands, &darkref_path,
                                     &whiteref_path, &normalize, &derive)) {
        return nullptr;
    }
    if (!checkGeometryArgument("width", width) || !checkGeometryArgument("num_bands", _numbands)) {
        return nullptr;
    }
    UInt16 num_bands = static_cast<UInt16>(_numbands);
    UInt16 cube_height = 0;
    return guarded([&]() -> PyObject* {
        // The result is written straight into the array that is returned.
        OwnedRef numpy_array;
        auto allocate = [&numpy_array](size_t bands, size_t height, size_t w) {
            numpy_array.reset(new_ndarray(bands, height, w, npyFloatType));
            if (!numpy_array.get()) throw PythonErrorSet{};
            return static_cast<float*>(ndarray_data(numpy_array.get()));
        };
        EnviParser envi_parser;
        envi_parser.convertCapture(cube_path, darkref_path ? darkref_path : "",
                                   whiteref_path ? whiteref_path : "", static_cast<UInt16>(width),
                                   &num_bands, &cube_height, 1.0f, normalize != 0, derive != 0,
                                   allocate);
        return numpy_array.release();
    });
}

PyObject* readHDRfile(PyObject* /*self*/, PyObject* args, PyObject* keywds) {
    static const char* kwlist[] = {"cube_hdr_path", nullptr};
    const char* hdr_path = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, keywds, "s|i", const_cast<char**>(kwlist), &hdr_path)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        const INIReader reader{std::string(hdr_path)};
        const long width = reader.GetInteger("NV", "samples", -1);
        const long height = reader.GetInteger("NV", "lines", -1);
        const long bands = reader.GetInteger("NV", "bands", -1);
        if (width < 0) {
            const std::string message = std::string("Could not parse header file at ") + hdr_path + "\n";
            std::printf("%s", message.c_str());
            std::fflush(stdout);
            PyErr_SetString(EnviError, message.c_str());
            return nullptr;
        }
        return Py_BuildValue("{s:l,s:l,s:l}", "width", width, "height", height, "bands", bands);
    });
}

const char convertWindowDoc[] =
    "convert_window(cube_path, width, num_bands, start, stop, dark_ref_path=None, "
    "white_ref_path=None, normalize=False, log_derive=True, extrema=None, header_offset=0, "
    "byte_order=0)\n--\n\n"
    "Convert lines start to stop of a capture: the same float32 values as\n"
    "convert(cube_path, width, num_bands, dark_ref_path, white_ref_path, normalize,\n"
    "log_derive)[:, start:stop, :], reading only those lines. Normalising needs the\n"
    "whole capture's extrema=(min, max) from capture_extrema. header_offset bytes are\n"
    "skipped at the start of the capture; byte_order is 0 (little-endian) or 1\n"
    "(big-endian). Prints nothing; releases the interpreter lock while it works.";

const char captureExtremaDoc[] =
    "capture_extrema(cube_path, width, num_bands, dark_ref_path=None, white_ref_path=None, "
    "header_offset=0, byte_order=0)\n--\n\n"
    "The (min, max) of the whole (calibrated) capture, as convert's normalisation finds\n"
    "them, in one streaming pass. Prints nothing; releases the interpreter lock while it works.";

bool hostIsBigEndian() {
    const std::uint16_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 0;
}

// Checks the arguments that say where the samples lie.
std::optional<SampleLayout> sampleLayout(Py_ssize_t header_offset, int byte_order) {
    if (header_offset < 0) {
        PyErr_Format(PyExc_ValueError, "header_offset must be 0 or more, got %zd", header_offset);
        return std::nullopt;
    }
    if (byte_order != 0 && byte_order != 1) {
        PyErr_Format(PyExc_ValueError,
                     "byte_order must be 0 (little-endian) or 1 (big-endian), got %d", byte_order);
        return std::nullopt;
    }
    return SampleLayout{static_cast<size_t>(header_offset), (byte_order == 1) != hostIsBigEndian()};
}

// Reads extrema=(min, max) into `extrema`.
bool parseExtrema(PyObject* object, CubeExtrema* extrema) {
    OwnedRef pair;
    pair.reset(PySequence_Tuple(object));
    if (!pair.get() || !PyArg_ParseTuple(pair.get(), "ff", &extrema->min, &extrema->max)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "extrema must be a pair (min, max) of numbers");
        return false;
    }
    return true;
}

PyObject* convertWindow(PyObject* /*self*/, PyObject* args, PyObject* keywds) {
    static const char* kwlist[] = {"cube_path",     "width",         "num_bands",  "start",
                                   "stop",          "dark_ref_path", "white_ref_path",
                                   "normalize",     "log_derive",    "extrema",    "header_offset",
                                   "byte_order",    nullptr};
    const char* cube_path = nullptr;
    int width = 0, bands = 0, normalize = 0, derive = 1, byte_order = 0;
    Py_ssize_t start = 0, stop = 0, header_offset = 0;
    const char* dark = nullptr;
    const char* white = nullptr;
    PyObject* extremaArg = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, keywds, "siinn|zzppOni", const_cast<char**>(kwlist),
                                     &cube_path, &width, &bands, &start, &stop, &dark, &white,
                                     &normalize, &derive, &extremaArg, &header_offset,
                                     &byte_order)) {
        return nullptr;
    }
    if (!checkGeometryArgument("width", width) || !checkGeometryArgument("num_bands", bands)) {
        return nullptr;
    }
    if (start < 0 || stop < start) {
        PyErr_Format(PyExc_ValueError, "need 0 <= start <= stop, got start=%zd, stop=%zd", start,
                     stop);
        return nullptr;
    }
    const std::optional<SampleLayout> layout = sampleLayout(header_offset, byte_order);
    if (!layout) return nullptr;
    CubeExtrema extrema{0.0f, 0.0f};
    if (normalize && extremaArg == Py_None) {
        PyErr_SetString(PyExc_ValueError,
                        "normalize=True needs extrema=(min, max) of the whole capture, as "
                        "capture_extrema returns them");
        return nullptr;
    }
    if (normalize && !parseExtrema(extremaArg, &extrema)) return nullptr;
    return guarded(
        [&]() -> PyObject* {
            std::optional<CaptureConversion> conversion;
            const size_t lines = static_cast<size_t>(stop - start);
            {
                WithoutGil unlocked;
                conversion.emplace(cube_path, dark ? dark : "", white ? white : "",
                                   static_cast<UInt16>(width), static_cast<UInt16>(bands),
                                   ConversionSteps{1.0f, normalize != 0, derive != 0}, *layout,
                                   Messages::silent);
                conversion->checkLines(static_cast<size_t>(start), lines);
            }
            OwnedRef array;
            array.reset(new_ndarray(conversion->outputBands(), lines, conversion->width(),
                                    npyFloatType));
            if (!array.get()) throw PythonErrorSet{};
            auto* dest = static_cast<float*>(ndarray_data(array.get()));
            {
                WithoutGil unlocked;
                conversion->convertLines(static_cast<size_t>(start), lines,
                                         normalize ? &extrema : nullptr, dest);
            }
            return array.release();
        },
        raisePlain);
}

PyObject* captureExtrema(PyObject* /*self*/, PyObject* args, PyObject* keywds) {
    static const char* kwlist[] = {"cube_path",      "width",         "num_bands",  "dark_ref_path",
                                   "white_ref_path", "header_offset", "byte_order", nullptr};
    const char* cube_path = nullptr;
    int width = 0, bands = 0, byte_order = 0;
    Py_ssize_t header_offset = 0;
    const char* dark = nullptr;
    const char* white = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, keywds, "sii|zzni", const_cast<char**>(kwlist),
                                     &cube_path, &width, &bands, &dark, &white, &header_offset,
                                     &byte_order)) {
        return nullptr;
    }
    if (!checkGeometryArgument("width", width) || !checkGeometryArgument("num_bands", bands)) {
        return nullptr;
    }
    const std::optional<SampleLayout> layout = sampleLayout(header_offset, byte_order);
    if (!layout) return nullptr;
    return guarded(
        [&]() -> PyObject* {
            CubeExtrema extrema{0.0f, 0.0f};
            {
                WithoutGil unlocked;
                const CaptureConversion conversion(
                    cube_path, dark ? dark : "", white ? white : "", static_cast<UInt16>(width),
                    static_cast<UInt16>(bands), ConversionSteps{}, *layout, Messages::silent);
                extrema = conversion.extrema();
            }
            return Py_BuildValue("(dd)", static_cast<double>(extrema.min),
                                 static_cast<double>(extrema.max));
        },
        raisePlain);
}

const char readHeaderDoc[] =
    "read_header(cube_hdr_path)\n--\n\n"
    "Every value of an ENVI header's ENVI section, as a dict of lower-cased name to text\n"
    "(multi-line values joined by line feeds, bytes that are not UTF-8 replaced).";

PyObject* readHeader(PyObject* /*self*/, PyObject* args, PyObject* keywds) {
    static const char* kwlist[] = {"cube_hdr_path", nullptr};
    const char* hdr_path = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, keywds, "s", const_cast<char**>(kwlist), &hdr_path)) {
        return nullptr;
    }
    return guarded(
        [&]() -> PyObject* {
            const INIReader reader{std::string(hdr_path)};
            if (reader.ParseError() == -1) {
                throw std::runtime_error(std::string("Cannot open header file ") + hdr_path);
            }
            OwnedRef dict;
            dict.reset(PyDict_New());
            if (!dict.get()) throw PythonErrorSet{};
            auto decode = [](const std::string& text) {
                return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                            "replace");
            };
            for (const auto& [name, text] : reader.GetSection("NV")) {
                OwnedRef key, value;
                key.reset(decode(name));
                value.reset(decode(text));
                if (!key.get() || !value.get() ||
                    PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) {
                    throw PythonErrorSet{};
                }
            }
            return dict.release();
        },
        raisePlain);
}

template <class F>
PyCFunction asCFunction(F* function) {
    // Keyword functions are stored as PyCFunction; the flags tell Python their real type.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef cubeliftMethods[] = {
    {"convert", asCFunction(convertNumpyObject), METH_VARARGS | METH_KEYWORDS, convertDoc},
    {"readHDRfile", asCFunction(readHDRfile), METH_VARARGS | METH_KEYWORDS, readHDRfileDoc},
    {"convert_window", asCFunction(convertWindow), METH_VARARGS | METH_KEYWORDS, convertWindowDoc},
    {"capture_extrema", asCFunction(captureExtrema), METH_VARARGS | METH_KEYWORDS,
     captureExtremaDoc},
    {"read_header", asCFunction(readHeader), METH_VARARGS | METH_KEYWORDS, readHeaderDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef cubeliftDefs = {
    PyModuleDef_HEAD_INIT, "cubeliftModule", "A Python tool for reading ENVI related stuff.", -1,
    cubeliftMethods,       nullptr,          nullptr,                                         nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_cubelift(void) {
    Py_Initialize();
    // NumPy is bound while the library loads; its ImportError must reach the importer.
    if (PyErr_Occurred()) return nullptr;
    PyObject* module = PyModule_Create2(&cubeliftDefs, 1013);
    if (!module) return nullptr;
    PyObject* error = PyErr_NewException("cubelift.error", nullptr, nullptr);
    if (!error) {
        Py_DECREF(module);
        return nullptr;
    }
    Py_INCREF(error);  // the reference kept in EnviError for the life of the process
    if (PyModule_AddObject(module, "error", error) < 0) {
        Py_DECREF(error);
        Py_DECREF(error);
        Py_DECREF(module);
        return nullptr;
    }
    EnviError = error;
    return module;
}
