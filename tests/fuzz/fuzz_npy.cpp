// Fuzzes the NPY reader on arbitrary bytes: the header parser in its buffer and
// file forms (which must agree), and the file loader, whose array must hold
// exactly the data bytes behind the header.
//
// The buffer form trusts its buffer: it reads the version at offset 6, the header
// length at offsets 8 to 9 (8 to 11 for versions 2 and 3) and then that many bytes.
// Its caller must hand it at least 8 + width + length bytes, so the input is padded
// to a whole prelude and its stated length is lowered to the bytes that follow.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cnpy.h"
#include "fuzz_support.h"

namespace {

constexpr size_t kLengthOffset = 8;

size_t lengthWidth(const std::vector<char>& bytes) {
    return (bytes[6] == 2 || bytes[6] == 3) ? 4 : 2;
}

size_t statedLength(const std::vector<char>& bytes) {
    size_t length = 0;
    for (size_t i = lengthWidth(bytes); i-- > 0;) {
        length = (length << 8) | static_cast<unsigned char>(bytes[kLengthOffset + i]);
    }
    return length;
}

void setStatedLength(std::vector<char>& bytes, size_t length) {
    for (size_t i = 0; i < lengthWidth(bytes); ++i) {
        bytes[kLengthOffset + i] = static_cast<char>(length >> (8 * i));
    }
}

// What a header parse gave: its outputs, or the kind of exception it threw.
struct Parse {
    enum Outcome { parsed, outOfRange, runtimeError } outcome = parsed;
    size_t wordSize = 0;
    std::vector<size_t> shape;
    bool fortranOrder = false;

    bool operator==(const Parse& o) const {
        return outcome == o.outcome && wordSize == o.wordSize && shape == o.shape &&
               fortranOrder == o.fortranOrder;
    }
};

// Runs a parse; the outputs are kept even when it throws, as the parser leaves them.
template <class ParseHeader>
Parse parseWith(ParseHeader parseHeader) {
    Parse p;
    try {
        parseHeader(p.wordSize, p.shape, p.fortranOrder);
    } catch (const std::out_of_range&) {
        p.outcome = Parse::outOfRange;
    } catch (const std::runtime_error&) {
        p.outcome = Parse::runtimeError;
    }
    return p;
}

struct FileCloser {
    void operator()(FILE* fp) const { std::fclose(fp); }
};

// Both header forms on the same bytes, which meet the buffer form's precondition.
void checkHeaderForms(std::vector<char> bytes) {
    const Parse fromBuffer = parseWith([&](size_t& w, std::vector<size_t>& s, bool& f) {
        cnpy::parse_npy_header(bytes.data(), w, s, f);
    });
    const std::string path = fuzz::writeFile(
        "header.npy", reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    const std::unique_ptr<FILE, FileCloser> fp(std::fopen(path.c_str(), "rb"));
    if (!fp) std::abort();
    const Parse fromFile = parseWith([&](size_t& w, std::vector<size_t>& s, bool& f) {
        cnpy::parse_npy_header(fp.get(), w, s, f);
    });
    if (!(fromBuffer == fromFile)) std::abort();
}

size_t elementCount(const std::vector<size_t>& shape) {
    size_t count = 1;
    for (const size_t extent : shape) count *= extent;  // a zero extent wins over any wrap
    return count;
}

// The loader either refuses the file or returns exactly the bytes behind its header.
void checkLoad(const std::uint8_t* data, size_t size, size_t dataOffset) {
    const std::string path = fuzz::writeFile("load.npy", data, size);
    try {
        const cnpy::NpyArray array = cnpy::npy_load(path);
        const bool hasZero =
            std::find(array.shape.begin(), array.shape.end(), 0) != array.shape.end();
        const size_t count = hasZero ? 0 : elementCount(array.shape);
        if (array.num_vals != count || array.num_bytes() != array.word_size * count) std::abort();
        if (dataOffset > size || array.num_bytes() > size - dataOffset) std::abort();
        if (array.num_bytes() != 0 &&
            std::memcmp(array.data<char>(), data + dataOffset, array.num_bytes()) != 0) {
            std::abort();
        }
    } catch (const std::out_of_range&) {
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::vector<char> bytes(data, data + size);
    if (bytes.size() < kLengthOffset + 4) bytes.resize(kLengthOffset + 4, '\0');
    const size_t headerStart = kLengthOffset + lengthWidth(bytes);
    const size_t stated = statedLength(bytes);
    setStatedLength(bytes, std::min(stated, bytes.size() - headerStart));
    checkHeaderForms(bytes);

    checkLoad(data, size, headerStart + stated);
    return 0;
}
