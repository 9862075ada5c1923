// The module `cubelift`: its Python-facing functions (convert, readHDRfile, the window
// functions, reference_means, read_header) and the exception class cubelift.error.
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "INIReader.h"
#include "byte_order.h"
#include "capture_conversion.h"
#include "capture_layout.h"
#include "envi_header.h"
#include "envi_parser.h"
#include "numpy_helpers.h"
#include "py_support.h"
#include "regular_file.h"

namespace {

// Null until PyInit_cubelift has finished every step, since it is assigned only at the end;
// raiseFailure, raisePlain and readHDRfile all pass it to PyErr_SetString, so they depend on the
// module having been created.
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

// convert and readHDRfile wrap the C++ message in their own format; the other
// functions raise it as it is.
void raiseFailure(const char* what) {
    // snprintf cuts a longer message to fit rather than overrunning the buffer; e.g. the text "no
    // such file" becomes "Failed to convert to numpy with error: `no such file` " plus a newline.
    char buff[1024];
    std::snprintf(buff, sizeof buff, "Failed to convert to numpy with error: `%s` \n", what);
    PyErr_SetString(EnviError, buff);
}

void raisePlain(const char* what) {
    PyErr_SetString(EnviError, what);
}

// Widths and band counts are 16-bit in the file geometry; the window functions
// take the same.
constexpr int mostSamples = std::numeric_limits<UInt16>::max();
// Both limits are the largest value of UInt16, so the static_casts to UInt16 made after
// checkGeometry cannot change a value.
constexpr int mostBands = std::numeric_limits<UInt16>::max();

// The range is inclusive at both ends; width=0 gives "width must be between 1 and <most>, got 0"
// as a ValueError, and the caller returns null.
bool checkGeometryArgument(const char* name, int value, int most) {
    if (value >= 1 && value <= most) return true;
    PyErr_Format(PyExc_ValueError, "%s must be between 1 and %d, got %d", name, most, value);
    return false;
}

// The && stops at the first failure, so only one ValueError is ever set, and width is reported
// before num_bands.
bool checkGeometry(int width, int bands) {
    return checkGeometryArgument("width", width, mostSamples) &&
           checkGeometryArgument("num_bands", bands, mostBands);
}

PyObject* convertNumpyObject(PyObject* /*self*/, PyObject* args, PyObject* keywds) {
    return guarded(
        [&]() -> PyObject* {
            // The names must stay in the order of the format units below, since
            // PyArg_ParseTupleAndKeywords pairs each name with the unit at the same position.
            static const char* kwlist[] = {"cube_path",     "width",          "num_bands",
                                           "dark_ref_path", "white_ref_path", "normalize",
                                           "log_derive",    nullptr};
            const char* cube_path = nullptr;
            int width = 0;
            int _numbands = 0;
            const char* darkref_path = nullptr;
            const char* whiteref_path = nullptr;
            int normalize = 0;
            // log_derive is on unless the caller passes a false value; normalize is off by
            // default.
            int derive = 1;
            // "s" rejects None and embedded nulls in cube_path, while "z" maps None to a null
            // pointer for the reference paths; the geometry is checked only after parsing
            // succeeded, so no second error overwrites the first.
            if (!PyArg_ParseTupleAndKeywords(args, keywds, "sii|zzii|i", const_cast<char**>(kwlist),
                                             &cube_path, &width, &_numbands, &darkref_path,
                                             &whiteref_path, &normalize, &derive) ||
                !checkGeometry(width, _numbands)) {
                return nullptr;
            }
            // Cannot truncate: checkGeometry has already limited _numbands to UInt16's range.
            UInt16 num_bands = static_cast<UInt16>(_numbands);
            // Passed by address with num_bands, so convertCapture can report the capture's height
            // and band count through them.
            UInt16 cube_height = 0;
            // The result is written straight into the array that is returned.
            OwnedRef numpy_array;
            // convertCapture calls this once it knows the result's shape; reset drops any array
            // made by an earlier call, and the PythonErrorSet throw lets guarded return null with
            // NumPy's own exception still set. npyFloatType is float32, which is why the data
            // pointer is read as float*.
            auto allocate = [&numpy_array](size_t bands, size_t height, size_t w) {
                numpy_array.reset(new_ndarray(bands, height, w, npyFloatType));
                if (!numpy_array.get()) throw PythonErrorSet{};
                return static_cast<float*>(ndarray_data(numpy_array.get()));
            };
            EnviParser envi_parser;
            // A missing reference is passed as an empty path rather than a null pointer.
            envi_parser.convertCapture(cube_path, darkref_path ? darkref_path : "",
                                       whiteref_path ? whiteref_path : "",
                                       static_cast<UInt16>(width), &num_bands, &cube_height, 1.0f,
                                       normalize != 0, derive != 0, allocate);
            // The caller receives the only reference; if convertCapture throws instead,
            // numpy_array's destructor drops the half-filled array.
            return numpy_array.release();
        },
        raiseFailure);
}

PyObject* readHDRfile(PyObject* /*self*/, PyObject* args, PyObject* keywds) {
    return guarded(
        [&]() -> PyObject* {
            static const char* kwlist[] = {"cube_hdr_path", nullptr};
            const char* hdr_path = nullptr;
            if (!PyArg_ParseTupleAndKeywords(args, keywds, "s|i", const_cast<char**>(kwlist),
                                             &hdr_path)) {
                return nullptr;
            }
            // INIReader takes a std::string path; GetInteger returns the given default (-1 here)
            // for a key that is missing or cannot be read as an integer.
            const INIReader reader{std::string(hdr_path)};
            const long width = reader.GetInteger("NV", "samples", -1);
            const long height = reader.GetInteger("NV", "lines", -1);
            const long bands = reader.GetInteger("NV", "bands", -1);
            // Only samples decides success: a header with samples but no lines or bands still
            // returns a dict, with -1 in the missing entries.
            if (width < 0) {
                const std::string message =
                    std::string("Could not parse header file at ") + hdr_path + "\n";
                // The message goes both to stdout (flushed at once, so it appears before any
                // Python output) and into cubelift.error.
                std::printf("%s", message.c_str());
                std::fflush(stdout);
                PyErr_SetString(EnviError, message.c_str());
                return nullptr;
            }
            // Each "s:l" pair becomes one key with a Python int value, e.g. {"width": 640,
            // "height": 480, "bands": 224}.
            return Py_BuildValue("{s:l,s:l,s:l}", "width", width, "height", height, "bands", bands);
        },
        raiseFailure);
}

// Up to the "--" line followed by a blank line is the signature that CPython exposes as
// __text_signature__ (read by inspect.signature); the rest becomes __doc__.
const char convertWindowDoc[] =
    "convert_window(cube_path, width, num_bands, start, stop, dark_ref_path=None, "
    "white_ref_path=None, normalize=False, log_derive=True, extrema=None, header_offset=0, "
    "byte_order=0, interleave='bil', data_type=12, dark_layout=None, white_layout=None, "
    "calibration=None, out=None, line_step=1, bands=None, samples=None, scaling=None, "
    "ignore_value=None, data=None, data_size=-1, dtype='float32', ranges_only=False)\n--\n\n"
    "Convert lines start to stop of a capture: the same float32 values as\n"
    "convert(cube_path, width, num_bands, dark_ref_path, white_ref_path, normalize,\n"
    "log_derive)[:, start:stop, :], reading only those lines (a reference path without\n"
    "the other, which convert ignores, raises ValueError here). Normalising needs the\n"
    "whole capture's extrema=(min, max) from capture_extrema. header_offset bytes are\n"
    "skipped at the start of the capture; byte_order is 0 (little-endian) or 1\n"
    "(big-endian); interleave is bsq, bil or bip; data_type is an ENVI data type (1, 2,\n"
    "3, 4, 5, 12, 13, 14 or 15). A reference's layout is None for a headerless file\n"
    "(unsigned 16-bit, band-interleaved-by-line, this machine's byte order) or a dict of\n"
    "header_offset, byte_order, interleave and data_type. calibration, the pair that\n"
    "reference_means returns, replaces the reference paths. out, a float32 array of the\n"
    "result's shape whose last axis is contiguous (such as big[:, a:b, :]), receives the\n"
    "result and is returned. line_step, bands and samples select part of the window and\n"
    "read only the bytes it needs: the lines range(start, stop, line_step); the result's\n"
    "bands (after the derivative) listed in bands, in any order, repeats allowed; the\n"
    "samples range(first, end, step) of samples=(first, end, step). The result, of shape\n"
    "(len(bands), lines, samples), equals the same slice of the whole window bit for bit.\n"
    "ignore_value marks no data: stored samples equal to it (compared in the stored type)\n"
    "become NaN, whatever else is done, and normalisation passes over NaN (give the\n"
    "extrema that capture_extrema finds with the same ignore_value). scaling, applied to\n"
    "the stored values before calibration, is a number to divide by or (gains, offsets),\n"
    "value * gain + offset with one of each per band, in float32; a reference's layout\n"
    "takes its own as the key scaling. data holds the capture's bytes in memory, which\n"
    "are then not read from cube_path (which only names them): a bytes-like object, the\n"
    "file from its start (a decompressed file), or a sequence of (offset, bytes-like)\n"
    "parts (ranges fetched from a remote store), with data_size the file's size; reading\n"
    "bytes that no part holds raises cubelift.error. dtype='float64' computes every value\n"
    "in double instead (the references' means stay float32); dtype='native' gives the\n"
    "stored samples in their own type and this machine's byte order, and refuses options\n"
    "that would change them (normalize, log_derive, calibration, scaling, ignore_value);\n"
    "out must then be of that type. ranges_only=True reads no sample and returns the byte\n"
    "ranges of the capture that the call would read instead, an int64 array of (start,\n"
    "stop) rows, ascending, ranges that overlap or touch as one (the references are not\n"
    "read, as they move no range); data_size then gives the file's size without the file.\n"
    "Prints nothing; releases the interpreter lock while it works.";

const char readPixelsDoc[] =
    "read_pixels(cube_path, width, num_bands, lines, samples, dark_ref_path=None, "
    "white_ref_path=None, normalize=False, log_derive=True, extrema=None, header_offset=0, "
    "byte_order=0, interleave='bil', data_type=12, dark_layout=None, white_layout=None, "
    "calibration=None, bands=None, scaling=None, ignore_value=None, data=None, "
    "data_size=-1, dtype='float32', ranges_only=False, workers=1)\n--\n\n"
    "The spectra of the pixels (lines[i], samples[i]): a float32 array of shape (pixels,\n"
    "bands) whose row i equals convert_window(...)[:, lines[i], samples[i]] of the whole\n"
    "capture, bit for bit, reading only those pixels' samples. lines and samples are\n"
    "sequences of the same length of indices inside the capture, in any order, repeats\n"
    "allowed; bands, when given, lists the result's bands to return (after the\n"
    "derivative), in any order. workers threads (at most 64) read shares of many pixels\n"
    "side by side. The other arguments are those of convert_window.\n"
    "Prints nothing; releases the interpreter lock while it works.";

const char bytesReadDoc[] =
    "_bytes_read()\n--\n\n"
    "The bytes that file reads have delivered on the calling thread so far, for tests that\n"
    "check what a call reads.";

const char captureExtremaDoc[] =
    "capture_extrema(cube_path, width, num_bands, dark_ref_path=None, white_ref_path=None, "
    "header_offset=0, byte_order=0, interleave='bil', data_type=12, dark_layout=None, "
    "white_layout=None, calibration=None, workers=1, scaling=None, ignore_value=None, "
    "data=None, data_size=-1, dtype='float32')\n--\n\n"
    "The (min, max) of the whole (calibrated) capture, as convert's normalisation finds\n"
    "them, in one streaming pass, computed in float32 or (dtype='float64') in double; the\n"
    "arguments are those of convert_window. workers\n"
    "threads (at most 64) read parts of the lines side by side where the pass allows it.\n"
    "Prints nothing; releases the interpreter lock while it works.";

// An empty path names no file, as None does.
bool given(const char* path) {
    // A null pointer (None given to a "z" unit) and "" are both treated as no file.
    return path && *path;
}

// Dark and white references calibrate together: false with ValueError naming the
// first one of the pair that is missing.
bool checkReferencePair(const char* dark, const char* white) {
    // Dark is tested first, so when both are missing the message names dark_ref_path.
    const char* missing = !given(dark)    ? "dark_ref_path"
                          : !given(white) ? "white_ref_path"
                                          : nullptr;
    if (!missing) return true;
    PyErr_Format(PyExc_ValueError, "dark and white references calibrate together: %s is missing",
                 missing);
    return false;
}

// Where a result goes: values of the call's output type, strides counted in values.
struct OutArray {
    void* data;
    // Strides count elements, not bytes; a contiguous (3, 10, 640) result has bandStride 6400 and
    // lineStride 640.
    size_t bandStride;
    size_t lineStride;
};

// A call of convert_window, read_pixels or capture_extrema: the capture, its
// references and where its samples lie, and for the first two what to convert.
struct CaptureCall {
    // The pointer and PyObject* fields are borrowed from the call's arguments by
    // PyArg_ParseTupleAndKeywords, so they stay valid only while the call runs. The defaults stand
    // for every argument left out and match the documented ones.
    const char* cube_path = nullptr;
    int width = 0;
    int bands = 0;
    const char* dark = nullptr;
    const char* white = nullptr;
    Py_ssize_t header_offset = 0;
    int byte_order = 0;
    const char* interleave = "bil";
    int data_type = 12;
    PyObject* darkLayoutArg = Py_None;
    PyObject* whiteLayoutArg = Py_None;
    PyObject* calibrationArg = Py_None;
    PyObject* outArg = Py_None;
    Py_ssize_t start = 0;
    Py_ssize_t stop = 0;
    int normalize = 0;
    int derive = 1;
    PyObject* extremaArg = Py_None;
    Py_ssize_t workers = 1;
    Py_ssize_t lineStep = 1;
    PyObject* linesArg = Py_None;
    PyObject* bandsArg = Py_None;
    PyObject* samplesArg = Py_None;
    PyObject* scalingArg = Py_None;
    PyObject* ignoreValueArg = Py_None;
    PyObject* dataArg = Py_None;
    Py_ssize_t dataSize = -1;
    const char* dtype = "float32";
    int rangesOnly = 0;

    // Set by checkCaptureCall.
    SampleType output = SampleType::float32;               // of the values returned
    // HeldBuffer cannot be copied and therefore cannot be moved either, so the vector stores
    // pointers to it. The views are released when the CaptureCall is destroyed, which happens
    // inside guarded's lambda with the interpreter lock held, as HeldBuffer requires.
    std::vector<std::unique_ptr<HeldBuffer>> dataBuffers;  // what data= gives, held
    // Left empty when the capture is read from cube_path; parseHeldData sets it, and files()
    // passes it on to the conversion.
    std::optional<HeldFile> held;  // the capture's bytes when data= gives them
    CaptureLayouts layouts;
    // Only used when normalize is set; convertCall casts it to the output's value type just before
    // converting.
    CubeExtremaOf<double> extrema{0.0, 0.0};  // rounded to float for float32 results
    std::optional<Calibration> calibration;
    std::optional<OutArray> out;
    std::optional<ResultSelection> selection;  // a part of the window, or the pixels

    // Valid only for convert_window, where start <= stop is checked; the other kinds leave both at
    // 0, which gives 0.
    size_t lineCount() const { return static_cast<size_t>(stop - start); }
    // The derivative leaves one band fewer: 10 stored bands with log_derive give 9, while a single
    // band stays 1 because there is nothing to difference.
    size_t outputBands() const { return derive && bands >= 2 ? bands - 1 : bands; }
    // The shape of convert_window's result.
    size_t resultBands() const { return selection ? selection->bands.size() : outputBands(); }
    // For read_pixels each piece is one pixel, so this is the pixel count.
    size_t resultLines() const { return selection ? selection->pieces.size() : lineCount(); }
    size_t resultSamples() const {
        return selection ? selection->sampleCount : static_cast<size_t>(width);
    }
    // An absent reference becomes "", as convert passes it; the held bytes are copied in with the
    // names so the conversion reads from memory when data= gave them.
    CaptureFiles files() const {
        CaptureFiles named{cube_path, dark ? dark : "", white ? white : ""};
        named.captureBytes = held;
        return named;
    }
};

enum class CallKind { window, pixels, extrema };

// Reads extrema=(min, max) into `extrema`.
bool parseExtrema(PyObject* object, CubeExtremaOf<double>* extrema) {
    // Any iterable of exactly two numbers works, since PySequence_Tuple collects it and "dd" then
    // converts each item to double. A non-iterable, a wrong length or a non-number all end up as
    // one TypeError, because the earlier error is cleared; e.g. extrema=[0, 4095] gives min 0.0
    // and max 4095.0.
    OwnedRef pair(PySequence_Tuple(object));
    if (!pair.get() || !PyArg_ParseTuple(pair.get(), "dd", &extrema->min, &extrema->max)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "extrema must be a pair (min, max) of numbers");
        return false;
    }
    return true;
}

// A file's layout from the arguments that describe it; null with ValueError set
// when one of them is out of range.
std::optional<SampleLayout> sampleLayout(Py_ssize_t header_offset, int byte_order,
                                         const char* interleave, int data_type) {
    // The offset is checked here because the size_t cast below would turn a negative value into a
    // huge one.
    if (header_offset < 0) {
        PyErr_Format(PyExc_ValueError, "header_offset must be 0 or more, got %zd", header_offset);
        return std::nullopt;
    }
    if (byte_order != 0 && byte_order != 1) {
        PyErr_Format(PyExc_ValueError,
                     "byte_order must be 0 (little-endian) or 1 (big-endian), got %d", byte_order);
        return std::nullopt;
    }
    // The lookups throw runtime_error for a name or number they do not know; any
    // other exception (memory) goes on to guarded().
    try {
        // The swap flag is true exactly when the file's byte order differs from this machine's:
        // byte_order=1 on a little-endian host gives true != false, so true; byte_order=0 on the
        // same host gives false.
        return SampleLayout{static_cast<size_t>(header_offset),
                            (byte_order == 1) != hostIsBigEndian(), interleaveOf(interleave),
                            sampleTypeOf(data_type)};
    } catch (const std::runtime_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
        return std::nullopt;
    }
}

// `count` numbers of a sequence.
bool numberSequence(PyObject* object, const char* name, size_t count, std::vector<double>* values) {
    // str and bytes pass PySequence_Check but are refused, so a string of the right length cannot
    // pass as numbers.
    const bool sequence =
        PySequence_Check(object) && !PyUnicode_Check(object) && !PyBytes_Check(object);
    OwnedRef items(sequence ? PySequence_Fast(object, "not a sequence") : nullptr);
    // Any failure to get the items and any wrong length give the same ValueError naming the band
    // count; e.g. 3 gains for 4 bands is rejected.
    if (!items.get() || static_cast<size_t>(PySequence_Fast_GET_SIZE(items.get())) != count) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "%s must be a sequence of %zu numbers, one per band", name,
                     count);
        return false;
    }
    values->resize(count);
    for (size_t i = 0; i < count; ++i) {
        const double value =
            PyFloat_AsDouble(PySequence_Fast_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)));
        // A non-numeric item keeps PyFloat_AsDouble's own TypeError rather than the ValueError
        // above.
        if (value == -1.0 && PyErr_Occurred()) return false;
        (*values)[i] = value;
    }
    return true;
}

// Reads scaling= into `meaning`: None, a divisor, or (gains, offsets) with one of
// each per band.
bool parseScaling(PyObject* scaling, size_t bands, ValueMeaning* meaning) {
    if (scaling == Py_None) return true;
    // Only a tuple of exactly two items means (gains, offsets); a list of two is read as a divisor
    // below and fails there.
    if (PyTuple_Check(scaling) && PyTuple_GET_SIZE(scaling) == 2) {
        return numberSequence(PyTuple_GET_ITEM(scaling, 0), "scaling[0] (gains)", bands,
                              &meaning->gains) &&
               numberSequence(PyTuple_GET_ITEM(scaling, 1), "scaling[1] (offsets)", bands,
                              &meaning->offsets);
    }
    // A bool is mapped to 0, which the usability test refuses, so True cannot stand for a divisor
    // of 1.
    const double divisor = is_boolean(scaling) ? 0.0 : PyFloat_AsDouble(scaling);
    // The conversion error of a non-number is dropped so it meets the single ValueError below; its
    // NaN-free -1.0 fails no test, so only the cleared error marks it.
    if (divisor == -1.0 && PyErr_Occurred()) PyErr_Clear();
    // Usable in float too: within its range (checked before the cast) and not rounded to 0.
    const bool usable = std::isfinite(divisor) &&
                        std::fabs(divisor) <= std::numeric_limits<float>::max() &&
                        static_cast<float>(divisor) != 0.0f;
    if (!usable) {
        PyErr_SetString(PyExc_ValueError,
                        "scaling must be None, a finite number other than 0 to divide by, or "
                        "(gains, offsets) with one of each per band");
        return false;
    }
    meaning->divisor = divisor;
    return true;
}

// Reads ignore_value= (None, an int or a float) into `meaning` as a sample of `type`.
bool parseIgnoreValue(PyObject* value, SampleType type, ValueMeaning* meaning) {
    if (value == Py_None) return true;
    GivenNumber number;
    // bool is a subclass of int in Python, so True and False are refused here and fall through to
    // the TypeError.
    if (PyLong_Check(value) && !is_boolean(value)) {
        int overflow = 0;
        // overflow comes back +1 for values above the long long range and -1 for values below it,
        // with -1 returned and no exception set.
        const long long integer = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (integer == -1 && PyErr_Occurred()) return false;
        if (overflow == 0) {
            number = static_cast<std::int64_t>(integer);
        } else {
            // A positive overflow may still fit in 64 unsigned bits: 2**63 does, while 2**64 makes
            // PyLong_AsUnsignedLongLong raise OverflowError, so fits becomes false. A negative
            // overflow never tries the unsigned path.
            const unsigned long long positive = overflow > 0 ? PyLong_AsUnsignedLongLong(value) : 0;
            const bool fits = overflow > 0 && !PyErr_Occurred();
            // Clears the OverflowError of a value beyond 64 bits, which is turned into NaN instead
            // of being raised.
            PyErr_Clear();
            // Beyond 64 bits no sample equals it, as no sample equals NaN.
            number = fits ? GivenNumber{static_cast<std::uint64_t>(positive)}
                          : GivenNumber{std::numeric_limits<double>::quiet_NaN()};
        }
    } else if (PyFloat_Check(value)) {
        number = PyFloat_AS_DOUBLE(value);
    } else {
        PyErr_Format(PyExc_TypeError, "ignore_value must be an int, a float or None, not %.100s",
                     Py_TYPE(value)->tp_name);
        return false;
    }
    // The marker is converted into the capture's stored type here, once, so that samples are
    // compared in that type.
    meaning->noData = true;
    meaning->ignoredSample = sampleEqualTo(type, number);
    return true;
}

// Holds `buffer` as the bytes of the capture from `offset` on.
bool holdSegment(CaptureCall& c, PyObject* buffer, Py_ssize_t offset, HeldFile& file) {
    // Tested before the size_t cast, which would turn a negative offset into a huge position.
    if (offset < 0) {
        PyErr_Format(PyExc_ValueError, "data offsets must be 0 or more, got %zd", offset);
        return false;
    }
    // Allocated before hold is called so that a failure leaves nothing in dataBuffers; the
    // unique_ptr frees it on the early return.
    auto held = std::make_unique<HeldBuffer>();
    if (!held->hold(buffer, "data")) return false;
    // The segment keeps only the buffer's address and length; ownership passes to c.dataBuffers on
    // the next line, so those bytes stay held for as long as the CaptureCall lives.
    file.segments.push_back(HeldSegment{static_cast<size_t>(offset), held->bytes(), held->size()});
    c.dataBuffers.push_back(std::move(held));
    return true;
}

// Reads data= (a bytes-like object holding the file from its start, or a sequence of
// (offset, bytes-like) parts) and data_size= (the file's size; by default where the
// furthest part ends).
bool parseHeldData(CaptureCall& c) {
    if (c.dataArg == Py_None) {
        // Byte ranges need the file's size alone, which data_size may give instead of the file.
        if (c.rangesOnly && c.dataSize >= 0) c.held = HeldFile{{}, static_cast<size_t>(c.dataSize)};
        return true;
    }
    HeldFile file{{}, 0};
    // Tested before the sequence form because bytes and bytearray are sequences too; a buffer
    // always means the whole file from offset 0.
    if (PyObject_CheckBuffer(c.dataArg)) {
        if (!holdSegment(c, c.dataArg, 0, file)) return false;
    } else {
        OwnedRef parts(PySequence_Check(c.dataArg)
                           ? PySequence_Fast(c.dataArg, "data must be a sequence")
                           : nullptr);
        if (!parts.get()) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError,
                            "data must be a bytes-like object or a sequence of (offset, "
                            "bytes-like) parts");
            return false;
        }
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(parts.get()); ++i) {
            Py_ssize_t offset = 0;
            PyObject* buffer = nullptr;
            PyObject* part = PySequence_Fast_GET_ITEM(parts.get(), i);
            // Only tuples are accepted as parts, so a part given as a list [offset, bytes] fails
            // with the TypeError naming its index.
            if (!PyTuple_Check(part) || !PyArg_ParseTuple(part, "nO", &offset, &buffer)) {
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError, "data[%zd] must be a pair (offset, bytes-like)", i);
                return false;
            }
            if (!holdSegment(c, buffer, offset, file)) return false;
        }
    }
    for (const HeldSegment& segment : file.segments) {
        // The size defaults to where the furthest part ends: parts at (0, 100 bytes) and (4096,
        // 512 bytes) give 4608.
        file.size = std::max(file.size, segment.offset + segment.size);
    }
    // data_size, when given, replaces that end even if it is smaller.
    if (c.dataSize >= 0) file.size = static_cast<size_t>(c.dataSize);
    c.held = std::move(file);
    return true;
}

// A reference's layout from a mapping with the optional keys header_offset,
// byte_order, interleave, data_type and scaling; None means a headerless reference.
bool referenceLayout(PyObject* mapping, const char* name, size_t bands,
                     std::optional<SampleLayout>* layout) {
    if (mapping == Py_None) return true;
    if (!PyDict_Check(mapping)) {
        PyErr_Format(PyExc_TypeError,
                     "%s must be a dict with the keys interleave, data_type, byte_order, "
                     "header_offset and scaling, or None",
                     name);
        return false;
    }
    static const char* kwlist[] = {"header_offset", "byte_order", "interleave",
                                   "data_type",     "scaling",    nullptr};
    Py_ssize_t header_offset = 0;
    // Defaulting to the host's order makes sampleLayout's swap flag false on either kind of
    // machine: (1 == 1) != true and (0 == 1) != false are both false.
    int byte_order = hostIsBigEndian() ? 1 : 0;
    const char* interleave = "bil";
    int data_type = 12;
    PyObject* scaling = Py_None;
    // Parsing the dict as keywords of an empty argument tuple makes PyArg_ParseTupleAndKeywords
    // refuse unknown keys and mistyped values with a TypeError of its own, and fill in only the
    // keys present.
    OwnedRef noArgs(PyTuple_New(0));
    if (!noArgs.get() || !PyArg_ParseTupleAndKeywords(
                             noArgs.get(), mapping, "|nisiO", const_cast<char**>(kwlist),
                             &header_offset, &byte_order, &interleave, &data_type, &scaling)) {
        return false;
    }
    *layout = sampleLayout(header_offset, byte_order, interleave, data_type);
    // The layout is stored first so that the reference's scaling lands in its own meaning, not in
    // the capture's.
    return layout->has_value() && parseScaling(scaling, bands, &(*layout)->meaning);
}

// Reads calibration=(dark means, white - dark means), two float32 arrays of shape
// (bands, samples), into `calibration`; `extents` receives where they lie.
bool parseCalibration(PyObject* pair, size_t bands, size_t width, Calibration* calibration,
                      MemoryExtent extents[2]) {
    // Exactly a two-item tuple; a list holding the same two arrays is refused.
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
        PyErr_SetString(PyExc_ValueError,
                        "calibration must be the pair (dark means, white - dark means) that "
                        "reference_means returns");
        return false;
    }
    // Both arrays must have the full stored band count and the width, not the band count after the
    // derivative; the second array is examined only when the first succeeds.
    return float_matrix(PyTuple_GET_ITEM(pair, 0), "calibration[0] (dark means)", bands, width,
                        &calibration->dark, &extents[0]) &&
           float_matrix(PyTuple_GET_ITEM(pair, 1), "calibration[1] (white - dark means)", bands,
                        width, &calibration->range, &extents[1]);
}

// A call's references: both paths, or none, or the calibration they define.
bool checkReferences(const CaptureCall& c) {
    // This tests the raw pointers, so even an empty path conflicts with calibration, unlike the
    // given() tests below.
    if (c.calibrationArg != Py_None && (c.dark || c.white)) {
        PyErr_SetString(PyExc_ValueError,
                        "give either calibration or dark_ref_path and white_ref_path, not both");
        return false;
    }
    // No reference at all is accepted; one or both named sends the pair to checkReferencePair,
    // which wants both.
    return (!given(c.dark) && !given(c.white)) || checkReferencePair(c.dark, c.white);
}

// The ints of a sequence (a list, a tuple, a NumPy array of integers); false with
// TypeError set when `object` is not one. `name` names it in the message.
bool intSequence(PyObject* object, const char* name, std::vector<Py_ssize_t>* values) {
    // The NumPy fast path: 1 means the array was taken, -1 means its exception is set; 0 means it
    // is not such an array and the generic sequence path below runs.
    if (const int taken = integer_array_values(object, values)) return taken > 0;
    const bool sequence =
        PySequence_Check(object) && !PyUnicode_Check(object) && !PyBytes_Check(object);
    OwnedRef items(sequence ? PySequence_Fast(object, "not a sequence") : nullptr);
    if (!items.get()) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s must be a sequence of ints, not %.100s", name,
                     Py_TYPE(object)->tp_name);
        return false;
    }
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    values->resize(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        // PyIndex_Check accepts any object with __index__, such as NumPy integer scalars; bools
        // are refused first because they have __index__ too.
        if (is_boolean(item) || !PyIndex_Check(item)) {
            PyErr_Format(PyExc_TypeError, "%s[%zd] must be an int, not %.100s", name, i,
                         Py_TYPE(item)->tp_name);
            return false;
        }
        // Beyond the range of Py_ssize_t, clipped: out of range whatever the capture.
        const Py_ssize_t value = PyNumber_AsSsize_t(item, nullptr);
        if (value == -1 && PyErr_Occurred()) return false;
        (*values)[static_cast<size_t>(i)] = value;
    }
    return true;
}

// The bands of a window or of pixels: those of bands= (at least one, each a band of
// the result), or every band of the result.
bool selectedBands(const CaptureCall& c, std::vector<size_t>* bands) {
    // Bands are counted after the derivative: num_bands=10 with log_derive allows 0 to 8.
    const size_t resultBands = c.outputBands();
    if (c.bandsArg == Py_None) {
        bands->resize(resultBands);
        std::iota(bands->begin(), bands->end(), size_t{0});
        return true;
    }
    std::vector<Py_ssize_t> given;
    if (!intSequence(c.bandsArg, "bands", &given)) return false;
    if (given.empty()) {
        PyErr_SetString(PyExc_ValueError, "bands must name at least one band");
        return false;
    }
    // Each index is checked but duplicates and order are kept, so bands=[3, 3, 0] returns three
    // bands.
    for (size_t i = 0; i < given.size(); ++i) {
        if (given[i] < 0 || static_cast<size_t>(given[i]) >= resultBands) {
            PyErr_Format(PyExc_ValueError,
                         "bands[%zu] = %zd lies outside the result's %zu bands (0 to %zu)", i,
                         given[i], resultBands, resultBands - 1);
            return false;
        }
    }
    bands->assign(given.begin(), given.end());
    return true;
}

// The samples of a window: range(*samples) of samples=(start, stop, step), or all.
bool selectedSamples(const CaptureCall& c, Stride* samples) {
    const auto width = static_cast<size_t>(c.width);
    *samples = Stride{0, width, 1};
    if (c.samplesArg == Py_None) return true;
    std::vector<Py_ssize_t> given;
    if (!intSequence(c.samplesArg, "samples", &given)) return false;
    // Exactly three values; width 640 accepts (0, 640, 2) but refuses (10, 10, 1), where stop is
    // not above start, and (0, 641, 1), where stop exceeds the width.
    if (given.size() != 3 || given[0] < 0 || given[1] <= given[0] ||
        static_cast<size_t>(given[1]) > width || given[2] < 1) {
        // The message shows the triple when three values came, otherwise how many arrived, e.g. "2
        // values".
        const std::string shown = given.size() == 3 ? "(" + std::to_string(given[0]) + ", " +
                                                          std::to_string(given[1]) + ", " +
                                                          std::to_string(given[2]) + ")"
                                                    : std::to_string(given.size()) + " values";
        PyErr_Format(PyExc_ValueError,
                     "samples must be (start, stop, step) with 0 <= start < stop <= width (%zu) "
                     "and step >= 1, got %s",
                     width, shown.c_str());
        return false;
    }
    *samples = Stride{static_cast<size_t>(given[0]), static_cast<size_t>(given[1]),
                      static_cast<size_t>(given[2])};
    return true;
}

// The pixels of read_pixels, (lines[i], samples[i]): at least one, each line 0 or
// more (the capture's height is checked once it is open) and each sample in the width.
bool selectedPixels(const CaptureCall& c, std::vector<LinePiece>* pixels) {
    std::vector<Py_ssize_t> lines, samples;
    if (!intSequence(c.linesArg, "lines", &lines) ||
        !intSequence(c.samplesArg, "samples", &samples)) {
        return false;
    }
    // An empty pair is refused too, so a pixel selection always has at least one piece.
    if (lines.size() != samples.size() || lines.empty()) {
        PyErr_Format(PyExc_ValueError,
                     "lines and samples must name at least one pixel each, the same number, got "
                     "%zu lines and %zu samples",
                     lines.size(), samples.size());
        return false;
    }
    pixels->resize(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        // Only the lower bound is known here; readPixels tests each line against the capture's
        // height once the file is open.
        if (lines[i] < 0) {
            PyErr_Format(PyExc_ValueError, "lines[%zu] = %zd is negative", i, lines[i]);
            return false;
        }
        if (samples[i] < 0 || samples[i] >= c.width) {
            PyErr_Format(PyExc_ValueError,
                         "samples[%zu] = %zd lies outside the capture's %d samples (0 to %d)", i,
                         samples[i], c.width, c.width - 1);
            return false;
        }
        (*pixels)[i] = LinePiece{static_cast<size_t>(lines[i]), static_cast<size_t>(samples[i])};
    }
    return true;
}

// The selection of a window (when line_step, bands or samples ask for part of it) or
// of pixels.
bool parseSelection(CaptureCall& c, CallKind kind) {
    // read_pixels never sets line_step, so it keeps its default of 1 and this test does not apply
    // to it.
    if (kind == CallKind::window && c.lineStep < 1) {
        PyErr_Format(PyExc_ValueError, "line_step must be at least 1, got %zd", c.lineStep);
        return false;
    }
    // A window that keeps every default leaves selection empty, and convertCall then converts
    // lines start to stop as a whole instead of a selection.
    const bool selects = kind == CallKind::pixels ||
                         (kind == CallKind::window &&
                          (c.lineStep != 1 || c.bandsArg != Py_None || c.samplesArg != Py_None));
    if (!selects) return true;
    std::vector<size_t> bands;
    if (!selectedBands(c, &bands)) return false;
    if (kind == CallKind::pixels) {
        std::vector<LinePiece> pixels;
        if (!selectedPixels(c, &pixels)) return false;
        c.selection = ResultSelection{std::move(bands), std::move(pixels)};
        return true;
    }
    Stride samples{0, 0, 1};
    if (!selectedSamples(c, &samples)) return false;
    // start and stop were checked earlier in checkCaptureCall (0 <= start <= stop), so these casts
    // keep their values.
    const Stride lines{static_cast<size_t>(c.start), static_cast<size_t>(c.stop),
                       static_cast<size_t>(c.lineStep)};
    c.selection = windowSelection(std::move(bands), lines, samples);
    return true;
}

// The option of a call that computes values, which stored samples given as they are
// cannot have; null when there is none.
const char* computingOption(const CaptureCall& c) {
    if (c.normalize) return "normalize";
    // With a single band log_derive leaves the sample unchanged (outputBands() keeps it), so it
    // does not count as computing.
    if (c.derive && c.bands >= 2) return "log_derive";
    if (c.calibrationArg != Py_None || given(c.dark) || given(c.white)) return "calibration";
    if (c.scalingArg != Py_None) return "scaling";
    // The options are tested in this order, so the message names only the first one that conflicts
    // with dtype='native'.
    if (c.ignoreValueArg != Py_None) return "ignore_value (integer samples hold no NaN)";
    return nullptr;
}

// Reads dtype= into the call's output type: float32, float64, or native (the stored
// type, in this machine's byte order, for windows and pixels that compute nothing).
bool parseOutputType(CaptureCall& c, CallKind kind) {
    const std::string dtype = c.dtype;
    if (dtype == "float32" || dtype == "float64") {
        c.output = dtype == "float32" ? SampleType::float32 : SampleType::float64;
        return true;
    }
    // capture_extrema has no 'native', and its message omits that choice accordingly.
    if (dtype != "native" || kind == CallKind::extrema) {
        PyErr_Format(PyExc_ValueError, "dtype must be 'float32', 'float64'%s, not '%s'",
                     kind == CallKind::extrema ? "" : " or 'native'", c.dtype);
        return false;
    }
    if (const char* option = computingOption(c)) {
        PyErr_Format(PyExc_ValueError,
                     "dtype='native' gives the stored samples, which %s would change; use "
                     "'float32' or 'float64'",
                     option);
        return false;
    }
    // Depends on checkCaptureCall having stored c.layouts.capture before calling this, since the
    // native type is the capture's stored type.
    c.output = c.layouts.capture.type;
    return true;
}

// Checks calibration= and out= of a call: out may not overlap the calibration.
bool checkCalibrationAndOut(CaptureCall& c, CallKind kind) {
    // The two extents stay {null, null} without a calibration and then match no out array in the
    // overlap test.
    MemoryExtent inputs[2] = {{nullptr, nullptr}, {nullptr, nullptr}};
    if (c.calibrationArg != Py_None) {
        Calibration calibration;
        if (!parseCalibration(c.calibrationArg, static_cast<size_t>(c.bands),
                              static_cast<size_t>(c.width), &calibration, inputs)) {
            return false;
        }
        c.calibration = std::move(calibration);
    }
    // Only convert_window takes out; the calibration is parsed for every kind of call.
    if (kind != CallKind::window || c.outArg == Py_None) return true;
    size_t bandStride = 0, lineStride = 0;
    MemoryExtent outExtent{nullptr, nullptr};
    // The shape and type must already be final: parseSelection and parseOutputType have run before
    // this point.
    void* data = array_destination(c.outArg, c.output, c.resultBands(), c.resultLines(),
                                   c.resultSamples(), &bandStride, &lineStride, &outExtent);
    // array_destination has set ValueError when it returns null.
    if (!data) return false;
    if (outExtent.overlaps(inputs[0]) || outExtent.overlaps(inputs[1])) {
        PyErr_SetString(PyExc_ValueError, "out must not overlap the calibration arrays");
        return false;
    }
    c.out = OutArray{data, bandStride, lineStride};
    return true;
}

// Checks the arguments that both functions take, then those of a window.
bool checkCaptureCall(CaptureCall& c, CallKind kind) {
    if (!checkGeometry(c.width, c.bands)) return false;
    if (c.workers < 1) {
        PyErr_Format(PyExc_ValueError, "workers must be at least 1, got %zd", c.workers);
        return false;
    }
    // Only windows have start and stop; the other kinds keep both at 0.
    if (kind == CallKind::window && (c.start < 0 || c.stop < c.start)) {
        PyErr_Format(PyExc_ValueError, "need 0 <= start <= stop, got start=%zd, stop=%zd", c.start,
                     c.stop);
        return false;
    }
    // The selection is parsed before the layouts; it needs only width, num_bands and log_derive,
    // which parsing has already set.
    if (!parseSelection(c, kind)) return false;
    const std::optional<SampleLayout> layout =
        sampleLayout(c.header_offset, c.byte_order, c.interleave, c.data_type);
    const auto bands = static_cast<size_t>(c.bands);
    // The && chain stops at the first failure, so the first bad layout's error is the one raised.
    if (!layout || !referenceLayout(c.darkLayoutArg, "dark_layout", bands, &c.layouts.dark) ||
        !referenceLayout(c.whiteLayoutArg, "white_layout", bands, &c.layouts.white)) {
        return false;
    }
    // Copied before its meaning is filled in, so scaling and ignore_value are stored in the
    // capture's layout and not in `layout`.
    c.layouts.capture = *layout;
    ValueMeaning& meaning = c.layouts.capture.meaning;
    // parseIgnoreValue needs the stored type to convert the marker, and parseOutputType needs
    // c.layouts.capture, so this order must hold.
    if (!parseScaling(c.scalingArg, bands, &meaning) ||
        !parseIgnoreValue(c.ignoreValueArg, layout->type, &meaning) || !parseHeldData(c) ||
        !parseOutputType(c, kind)) {
        return false;
    }
    if (!checkReferences(c) || !checkCalibrationAndOut(c, kind)) return false;
    // Without normalize an extrema argument is ignored; with it, a missing extrema is a ValueError
    // because the window alone cannot give the whole capture's range.
    if (!c.normalize) return true;
    if (c.extremaArg == Py_None) {
        PyErr_SetString(PyExc_ValueError,
                        "normalize=True needs extrema=(min, max) of the whole capture, as "
                        "capture_extrema returns them");
        return false;
    }
    return parseExtrema(c.extremaArg, &c.extrema);
}

// Parses and checks the arguments of convert_window, read_pixels or capture_extrema.
bool parseCaptureCall(PyObject* args, PyObject* keywds, CallKind kind, CaptureCall& c) {
    bool parsed;
    if (kind == CallKind::window) {
        static const char* kwlist[] = {
            "cube_path",     "width",          "num_bands",    "start",      "stop",
            "dark_ref_path", "white_ref_path", "normalize",    "log_derive", "extrema",
            "header_offset", "byte_order",     "interleave",   "data_type",  "dark_layout",
            "white_layout",  "calibration",    "out",          "line_step",  "bands",
            "samples",       "scaling",        "ignore_value", "data",       "data_size",
            "dtype",         "ranges_only",    nullptr};
        // Each format unit matches one pointer in order: "n" fills Py_ssize_t, "p" stores a truth
        // value as int, "z" allows None, and the five units before "|" are required.
        parsed = PyArg_ParseTupleAndKeywords(
            args, keywds, "siinn|zzppOnisiOOOOnOOOOOnsp", const_cast<char**>(kwlist), &c.cube_path,
            &c.width, &c.bands, &c.start, &c.stop, &c.dark, &c.white, &c.normalize, &c.derive,
            &c.extremaArg, &c.header_offset, &c.byte_order, &c.interleave, &c.data_type,
            &c.darkLayoutArg, &c.whiteLayoutArg, &c.calibrationArg, &c.outArg, &c.lineStep,
            &c.bandsArg, &c.samplesArg, &c.scalingArg, &c.ignoreValueArg, &c.dataArg, &c.dataSize,
            &c.dtype, &c.rangesOnly);
    } else if (kind == CallKind::pixels) {
        static const char* kwlist[] = {
            "cube_path",     "width",          "num_bands",  "lines",       "samples",
            "dark_ref_path", "white_ref_path", "normalize",  "log_derive",  "extrema",
            "header_offset", "byte_order",     "interleave", "data_type",   "dark_layout",
            "white_layout",  "calibration",    "bands",      "scaling",     "ignore_value",
            "data",          "data_size",      "dtype",      "ranges_only", "workers",
            nullptr};
        // lines and samples are taken as arbitrary objects here; selectedPixels converts them
        // later.
        parsed = PyArg_ParseTupleAndKeywords(
            args, keywds, "siiOO|zzppOnisiOOOOOOOnspn", const_cast<char**>(kwlist), &c.cube_path,
            &c.width, &c.bands, &c.linesArg, &c.samplesArg, &c.dark, &c.white, &c.normalize,
            &c.derive, &c.extremaArg, &c.header_offset, &c.byte_order, &c.interleave, &c.data_type,
            &c.darkLayoutArg, &c.whiteLayoutArg, &c.calibrationArg, &c.bandsArg, &c.scalingArg,
            &c.ignoreValueArg, &c.dataArg, &c.dataSize, &c.dtype, &c.rangesOnly, &c.workers);
    } else {
        static const char* kwlist[] = {
            "cube_path",     "width",       "num_bands",  "dark_ref_path", "white_ref_path",
            "header_offset", "byte_order",  "interleave", "data_type",     "dark_layout",
            "white_layout",  "calibration", "workers",    "scaling",       "ignore_value",
            "data",          "data_size",   "dtype",      nullptr};
        // capture_extrema takes no normalize, log_derive, extrema, out or selection, so those
        // fields keep their defaults (normalize 0, log_derive 1).
        parsed = PyArg_ParseTupleAndKeywords(
            args, keywds, "sii|zznisiOOOnOOOns", const_cast<char**>(kwlist), &c.cube_path, &c.width,
            &c.bands, &c.dark, &c.white, &c.header_offset, &c.byte_order, &c.interleave,
            &c.data_type, &c.darkLayoutArg, &c.whiteLayoutArg, &c.calibrationArg, &c.workers,
            &c.scalingArg, &c.ignoreValueArg, &c.dataArg, &c.dataSize, &c.dtype);
    }
    return parsed && checkCaptureCall(c, kind);
}

// The conversion a call asks for; it takes over the call's calibration. `check` sees
// the capture before any reference is read.
CaptureConversion openCall(CaptureCall& c, ConversionSteps steps,
                           const CaptureCheck& check = nullptr) {
    // With a calibration only the capture's layout is passed, since no reference file is read;
    // std::move leaves c.calibration unusable for a second open.
    const auto width = static_cast<size_t>(c.width);
    const auto bands = static_cast<size_t>(c.bands);
    if (c.calibration) {
        return openConversion(c.files(), width, bands, steps, c.layouts.capture,
                              std::move(c.calibration), check);
    }
    return openConversion(c.files(), width, bands, steps, c.layouts, check);
}

// Opens the call's conversion without the interpreter lock, has `destination` make
// the array to return (with the lock) and where to write into it, then converts into
// it without the lock, in the call's output type: the whole window, or the call's
// selection.
template <class Destination>
PyObject* convertCall(CaptureCall& call, const CaptureCheck& check, Destination&& destination) {
    std::optional<CaptureConversion> conversion;
    {
        // Opening reads files, so it runs without the lock; openCall touches no Python object, as
        // it only reads strings and held bytes already taken out of the arguments.
        WithoutGil unlocked;
        conversion.emplace(
            openCall(call, ConversionSteps{1.0f, call.normalize != 0, call.derive != 0}, check));
    }
    OwnedRef result;
    // The destination runs with the lock held, since it creates a NumPy array or takes a reference
    // to out.
    const OutArray out = destination(result);
    withSampleType(call.output, [&](auto sample) {
        using V = decltype(sample);
        // V is the type of the value withSampleType passes in, and out.data is read as V*, so the
        // destination must have made an array of call.output's type.
        const CubeViewOf<V> dest{static_cast<V*>(out.data), out.bandStride, out.lineStride};
        const CubeExtremaOf<V> given{static_cast<V>(call.extrema.min),
                                     static_cast<V>(call.extrema.max)};
        // Null when not normalising; for dtype='native' normalize is always off, so the casts of
        // the extrema above go unused.
        const CubeExtremaOf<V>* extrema = call.normalize ? &given : nullptr;
        // Released only after every Python object the lambda needs has been read. If the
        // conversion throws, this destructor retakes the lock before the exception reaches guarded
        // and before result is dropped.
        WithoutGil unlocked;
        if (call.selection) {
            // Read_pixels always has a selection; convert_window passes workers at its default of
            // 1, since it has no workers argument.
            conversion->convertSelection<V>(*call.selection, extrema, dest,
                                            static_cast<size_t>(call.workers));
        } else {
            conversion->convertLines<V>(static_cast<size_t>(call.start), call.lineCount(), extrema,
                                        dest);
        }
    });
    // The new array, or out with one more reference, goes to the caller.
    return result.release();
}

// The byte ranges of the capture that the call's conversion would read, as an int64
// array of (start, stop) rows; the references are not read, since they move no range.
PyObject* rangesCall(CaptureCall& call, const CaptureCheck& check) {
    std::vector<ByteRange> ranges;
    {
        WithoutGil unlocked;
        // The calibration is std::nullopt and only the capture's layout is passed, so no reference
        // is opened; the lines or pixels are still checked against the capture's height.
        const CaptureConversion conversion = openConversion(
            call.files(), static_cast<size_t>(call.width), static_cast<size_t>(call.bands),
            ConversionSteps{1.0f, call.normalize != 0, call.derive != 0}, call.layouts.capture,
            std::nullopt, check);
        ranges = call.selection
                     ? conversion.selectionRanges(*call.selection)
                     : conversion.lineRanges(static_cast<size_t>(call.start), call.lineCount());
    }
    // An empty list of ranges gives an array of shape (0, 2).
    OwnedRef result(new_matrix(ranges.size(), 2, npy_type_of(SampleType::int64)));
    if (!result.get()) throw PythonErrorSet{};
    // Rows are written in C order as (start, stop): a range at offset 512 of length 1024 becomes
    // the row (512, 1536).
    auto* bounds = static_cast<std::int64_t*>(ndarray_data(result.get()));
    for (const ByteRange& range : ranges) {
        *bounds++ = static_cast<std::int64_t>(range.offset);
        *bounds++ = static_cast<std::int64_t>(range.offset + range.length);
    }
    return result.release();
}

PyObject* convertWindow(PyObject* /*self*/, PyObject* args, PyObject* keywds) {
    return guarded(
        [&]() -> PyObject* {
            CaptureCall call;
            if (!parseCaptureCall(args, keywds, CallKind::window, call)) return nullptr;
            // Runs when the capture is opened, before any reference is read, so lines beyond the
            // capture fail without reading a reference.
            const auto checkLines = [&](const LineSource& capture) {
                checkLinesIn(capture, static_cast<size_t>(call.start), call.lineCount());
            };
            if (call.rangesOnly) return rangesCall(call, checkLines);
            return convertCall(call, checkLines, [&](OwnedRef& result) {
                // The caller's out array is returned itself; Py_INCREF gives result its own
                // reference, which reset then holds.
                if (call.out) {
                    Py_INCREF(call.outArg);
                    result.reset(call.outArg);
                    return *call.out;
                }
                const size_t lines = call.resultLines(), samples = call.resultSamples();
                result.reset(
                    new_ndarray(call.resultBands(), lines, samples, npy_type_of(call.output)));
                if (!result.get()) throw PythonErrorSet{};
                // A fresh array is contiguous: 3 bands of 10 lines by 640 samples give a band
                // stride of 6400 and a line stride of 640.
                return OutArray{ndarray_data(result.get()), lines * samples, samples};
            });
        },
        raisePlain);
}

PyObject* readPixels(PyObject* /*self*/, PyObject* args, PyObject* keywds) {
    return guarded(
        [&]() -> PyObject* {
            CaptureCall call;
            if (!parseCaptureCall(args, keywds, CallKind::pixels, call)) return nullptr;
            // parseSelection always sets a selection for read_pixels, so this dereference has a
            // value.
            const std::vector<LinePiece>& pixels = call.selection->pieces;
            const auto checkLines = [&](const LineSource& capture) {
                for (size_t i = 0; i < pixels.size(); ++i) {
                    if (pixels[i].line >= capture.height()) {
                        // Thrown without the lock, during the open; guarded turns it into a
                        // ValueError such as "lines[2] = 900 lies outside cube.raw, which holds
                        // 480 lines".
                        throw BadArgument("lines[" + std::to_string(i) +
                                          "] = " + std::to_string(pixels[i].line) +
                                          " lies outside " + capture.path() + ", which holds " +
                                          std::to_string(capture.height()) + " lines");
                    }
                }
            };
            if (call.rangesOnly) return rangesCall(call, checkLines);
            return convertCall(call, checkLines, [&](OwnedRef& result) {
                const size_t bands = call.resultBands();
                // The result has shape (pixels, bands), its bands being those chosen by bands= or
                // all of the result's bands.
                result.reset(new_matrix(pixels.size(), bands, npy_type_of(call.output)));
                if (!result.get()) throw PythonErrorSet{};
                // Pixel p's band k at p * bands + k.
                return OutArray{ndarray_data(result.get()), 1, bands};
            });
        },
        raisePlain);
}

PyObject* bytesRead(PyObject* /*self*/, PyObject* /*args*/) {
    // Counts only this thread's reads, so worker threads of another call do not appear here.
    return guarded([]() { return PyLong_FromSize_t(bytesReadOnThisThread()); }, raisePlain);
}

PyObject* captureExtrema(PyObject* /*self*/, PyObject* args, PyObject* keywds) {
    return guarded(
        [&]() -> PyObject* {
            CaptureCall call;
            if (!parseCaptureCall(args, keywds, CallKind::extrema, call)) return nullptr;
            CubeExtremaOf<double> extrema{0.0, 0.0};
            {
                WithoutGil unlocked;
                // Threads beyond a few dozen only add memory for their ranges.
                constexpr Py_ssize_t mostThreads = 64;
                // workers is at least 1, checked earlier, so threads lies between 1 and 64.
                const auto threads = static_cast<size_t>(std::min(call.workers, mostThreads));
                const CaptureConversion conversion = openCall(call, ConversionSteps{});
                // float64 computes in double throughout; the float result is widened to double,
                // which represents every float exactly.
                if (call.output == SampleType::float64) {
                    extrema = conversion.extrema<double>(threads);
                } else {
                    const CubeExtrema found = conversion.extrema<float>(threads);
                    extrema = {found.min, found.max};
                }
            }
            // Returned as a tuple of two Python floats, the form that extrema= accepts back.
            return Py_BuildValue("(dd)", extrema.min, extrema.max);
        },
        raisePlain);
}

const char referenceMeansDoc[] =
    "reference_means(dark_ref_path, white_ref_path, width, num_bands, dark_layout=None, "
    "white_layout=None)\n--\n\n"
    "The calibration that a dark and a white reference define, computed once: the pair\n"
    "(dark means, white means - dark means) of float32 arrays of shape (num_bands, width),\n"
    "which convert_window and capture_extrema take as calibration= instead of the reference\n"
    "paths, with the same results bit for bit. A layout is None for a headerless reference\n"
    "(unsigned 16-bit, band-interleaved-by-line, this machine's byte order), or a dict of\n"
    "header_offset, byte_order, interleave, data_type and scaling (as convert_window takes\n"
    "it). Releases the interpreter lock.";

PyObject* referenceMeans(PyObject* /*self*/, PyObject* args, PyObject* keywds) {
    return guarded(
        [&]() -> PyObject* {
            static const char* kwlist[] = {"dark_ref_path", "white_ref_path", "width", "num_bands",
                                           "dark_layout",   "white_layout",   nullptr};
            const char* dark = nullptr;
            const char* white = nullptr;
            int width = 0, bands = 0;
            PyObject* darkLayout = Py_None;
            PyObject* whiteLayout = Py_None;
            CaptureLayouts layouts;
            // "zz" lets None through for both paths so that checkReferencePair can name the
            // missing one in a ValueError, instead of a TypeError from parsing.
            if (!PyArg_ParseTupleAndKeywords(args, keywds, "zzii|OO", const_cast<char**>(kwlist),
                                             &dark, &white, &width, &bands, &darkLayout,
                                             &whiteLayout) ||
                !checkReferencePair(dark, white) || !checkGeometry(width, bands) ||
                !referenceLayout(darkLayout, "dark_layout", static_cast<size_t>(bands),
                                 &layouts.dark) ||
                !referenceLayout(whiteLayout, "white_layout", static_cast<size_t>(bands),
                                 &layouts.white)) {
                return nullptr;
            }
            std::optional<Calibration> calibration;
            {
                WithoutGil unlocked;
                // The capture's path is empty, since only the two references are read.
                calibration = referenceCalibration({"", dark, white}, static_cast<size_t>(width),
                                                   static_cast<size_t>(bands), layouts);
            }
            const auto rows = static_cast<size_t>(bands);
            const auto columns = static_cast<size_t>(width);
            OwnedRef darkMeans(float_matrix_copy(calibration->dark, rows, columns));
            // The second copy is skipped when the first failed, so only one NumPy exception is
            // ever set.
            OwnedRef range(darkMeans.get() ? float_matrix_copy(calibration->range, rows, columns)
                                           : nullptr);
            if (!range.get()) throw PythonErrorSet{};
            // PyTuple_Pack takes its own references, and the two OwnedRefs drop theirs on return;
            // a null from it carries its own exception.
            return PyTuple_Pack(2, darkMeans.get(), range.get());
        },
        raisePlain);
}

const char readHeaderDoc[] =
    "read_header(cube_hdr_path, source=None)\n--\n\n"
    "Every field of an ENVI header, as a dict of lower-cased key to value: a braced value\n"
    "becomes the list of its comma-separated items, except description, which stays the\n"
    "text inside its braces. Text that is not UTF-8 is read as latin-1. Lines that are\n"
    "not 'key = value' are skipped with a UserWarning. Raises cubelift.error when the file\n"
    "cannot be read, is not an ENVI header or leaves a brace open. cube_hdr_path may also\n"
    "be the header's bytes (a bytes-like object, as fetched from a remote store), which\n"
    "messages then call source.";

// Header text as str: UTF-8 when it is, else latin-1, which maps every byte.
PyObject* headerText(const std::string& text) {
    const auto size = static_cast<Py_ssize_t>(text.size());
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), size, "strict");
    // Only a decode error falls back to latin-1; any other failure, such as memory, is returned as
    // null with its exception set.
    if (decoded || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return decoded;
    PyErr_Clear();
    // latin-1 maps each byte to one character, so this decode cannot fail on content.
    return PyUnicode_DecodeLatin1(text.data(), size, "strict");
}

// A field's value as read_header returns it.
PyObject* headerValue(const std::string& key, const EnviHeaderValue& value) {
    // description keeps its raw text even when braced; any other unbraced value stays a single
    // str.
    if (!value.braced || key == "description") return headerText(value.text);
    OwnedRef items(PyList_New(static_cast<Py_ssize_t>(value.items.size())));
    if (!items.get()) return nullptr;
    for (size_t i = 0; i < value.items.size(); ++i) {
        PyObject* item = headerText(value.items[i]);
        if (!item) return nullptr;
        PyList_SET_ITEM(items.get(), static_cast<Py_ssize_t>(i), item);  // steals the reference
    }
    return items.release();
}

PyObject* readHeader(PyObject* /*self*/, PyObject* args, PyObject* keywds) {
    return guarded(
        [&]() -> PyObject* {
            static const char* kwlist[] = {"cube_hdr_path", "source", nullptr};
            PyObject* given = nullptr;
            const char* source = nullptr;
            if (!PyArg_ParseTupleAndKeywords(args, keywds, "O|z", const_cast<char**>(kwlist),
                                             &given, &source)) {
                return nullptr;
            }
            std::optional<EnviHeader> header;
            // Tested first, so bytes are read as header content while a str is read as a path.
            if (PyObject_CheckBuffer(given)) {
                HeldBuffer bytes;
                if (!bytes.hold(given, "cube_hdr_path")) return nullptr;
                // Declared after bytes, so it is destroyed first: the lock is held again before
                // the HeldBuffer releases its view.
                WithoutGil unlocked;
                header.emplace(parseHeaderBytes(
                    std::string_view(reinterpret_cast<const char*>(bytes.bytes()), bytes.size()),
                    source ? source : "the header's bytes"));
            } else {
                Py_ssize_t size = 0;
                // PyUnicode_AsUTF8AndSize can fail on a str it cannot encode (e.g. lone
                // surrogates) with its own exception set, which the test below keeps.
                const char* path =
                    PyUnicode_Check(given) ? PyUnicode_AsUTF8AndSize(given, &size) : nullptr;
                if (!path) {
                    if (!PyErr_Occurred()) {
                        PyErr_Format(PyExc_TypeError,
                                     "cube_hdr_path must be a str or bytes-like, not %.100s",
                                     Py_TYPE(given)->tp_name);
                    }
                    return nullptr;
                }
                // A shorter C length means the str holds a null character, which would otherwise
                // cut the path short.
                if (std::char_traits<char>::length(path) != static_cast<size_t>(size)) {
                    PyErr_SetString(PyExc_ValueError, "embedded null character");
                    return nullptr;
                }
                WithoutGil unlocked;
                header.emplace(readEnviHeader(path));
            }
            for (const std::string& warning : header->warnings) {
                const std::string text = header->source + ", " + warning;
                // The warnings are raised with the lock held again; if a warnings filter turns
                // them into errors, PyErr_WarnEx returns -1 and the call fails with that
                // exception.
                if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw PythonErrorSet{};
            }
            OwnedRef dict(PyDict_New());
            if (!dict.get()) throw PythonErrorSet{};
            for (const auto& [key, value] : header->fields) {
                OwnedRef name(headerText(key));
                // headerValue runs only when the key decoded; a failure in either, or in
                // PyDict_SetItem, leaves its exception set for guarded.
                OwnedRef item(name.get() ? headerValue(key, value) : nullptr);
                if (!item.get() || PyDict_SetItem(dict.get(), name.get(), item.get()) < 0) {
                    throw PythonErrorSet{};
                }
            }
            return dict.release();
        },
        raisePlain);
}

// Casting through void(*)() rather than straight to PyCFunction is the usual way to keep GCC's
// -Wcast-function-type quiet for METH_KEYWORDS functions.
template <class F>
PyCFunction asCFunction(F* function) {
    // Keyword functions are stored as PyCFunction; the flags tell Python their real type.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The all-null entry ends the table; Python and nameFunctionsByImportName both stop at it.
PyMethodDef cubeliftMethods[] = {
    {"convert", asCFunction(convertNumpyObject), METH_VARARGS | METH_KEYWORDS, convertDoc},
    {"readHDRfile", asCFunction(readHDRfile), METH_VARARGS | METH_KEYWORDS, readHDRfileDoc},
    {"convert_window", asCFunction(convertWindow), METH_VARARGS | METH_KEYWORDS, convertWindowDoc},
    {"read_pixels", asCFunction(readPixels), METH_VARARGS | METH_KEYWORDS, readPixelsDoc},
    {"_bytes_read", bytesRead, METH_NOARGS, bytesReadDoc},
    {"capture_extrema", asCFunction(captureExtrema), METH_VARARGS | METH_KEYWORDS,
     captureExtremaDoc},
    {"read_header", asCFunction(readHeader), METH_VARARGS | METH_KEYWORDS, readHeaderDoc},
    {"reference_means", asCFunction(referenceMeans), METH_VARARGS | METH_KEYWORDS,
     referenceMeansDoc},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 declares that the module keeps its state in globals, here EnviError, and so
// cannot be set up once per sub-interpreter.
PyModuleDef cubeliftDefs = {
    PyModuleDef_HEAD_INIT,
    "cubeliftModule",
    "A Python tool for reading ENVI related stuff.",
    -1,
    cubeliftMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// cubelift.formats: the interleaves and sample types that are read, as the
// declarations in capture_layout.h list them, and the largest geometry taken.
PyObject* newFormats() {
    // Built from the interleaves table declared with the layouts, in its order, so
    // cubelift.formats lists exactly the names that the parsing of interleave accepts.
    OwnedRef interleaveNames(PyTuple_New(static_cast<Py_ssize_t>(std::size(interleaves))));
    if (!interleaveNames.get()) return nullptr;
    for (size_t i = 0; i < std::size(interleaves); ++i) {
        PyObject* name = PyUnicode_FromString(interleaves[i].name);
        if (!name) return nullptr;
        // On an early return the tuple's destructor also drops the names already stored in it.
        PyTuple_SET_ITEM(interleaveNames.get(), static_cast<Py_ssize_t>(i), name);  // steals it
    }
    OwnedRef dataTypes(PyDict_New());
    if (!dataTypes.get()) return nullptr;
    for (const SampleTypeName& entry : sampleTypes) {
        // The keys are the ENVI data type numbers as ints, each mapped to its dtype name.
        OwnedRef number(PyLong_FromLong(static_cast<long>(entry.type)));
        OwnedRef dtype(number.get() ? PyUnicode_FromString(entry.dtype) : nullptr);
        if (!dtype.get() || PyDict_SetItem(dataTypes.get(), number.get(), dtype.get()) < 0) {
            return nullptr;
        }
    }
    // "O" adds a reference of its own, so the OwnedRefs still drop theirs and the dict holds the
    // only ones.
    return Py_BuildValue("{s:O,s:O,s:i,s:i}", "interleaves", interleaveNames.get(), "data_types",
                         dataTypes.get(), "max_samples", mostSamples, "max_bands", mostBands);
}

}  // namespace

namespace {

// Pickle finds a function by its __module__, which is the module's own name,
// "cubeliftModule", not the name the module is imported by; naming the import name
// instead lets any process that can import cubelift unpickle the functions.
bool nameFunctionsByImportName(PyObject* module) {
    // The methods' __module__ value is set to "cubelift", the name the module is imported by.
    OwnedRef importName(PyUnicode_FromString("cubelift"));
    if (!importName.get()) return false;
    for (const PyMethodDef* def = cubeliftMethods; def->ml_name; ++def) {
        // Fetched from the module because the function objects only exist once PyModule_Create2
        // has built them from the table.
        OwnedRef function(PyObject_GetAttrString(module, def->ml_name));
        if (!function.get() ||
            PyObject_SetAttrString(function.get(), "__module__", importName.get()) < 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

PyMODINIT_FUNC PyInit_cubelift(void) {
    Py_Initialize();
    // NumPy is bound here, not by a static initialiser: Windows runs those under its loader
    // lock, where importing NumPy (which loads its own DLLs) crashes. Its ImportError must
    // reach the importer.
    init_numpy();
    // init_numpy's return value is not used; its failure is detected only through the exception it
    // leaves set.
    if (PyErr_Occurred()) return nullptr;
    OwnedRef module(PyModule_Create2(&cubeliftDefs, 1013));
    if (!module.get()) return nullptr;
    // With no base given, PyErr_NewException derives cubelift.error from Exception.
    OwnedRef error(PyErr_NewException("cubelift.error", nullptr, nullptr));
    // SetAttr takes its own reference, so error still holds one, kept until EnviError takes it at
    // the end; on any failure before then the OwnedRefs drop both the module and the class.
    if (!error.get() || PyObject_SetAttrString(module.get(), "error", error.get()) < 0) {
        return nullptr;
    }
    OwnedRef formats(newFormats());
    if (!formats.get() || PyObject_SetAttrString(module.get(), "formats", formats.get()) < 0) {
        return nullptr;
    }
    // After the attributes are added, the methods are renamed, so a failure here still returns
    // null with the module dropped.
    if (PyModule_AddStringConstant(module.get(), "__version__", CUBELIFT_VERSION) < 0 ||
        !nameFunctionsByImportName(module.get())) {
        return nullptr;
    }
    // Assigned only after every step has succeeded, so a failed import leaves EnviError null.
    EnviError = error.release();  // kept for the life of the process
    return module.release();
}
