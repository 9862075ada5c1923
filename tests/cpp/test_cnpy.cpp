/*
 * Checks the cnpy reader and NpyArray: parse_npy_header in its buffer and FILE* forms,
 * load_the_npy_file and npy_load. Inputs are hand-built NPY bytes and fixture files written by
 * NumPy. npy_bytes and dict assemble the prelude and header text, and regular_file_with puts them
 * in a temporary regular file. pipeStreamOf gives a stream of unknown size, so checks that need
 * the file's size can be told apart from checks made while reading. Cases pin exact behaviour,
 * oddities included: how shapes, order flags and word sizes are read, which exception and message
 * each failure raises, what goes to stdout, and where the stream is left.
 */
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cnpy.h"
#include "pipe_stream.h"

namespace {

// The largest size_t, which is what -1 and other sign-extended values become when stored as sizes.
constexpr size_t kMaxSize = std::numeric_limits<size_t>::max();

using FilePtr = FileStream;

// The bytes of an NPY file: magic, version, header length in the version's width, header text.
std::string npy_bytes(const std::string& header_text, unsigned char major_version = 1) {
    // Six magic bytes come first, then the major version and minor version 0. The header length
    // follows little-endian: 2 bytes for version 1, 4 for versions 2 and 3. A 100-byte header
    // under version 1 gives a 10-byte prelude ending in 100, 0.
    std::string bytes("\x93NUMPY", 6);
    bytes += static_cast<char>(major_version);
    bytes += '\0';
    const size_t width = major_version == 1 ? 2 : 4;
    for (size_t i = 0; i < width; ++i) {
        bytes += static_cast<char>((header_text.size() >> (8 * i)) & 0xFF);
    }
    return bytes + header_text;
}

std::string dict(const std::string& descr, const std::string& order, const std::string& shape) {
    // Each part is pasted in verbatim, so malformed descr, order or shape text reaches the parser
    // unchanged.
    return "{'descr': '" + descr + "', 'fortran_order': " + order + ", 'shape': " + shape + ", }\n";
}

// A regular file, so the reader knows how many bytes remain.
FilePtr regular_file_with(const std::string& bytes) {
    // tmpfile gives a regular file, unlike pipeStreamOf, so the reader can learn its size. The
    // rewind puts the reader back at the magic.
    FilePtr fp(std::tmpfile());
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), fp.get()), bytes.size());
    std::rewind(fp.get());
    return fp;
}

// An unopenable path records a failure but still returns empty contents.
std::string file_contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Header {
    // Values no parse produces, so that every output is seen to be written.
    size_t word_size = 999;
    std::vector<size_t> shape{999, 999};
    // false is a real result, so only cases expecting true show that the flag was written.
    bool fortran_order = false;
};

Header parse_buffer(std::string file_bytes) {
    Header h;
    cnpy::parse_npy_header(file_bytes.data(), h.word_size, h.shape, h.fortran_order);
    return h;
}

Header parse_file(FILE* fp) {
    Header h;
    cnpy::parse_npy_header(fp, h.word_size, h.shape, h.fortran_order);
    return h;
}

void expect_header(const Header& h, const std::vector<size_t>& shape, size_t word_size,
                   bool fortran_order) {
    EXPECT_EQ(h.shape, shape);
    EXPECT_EQ(h.word_size, word_size);
    EXPECT_EQ(h.fortran_order, fortran_order);
}

// Returns what body printed. body must catch its own exceptions, or capture is left running.
template <typename Body>
std::string stdout_of(Body body) {
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
}

// Returns what() of the expected exception type. Other types pass through, and no exception at all
// records a failure and returns an empty string.
template <typename Exception, typename Body>
std::string message_of(Body body) {
    try {
        body();
    } catch (const Exception& e) {
        return e.what();
    }
    ADD_FAILURE() << "no exception thrown";
    return "";
}

// ---------------------------------------------------------------------------------------------
// Header text rules, through both forms and all header-length widths.

struct HeaderCase {
    const char* name;
    std::string text;
    std::vector<size_t> shape;
    size_t word_size;
    bool fortran_order;
};

class HeaderTextTest : public testing::TestWithParam<HeaderCase> {};

// Every version carries the same header text; only the width of the length field changes. The FILE
// form must also stop exactly at the end of the header, where data would start.
TEST_P(HeaderTextTest, BothFormsReadTheSameValuesForEveryVersion) {
    const HeaderCase& c = GetParam();
    for (const unsigned char version : {1, 2, 3}) {
        SCOPED_TRACE("version " + std::to_string(version));
        const std::string bytes = npy_bytes(c.text, version);
        expect_header(parse_buffer(bytes), c.shape, c.word_size, c.fortran_order);

        const FilePtr fp = regular_file_with(bytes);
        expect_header(parse_file(fp.get()), c.shape, c.word_size, c.fortran_order);
        EXPECT_EQ(std::ftell(fp.get()), static_cast<long>(bytes.size()))
            << "the stream stops right after the header";
    }
}

// Expected values record how the parser reads each text. A trailing comma after two extents yields
// one extent, '()' yields one extent of 0, only 'True' sets the order, and '-1' wraps to the
// largest size_t. Extents keep their low 32 bits read as signed, so 4294967299 = 2^32 + 3 becomes
// 3 and 2147483648 = 2^31 becomes -2^31, stored as 2^64 - 2^31.
INSTANTIATE_TEST_SUITE_P(
    Cnpy, HeaderTextTest,
    testing::Values(
        HeaderCase{"OneExtent", dict("<f8", "False", "(3,)"), {3}, 8, false},
        HeaderCase{"TwoExtents", dict("<f8", "False", "(3, 4)"), {3, 4}, 8, false},
        HeaderCase{"TrailingCommaMeansOneExtent", dict("<f8", "False", "(3, 4,)"), {3}, 8, false},
        HeaderCase{"EmptyShapeIsOneExtentOfZero", dict("<f8", "False", "()"), {0}, 8, false},
        HeaderCase{
            "FiveExtents", dict("<i2", "False", "(2, 1, 3, 2, 2)"), {2, 1, 3, 2, 2}, 2, false},
        HeaderCase{"OrderTrue", dict("<f4", "True", "(2,)"), {2}, 4, true},
        HeaderCase{"OrderLowerCaseTrueIsFalse", dict("<f4", "true", "(2,)"), {2}, 4, false},
        HeaderCase{"ComplexSixteenBytes", dict("<c16", "False", "(2,)"), {2}, 16, false},
        HeaderCase{"BoolOneByte", dict("|b1", "False", "(2,)"), {2}, 1, false},
        HeaderCase{"WordSizeMinusOneWraps", dict("<f-1", "False", "(2,)"), {2}, kMaxSize, false},
        HeaderCase{"ExtentKeepsLow32Bits", dict("<u1", "False", "(4294967299,)"), {3}, 1, false},
        HeaderCase{"ExtentLow32BitsReadWithSign",
                   dict("<u1", "False", "(2147483648,)"),
                   {kMaxSize - 2147483647},
                   1,
                   false},
        // Without the key, the four characters at position 15 decide the order flag.
        HeaderCase{"OrderKeyAbsent", "{'descr': '<i2'True, 'shape': (2,), }\n", {2}, 2, true},
        // Without the key, the element size is read from position 10.
        HeaderCase{"DescrKeyAbsent",
                   "{'type':  8, 'fortran_order': False, 'shape': (2,), }\n",
                   {2},
                   8,
                   false},
        HeaderCase{"NoOpenParenShapeRunsFromStart",
                   "5, 6) 'descr': '<u1', 'fortran_order': True",
                   {5, 6},
                   1,
                   true},
        HeaderCase{"NoCloseParenShapeRunsToEnd",
                   "'descr': '<u1', 'fortran_order': True, (5, 6",
                   {5, 6},
                   1,
                   true},
        // The shape lies beyond the first 255 bytes of the header.
        HeaderCase{"LongHeaderReadWhole",
                   "{'descr': '<i2', 'fortran_order': True, 'note': '" + std::string(300, 'x') +
                       "', 'shape': (2, 3), }" + std::string(40, ' ') + "\n",
                   {2, 3},
                   2,
                   true}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// A header of over 70000 bytes does not fit a 2-byte length, so version 2's 4-byte length is used,
// and both forms must read all of it.
TEST(CnpyHeader, HeaderLongerThan16BitsNeedsVersion2) {
    const std::string text = dict("<f4", "True", "(7, 8)") + std::string(70000, ' ') + "\n";
    const std::string bytes = npy_bytes(text, 2);
    expect_header(parse_buffer(bytes), {7, 8}, 4, true);
    const FilePtr fp = regular_file_with(bytes);
    expect_header(parse_file(fp.get()), {7, 8}, 4, true);
    EXPECT_EQ(std::ftell(fp.get()), static_cast<long>(bytes.size()));
}

TEST(CnpyHeader, TooShortForOrderFlagThrowsOutOfRange) {
    // An empty header text, and one without the key shorter than 15 characters.
    for (const std::string text : {"", "{'descr': 'x'}"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(message_of<std::out_of_range>([&] { parse_buffer(npy_bytes(text)); }),
                  "basic_string::substr");
        const FilePtr fp = regular_file_with(npy_bytes(text));
        EXPECT_EQ(message_of<std::out_of_range>([&] { parse_file(fp.get()); }),
                  "basic_string::substr");
    }
}

// The descr key ends the text, so reading the word size runs out of text. By then the order flag
// and shape are already set while word_size keeps its preset 999, which shows that order and shape
// are read first.
TEST(CnpyHeader, TooShortForWordSizeThrowsAfterOrderAndShape) {
    Header h;
    std::string bytes = npy_bytes("{'fortran_order': True, 'shape': (2, 3), 'descr'");
    EXPECT_EQ(message_of<std::out_of_range>([&] {
                  cnpy::parse_npy_header(bytes.data(), h.word_size, h.shape, h.fortran_order);
              }),
              "basic_string::substr");
    EXPECT_TRUE(h.fortran_order);
    EXPECT_EQ(h.shape, (std::vector<size_t>{2, 3}));
    EXPECT_EQ(h.word_size, 999u);
}

// A minus sign in any extent throws runtime_error, even beside a zero extent.
TEST(CnpyHeader, NegativeExtentThrowsRuntimeError) {
    for (const char* shape : {"(-1,)", "(3, -2)", "(-1, 0)"}) {
        SCOPED_TRACE(shape);
        const std::string bytes = npy_bytes(dict("<u1", "False", shape));
        EXPECT_THROW(parse_buffer(bytes), std::runtime_error);
        const FilePtr fp = regular_file_with(bytes);
        EXPECT_THROW(parse_file(fp.get()), std::runtime_error);
    }
}

// Five bytes cannot hold the 10-byte prelude. The FILE form prints a message, carries on with an
// empty header text, and then throws as an empty header does.
TEST(CnpyHeader, MissingPreludeIsReportedThenParsingGoesOn) {
    // Five bytes: no version, no header length, so an empty header text follows.
    const FilePtr fp = regular_file_with("\x93NUMP");
    const std::string out = stdout_of([&] {
        EXPECT_EQ(message_of<std::out_of_range>([&] { parse_file(fp.get()); }),
                  "basic_string::substr");
    });
    EXPECT_EQ(out, "parse_npy_header: failed res");
}

TEST(CnpyHeader, HeaderShorterThanStatedThrowsWithBothCounts) {
    // The stated length is 100 but only 20 header bytes follow the 10-byte prelude. The error must
    // name both counts, whether the size is known in advance (file) or found by reading (pipe).
    std::string bytes = npy_bytes(std::string(100, ' ')).substr(0, 10 + 20);
    const FilePtr file = regular_file_with(bytes);
    const FilePtr pipe = pipeStreamOf(bytes);  // no size: only reading finds the data short
    for (FILE* fp : {file.get(), pipe.get()}) {
        const std::string message = message_of<std::runtime_error>([&] { parse_file(fp); });
        EXPECT_NE(message.find("100"), std::string::npos) << message;
        EXPECT_NE(message.find("20"), std::string::npos) << message;
    }
}

TEST(CnpyHeader, HugeStatedHeaderLengthInTinyFileThrows) {
    std::string bytes = npy_bytes("{}", 2);
    // Bytes 8 to 11 hold version 2's header length; setting all four to 0xff states 4294967295
    // header bytes in a 14-byte file.
    bytes.replace(8, 4, "\xff\xff\xff\xff");
    const FilePtr fp = regular_file_with(bytes);
    EXPECT_THROW(parse_file(fp.get()), std::runtime_error);
}

// ---------------------------------------------------------------------------------------------
// Loading from a stream.

TEST(CnpyLoad, ReadsDataAndLeavesStreamAfterIt) {
    // Twelve bytes for six big-endian 2-byte values, followed by 8 trailing bytes that must stay
    // unread.
    const std::string data("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 12);
    const std::string bytes = npy_bytes(dict(">i2", "True", "(2, 3)")) + data + "trailing";
    const FilePtr fp = regular_file_with(bytes);
    const cnpy::NpyArray array = load_the_npy_file(fp.get());
    EXPECT_EQ(array.shape, (std::vector<size_t>{2, 3}));
    EXPECT_EQ(array.word_size, 2u);
    EXPECT_TRUE(array.fortran_order);
    EXPECT_EQ(array.num_vals, 6u);
    EXPECT_EQ(std::string(array.data<char>(), array.num_bytes()), data)
        << "raw bytes, neither swapped nor reordered";
    // The stream stops after the data, before the 8 trailing bytes.
    EXPECT_EQ(std::ftell(fp.get()), static_cast<long>(bytes.size() - 8));
}

TEST(CnpyLoad, EmptyShapeReadsNoData) {
    // '()' becomes one extent of 0, so the array holds no bytes although 8 follow the header.
    const FilePtr fp = regular_file_with(npy_bytes(dict("<i8", "False", "()")) + "12345678");
    const cnpy::NpyArray array = load_the_npy_file(fp.get());
    EXPECT_EQ(array.shape, std::vector<size_t>{0});
    EXPECT_EQ(array.num_vals, 0u);
    EXPECT_EQ(array.num_bytes(), 0u);
}

TEST(CnpyLoad, ShortDataThrowsWithExpectedAndAvailableCounts) {
    // Five 8-byte values need 40 bytes but only 33 follow the header. File and pipe must both
    // print the same line and throw naming both counts.
    std::string bytes = npy_bytes(dict("<f8", "False", "(5,)")) + std::string(33, '\x7f');
    const FilePtr file = regular_file_with(bytes);
    const FilePtr pipe = pipeStreamOf(bytes);
    for (FILE* fp : {file.get(), pipe.get()}) {
        std::string message;
        const std::string out = stdout_of(
            [&] { message = message_of<std::runtime_error>([&] { load_the_npy_file(fp); }); });
        EXPECT_EQ(out, "parse_npy_header: failed nread ");
        EXPECT_NE(message.find("40"), std::string::npos) << message;
        EXPECT_NE(message.find("33"), std::string::npos) << message;
    }
}

struct ImpossibleCase {
    const char* name;
    std::string descr;
    std::string shape;
    bool needs_file_size;  // only the file's size shows the request to be impossible
};

class ImpossibleSizeTest : public testing::TestWithParam<ImpossibleCase> {};

// Allocating any of these would throw std::bad_alloc or abort under the sanitizers, so a
// std::runtime_error shows the check came first.
TEST_P(ImpossibleSizeTest, ThrowsRuntimeErrorBeforeAllocating) {
    const ImpossibleCase& c = GetParam();
    // Eight data bytes follow the header, so even byte counts that fit in size_t exceed what the
    // file holds.
    std::string bytes = npy_bytes(dict(c.descr, "False", c.shape)) + std::string(8, '\0');
    const FilePtr file = regular_file_with(bytes);
    const std::string out =
        stdout_of([&] { EXPECT_THROW(load_the_npy_file(file.get()), std::runtime_error); });
    // Only cases found impossible through the file's size print anything; the pure arithmetic
    // cases throw silently.
    EXPECT_EQ(out.empty(), !c.needs_file_size) << out;
    // These cases are caught without knowing the size, so a pipe must throw too; the others are
    // not tried on a pipe.
    if (!c.needs_file_size) {
        const FilePtr pipe = pipeStreamOf(bytes);
        EXPECT_THROW(load_the_npy_file(pipe.get()), std::runtime_error);
    }
}

// Three extents of 2147483647 give about 2^93 elements, past size_t. (2^31 - 1)^2 * 4 = 2^64 -
// 2^34 + 4 elements fits, but not times 16 bytes. (2^31 - 1) * 3 * 8 bytes fits, but the file
// holds 8. 2^64 - 2^31 one-byte elements, and one element of 2^64 - 1 bytes, both fit size_t yet
// exceed the file.
INSTANTIATE_TEST_SUITE_P(
    Cnpy, ImpossibleSizeTest,
    testing::Values(ImpossibleCase{"NegativeExtent", "<u1", "(-1,)", false},
                    ImpossibleCase{"NegativeExtentBesideZero", "<u1", "(-1, 0)", false},
                    ImpossibleCase{"ElementCountOverflows", "<u1",
                                   "(2147483647, 2147483647, 2147483647)", false},
                    ImpossibleCase{"ByteCountOverflows", "<c16", "(2147483647, 2147483647, 4)",
                                   false},
                    ImpossibleCase{"MoreThanTheFileHolds", "<f8", "(2147483647, 3)", true},
                    ImpossibleCase{"ExtentWrappedByLow32Bits", "<u1", "(2147483648,)", true},
                    ImpossibleCase{"WordSizeMinusOne", "<f-1", "(1,)", true}),
    [](const testing::TestParamInfo<ImpossibleCase>& info) {
        return std::string(info.param.name);
    });

// A zero extent makes the element count 0, and the other extents, whose product would overflow,
// raise no error.
TEST(CnpyLoad, HugeExtentsBesideZeroMakeAnEmptyArray) {
    const std::string shape = "(0, 2147483647, 2147483647, 2147483647)";
    const FilePtr fp = regular_file_with(npy_bytes(dict("<f8", "False", shape)));
    const cnpy::NpyArray array = load_the_npy_file(fp.get());
    EXPECT_EQ(array.num_vals, 0u);
    EXPECT_EQ(array.num_bytes(), 0u);
}

// The printed line is framed by newlines, and the exception names the path as well.
TEST(CnpyLoad, UnopenableFileIsReportedAndThrows) {
    const std::string path = "/nonexistent-dir/missing.npy";
    std::string message;
    const std::string out =
        stdout_of([&] { message = message_of<std::runtime_error>([&] { cnpy::npy_load(path); }); });
    EXPECT_EQ(out, "\nnpy_load: Error! Unable to open file " + path + "!\n");
    EXPECT_NE(message.find(path), std::string::npos) << message;
}

// ---------------------------------------------------------------------------------------------
// Files written by NumPy itself (made by make_npy_fixtures.py before the tests run).

const std::vector<std::string>& numpy_cases() {
    // Each name has .npy, .meta and .bin fixtures, and the list must equal the manifest as a set.
    static const std::vector<std::string> names{
        "uint8_1d",
        "int16_2d",
        "int16_2d_fortran",
        "float32_odd_values_fortran",
        "float64_5d",
        "float64_5d_fortran",
        "complex128_1d",
        "bool_2d",
        "bigendian_int32_1d",
        "uint8_empty_0x3",
        "float64_empty_5d",
        "int16_scalar",
        "float64_version2",
        "int16_version2_fortran",
        "uint8_version3",
        "int16_long_header",
        "float32_long_header_version2",
    };
    return names;
}

std::string fixture_path(const std::string& name, const char* extension) {
    // NPY_FIXTURE_DIR must expand to a string naming the directory of the fixtures.
    return std::string(NPY_FIXTURE_DIR) + "/" + name + extension;
}

struct Expected {
    std::vector<size_t> shape;
    size_t word_size = 0;
    bool fortran_order = false;
    std::string data;
};

// NumPy's view of the file; a scalar has no extents there, and the reader gives it one extent
// of 0 and no data.
Expected expected_for(const std::string& name) {
    // Each .meta line is a key followed by values. Unknown keys are ignored, and fortran_order is
    // read as 0 or 1 since boolalpha is not set.
    Expected e;
    std::istringstream meta(file_contents(fixture_path(name, ".meta")));
    for (std::string line; std::getline(meta, line);) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "shape") {
            for (size_t extent; fields >> extent;) e.shape.push_back(extent);
        } else if (key == "word_size") {
            fields >> e.word_size;
        } else if (key == "fortran_order") {
            fields >> e.fortran_order;
        }
    }
    e.data = file_contents(fixture_path(name, ".bin"));
    // No shape values means a scalar, which the reader gives shape {0} and no data, so the
    // expectation is adjusted to match.
    if (e.shape.empty()) {
        e.shape = {0};
        e.data.clear();
    }
    return e;
}

class NumPyFileTest : public testing::TestWithParam<std::string> {};

TEST_P(NumPyFileTest, LoadsEveryByteNumPyWrote) {
    const Expected e = expected_for(GetParam());
    const cnpy::NpyArray array = cnpy::npy_load(fixture_path(GetParam(), ".npy"));
    EXPECT_EQ(array.shape, e.shape);
    EXPECT_EQ(array.word_size, e.word_size);
    EXPECT_EQ(array.fortran_order, e.fortran_order);
    // Both the raw product and num_bytes must equal the size of the .bin data.
    EXPECT_EQ(array.num_vals * array.word_size, e.data.size());
    ASSERT_EQ(array.num_bytes(), e.data.size());
    EXPECT_EQ(std::string(array.data<char>(), array.num_bytes()), e.data);
}

TEST_P(NumPyFileTest, BufferFormReadsTheSameHeader) {
    const Expected e = expected_for(GetParam());
    expect_header(parse_buffer(file_contents(fixture_path(GetParam(), ".npy"))), e.shape,
                  e.word_size, e.fortran_order);
}

// The data NumPy wrote ends the file; a scalar's stays unread.
TEST_P(NumPyFileTest, StreamIsLeftAfterTheBytesRead) {
    const std::string path = fixture_path(GetParam(), ".npy");
    // The .bin bytes end the .npy file, so the size difference is where the data starts. For a
    // scalar num_bytes is 0, so the stream must stay at that offset.
    const size_t data_offset =
        file_contents(path).size() - file_contents(fixture_path(GetParam(), ".bin")).size();
    const FilePtr fp(std::fopen(path.c_str(), "rb"));
    ASSERT_TRUE(fp);
    const cnpy::NpyArray array = load_the_npy_file(fp.get());
    EXPECT_EQ(static_cast<size_t>(std::ftell(fp.get())), data_offset + array.num_bytes());
}

INSTANTIATE_TEST_SUITE_P(Cnpy, NumPyFileTest, testing::ValuesIn(numpy_cases()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             return info.param;
                         });

TEST(CnpyNumPyFiles, ManifestListsExactlyTheTestedCases) {
    std::istringstream manifest(file_contents(std::string(NPY_FIXTURE_DIR) + "/manifest.txt"));
    std::set<std::string> written;
    // Each manifest line is one name. Comparing sets catches fixtures written but not tested as
    // well as names tested but not written.
    for (std::string name; std::getline(manifest, name);) written.insert(name);
    EXPECT_EQ(written, std::set<std::string>(numpy_cases().begin(), numpy_cases().end()));
}

// ---------------------------------------------------------------------------------------------
// NpyArray and the type helpers.

TEST(CnpyArray, DefaultIsEmpty) {
    const cnpy::NpyArray array;
    EXPECT_TRUE(array.shape.empty());
    EXPECT_EQ(array.word_size, 0u);
    EXPECT_FALSE(array.fortran_order);
    EXPECT_EQ(array.num_vals, 0u);
    // Even a default array has a holder; it simply holds no bytes.
    ASSERT_TRUE(array.data_holder);
    EXPECT_TRUE(array.data_holder->empty());
    EXPECT_EQ(array.num_bytes(), 0u);
}

TEST(CnpyArray, ConstructorZeroFillsAndCopiesShareData) {
    // Shape {2, 3} of 4-byte words gives 6 values and 24 zero bytes.
    cnpy::NpyArray array({2, 3}, 4, true);
    EXPECT_EQ(array.num_vals, 6u);
    EXPECT_EQ(array.num_bytes(), 24u);
    EXPECT_EQ(*array.data_holder, std::vector<char>(24, 0));

    // A copy shares the holder rather than the bytes, so a write through one array shows in the
    // other and the holder count is 2.
    const cnpy::NpyArray copy = array;
    array.data<std::int32_t>()[5] = -7;
    EXPECT_EQ(copy.data<std::int32_t>()[5], -7);
    EXPECT_EQ(copy.data_holder.use_count(), 2);
}

TEST(CnpyArray, EmptyShapeHoldsOneValue) {
    // An empty shape is the empty product, one value, unlike the parser, which turns '()' into one
    // extent of 0.
    const cnpy::NpyArray array({}, 8, false);
    EXPECT_EQ(array.num_vals, 1u);
    EXPECT_EQ(array.num_bytes(), 8u);
}

TEST(CnpyArray, OverflowingSizeThrowsRuntimeError) {
    // 2^32 * 2^32 = 2^64 overflows the element count, and 2^62 values of 8 bytes give 2^65 bytes,
    // overflowing the byte count.
    EXPECT_THROW(cnpy::NpyArray({size_t{1} << 32, size_t{1} << 32}, 1, false), std::runtime_error);
    EXPECT_THROW(cnpy::NpyArray({size_t{1} << 62}, 8, false), std::runtime_error);
}

TEST(CnpyTypes, MapTypeGivesNumPyKinds) {
    // char and signed char are distinct types: char maps to 'i', while signed char gets '?' as
    // std::string does.
    const std::vector<std::pair<const std::type_info*, char>> kinds{
        {&typeid(float), 'f'},
        {&typeid(double), 'f'},
        {&typeid(long double), 'f'},
        {&typeid(int), 'i'},
        {&typeid(char), 'i'},
        {&typeid(short), 'i'},
        {&typeid(long), 'i'},
        {&typeid(long long), 'i'},
        {&typeid(unsigned char), 'u'},
        {&typeid(unsigned short), 'u'},
        {&typeid(unsigned int), 'u'},
        {&typeid(unsigned long), 'u'},
        {&typeid(unsigned long long), 'u'},
        {&typeid(bool), 'b'},
        {&typeid(std::complex<float>), 'c'},
        {&typeid(std::complex<double>), 'c'},
        {&typeid(std::complex<long double>), 'c'},
        {&typeid(signed char), '?'},
        {&typeid(std::string), '?'},
    };
    for (const auto& [type, kind] : kinds) EXPECT_EQ(cnpy::map_type(*type), kind) << type->name();
}

TEST(CnpyTypes, HostIsLittleEndian) {
    // '<' is the expected answer on a little-endian host, so this check holds only on such hosts.
    EXPECT_EQ(cnpy::BigEndianTest(), '<');
}

TEST(CnpyTypes, AppendOperatorsAddBytes) {
    using cnpy::operator+=;
    std::vector<char> bytes{'a'};
    // Each += returns the vector it was given. A C string appends without its terminator, a
    // std::string appends any embedded nulls, and an empty C string appends nothing.
    EXPECT_EQ(&(bytes += "bc"), &bytes);
    EXPECT_EQ(&(bytes += std::string("d\0e", 3)), &bytes);
    EXPECT_EQ(bytes, (std::vector<char>{'a', 'b', 'c', 'd', '\0', 'e'}));
    bytes += "";
    EXPECT_EQ(bytes.size(), 6u);
}

}  // namespace
