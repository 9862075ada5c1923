#include "cnpy.h"

#include <algorithm>
#include <array>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "byte_order.h"
#include "regular_file.h"

namespace {

// Magic string (6 bytes) and version (2 bytes) come before the header length.
constexpr size_t kMagicAndVersionSize = 8;
constexpr size_t kMajorVersionOffset = 6;

// Versions 2.0 and 3.0 store the header length in four bytes, version 1.0 in two.
size_t header_length_width(unsigned char major_version) {
    return (major_version == 2 || major_version == 3) ? 4 : 2;
}

size_t little_endian_value(const unsigned char* bytes, size_t width) {
    size_t value = 0;
    for (size_t i = width; i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

// Header positions are signed so that a missing key (-1) takes part in the offset arithmetic.
std::ptrdiff_t find_position(const std::string& text, const char* key) {
    const size_t pos = text.find(key);
    return pos == std::string::npos ? -1 : static_cast<std::ptrdiff_t>(pos);
}

std::string substr_from(const std::string& text, std::ptrdiff_t start, size_t count) {
    if (static_cast<size_t>(start) > text.size()) throw std::out_of_range("basic_string::substr");
    return text.substr(static_cast<size_t>(start), count);
}

// Header integers keep only their low 32 bits, read with sign and widened with it.
size_t header_integer(long long value) {
    const auto low_bits = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    return static_cast<size_t>(static_cast<std::int64_t>(low_bits));
}

// 64 bits on every platform (long has 32 on Windows).
long long decimal_value(const std::string& text) {
    return std::strtoll(text.c_str(), nullptr, 10);
}

size_t extent_value(const std::string& text) {
    const long long value = decimal_value(text);
    if (value < 0) {
        throw std::runtime_error("parse_npy_header: negative extent " + std::to_string(value));
    }
    return header_integer(value);
}

bool parse_fortran_order(const std::string& text) {
    return substr_from(text, find_position(text, "fortran_order") + 16, 4) == "True";
}

// The first "(" of the text opens the shape (the text's start when there is none) and the first
// ")" closes it; when that close comes before the open or is missing, the shape runs to the end.
std::string shape_text(const std::string& text) {
    const std::ptrdiff_t open = find_position(text, "(");
    const std::ptrdiff_t length = find_position(text, ")") - open - 1;
    return text.substr(static_cast<size_t>(open + 1),
                       length < 0 ? std::string::npos : static_cast<size_t>(length));
}

// A shape text ending in a comma holds one extent, as NumPy writes one-dimensional shapes.
// Each extent is the text up to the next comma; without one, the rest of the text is read
// again. The text is walked once, so that a header of many extents parses in linear time.
std::vector<size_t> parse_shape(const std::string& text) {
    const std::string shape_part = shape_text(text);
    const bool single = !shape_part.empty() && shape_part.back() == ',';
    std::vector<size_t> shape(single ? 1
                                     : std::count(shape_part.begin(), shape_part.end(), ',') + 1);
    size_t start = 0;
    for (size_t& extent : shape) {
        const size_t comma = shape_part.find(',', start);
        const size_t length = comma == std::string::npos ? std::string::npos : comma - start;
        extent = extent_value(shape_part.substr(start, length));
        if (comma != std::string::npos) start = comma + 1;
    }
    return shape;
}

// The digits after the byte-order and kind characters of descr give the bytes per element.
size_t parse_word_size(const std::string& text) {
    const std::ptrdiff_t start = find_position(text, "descr") + 11;
    const size_t quote = text.find('\'', static_cast<size_t>(start));
    const size_t count =
        quote == std::string::npos ? std::string::npos : quote - static_cast<size_t>(start);
    return header_integer(decimal_value(substr_from(text, start, count)));
}

void parse_header_text(const std::string& text, size_t& word_size, std::vector<size_t>& shape,
                       bool& fortran_order) {
    fortran_order = parse_fortran_order(text);
    shape = parse_shape(text);
    word_size = parse_word_size(text);
}

size_t checked_product(size_t a, size_t b, const char* what) {
    if (a != 0 && b > std::numeric_limits<size_t>::max() / a) {
        throw std::runtime_error(std::string("NpyArray: ") + what + " overflows 64 bits");
    }
    return a * b;
}

// A zero extent makes the array empty however large the other extents are.
size_t element_count(const std::vector<size_t>& shape) {
    if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return 0;
    size_t count = 1;
    for (const size_t extent : shape) count = checked_product(count, extent, "element count");
    return count;
}

size_t byte_count(size_t word_size, size_t num_vals) {
    return checked_product(word_size, num_vals, "byte count");
}

std::runtime_error short_read_error(const char* what, size_t expected, size_t available) {
    return std::runtime_error(std::string(what) + " needs " + std::to_string(expected) +
                              " bytes, only " + std::to_string(available) + " available");
}

[[noreturn]] void fail_short_data(size_t expected, size_t available) {
    std::printf("parse_npy_header: failed nread ");
    std::fflush(stdout);
    throw short_read_error("load_the_npy_file: the array data", expected, available);
}

// Grows with the bytes that arrive, so that a false length cannot exhaust memory, whether the
// stream is a file or a pipe.
std::string read_header_text(FILE* fp, size_t length) {
    constexpr size_t kChunk = size_t{1} << 16;
    std::string text;
    while (text.size() < length) {
        const size_t done = text.size();
        const size_t wanted = std::min(kChunk, length - done);
        text.resize(done + wanted);
        const size_t got = std::fread(text.data() + done, 1, wanted, fp);
        text.resize(done + got);
        if (got < wanted) break;
    }
    if (text.size() < length) {
        throw short_read_error("parse_npy_header: the header text", length, text.size());
    }
    return text;
}

}  // namespace

namespace cnpy {

NpyArray::NpyArray(const std::vector<size_t>& _shape, size_t _word_size, bool _fortran_order)
    : shape(_shape), word_size(_word_size), fortran_order(_fortran_order) {
    num_vals = element_count(shape);
    data_holder = std::make_shared<std::vector<char>>(byte_count(word_size, num_vals));
}

NpyArray::NpyArray()
    : data_holder(std::make_shared<std::vector<char>>()),
      word_size(0),
      fortran_order(false),
      num_vals(0) {}

char BigEndianTest() {
    return hostIsBigEndian() ? '>' : '<';
}

char map_type(const std::type_info& t) {
    if (t == typeid(float) || t == typeid(double) || t == typeid(long double)) return 'f';
    if (t == typeid(int) || t == typeid(char) || t == typeid(short) || t == typeid(long) ||
        t == typeid(long long)) {
        return 'i';
    }
    if (t == typeid(unsigned char) || t == typeid(unsigned short) || t == typeid(unsigned int) ||
        t == typeid(unsigned long) || t == typeid(unsigned long long)) {
        return 'u';
    }
    if (t == typeid(bool)) return 'b';
    if (t == typeid(std::complex<float>) || t == typeid(std::complex<double>) ||
        t == typeid(std::complex<long double>)) {
        return 'c';
    }
    return '?';
}

std::vector<char>& operator+=(std::vector<char>& lhs, const char* rhs) {
    lhs.insert(lhs.end(), rhs, rhs + std::strlen(rhs));
    return lhs;
}

std::vector<char>& operator+=(std::vector<char>& lhs, const std::string rhs) {
    lhs.insert(lhs.end(), rhs.begin(), rhs.end());
    return lhs;
}

void parse_npy_header(FILE* fp, size_t& word_size, std::vector<size_t>& shape,
                      bool& fortran_order) {
    // Magic, version and up to four bytes of header length; bytes that do not arrive stay zero.
    std::array<unsigned char, kMagicAndVersionSize + 4> prelude{};
    size_t got = std::fread(prelude.data(), 1, kMagicAndVersionSize, fp);
    const size_t width = header_length_width(prelude[kMajorVersionOffset]);
    got += std::fread(prelude.data() + kMagicAndVersionSize, 1, width, fp);
    if (got < kMagicAndVersionSize + width) {
        std::printf("parse_npy_header: failed res");
        std::fflush(stdout);
    }
    const size_t length = little_endian_value(prelude.data() + kMagicAndVersionSize, width);
    parse_header_text(read_header_text(fp, length), word_size, shape, fortran_order);
}

void parse_npy_header(char* buffer, size_t& word_size, std::vector<size_t>& shape,
                      bool& fortran_order) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer);
    const size_t width = header_length_width(bytes[kMajorVersionOffset]);
    const size_t length = little_endian_value(bytes + kMagicAndVersionSize, width);
    const std::string text(buffer + kMagicAndVersionSize + width, length);
    parse_header_text(text, word_size, shape, fortran_order);
}

NpyArray npy_load(std::string fname) {
    const FileStream fp = openRegularStream(fname);
    if (!fp) {
        std::printf("\nnpy_load: Error! Unable to open file %s!\n", fname.c_str());
        std::fflush(stdout);
        throw std::runtime_error("npy_load: unable to open file " + fname);
    }
    return load_the_npy_file(fp.get());
}

}  // namespace cnpy

cnpy::NpyArray load_the_npy_file(FILE* fp) {
    size_t word_size = 0;
    std::vector<size_t> shape;
    bool fortran_order = false;
    cnpy::parse_npy_header(fp, word_size, shape, fortran_order);

    // Every size is checked against the file before the data vector is allocated.
    const size_t expected = byte_count(word_size, element_count(shape));
    const size_t available = bytesLeft(fp);
    if (expected > available) fail_short_data(expected, available);

    cnpy::NpyArray array(shape, word_size, fortran_order);
    const size_t got = std::fread(array.data<char>(), 1, expected, fp);
    if (got < expected) fail_short_data(expected, got);
    return array;
}
