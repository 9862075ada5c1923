// Reader for NumPy's NPY array files: header parsing and loading of the raw data bytes.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace cnpy {

// An array as stored in an NPY file: its extents, element size, order flag and raw bytes.
// The bytes are never swapped or reordered; copies of an array share them.
struct NpyArray {
    // Zero-filled data of word_size x (product of the extents) bytes; throws std::runtime_error
    // when either product does not fit in size_t.
    NpyArray(const std::vector<size_t>& _shape, size_t _word_size, bool _fortran_order);
    // An empty array: no extents, word size 0, C order, no elements and no data bytes.
    NpyArray();

    template <typename T>
    T* data() {
        return reinterpret_cast<T*>(data_holder->data());
    }
    template <typename T>
    const T* data() const {
        return reinterpret_cast<const T*>(data_holder->data());
    }
    size_t num_bytes() const { return data_holder->size(); }

    std::shared_ptr<std::vector<char>> data_holder;
    std::vector<size_t> shape;
    size_t word_size;
    bool fortran_order;
    size_t num_vals;
};

char BigEndianTest();
char map_type(const std::type_info& t);

std::vector<char>& operator+=(std::vector<char>& lhs, const char* rhs);
std::vector<char>& operator+=(std::vector<char>& lhs, const std::string rhs);

// Reads the header of the NPY file at the stream's position and leaves the stream at the start
// of the data. Throws std::runtime_error when the stated header is longer than the stream.
void parse_npy_header(FILE* fp, size_t& word_size, std::vector<size_t>& shape, bool& fortran_order);
// Parses the header of an NPY file held in memory, starting at `buffer`. The buffer is trusted:
// it must hold the prelude (10 bytes, 12 for versions 2 and 3) and the header length it states.
void parse_npy_header(char* buffer, size_t& word_size, std::vector<size_t>& shape,
                      bool& fortran_order);

// Loads the NPY file at `fname`; throws std::runtime_error when it cannot be opened, is not a
// regular file, or cannot be loaded.
NpyArray npy_load(std::string fname);

}  // namespace cnpy

// Loads the NPY file that starts at the stream's position and leaves the stream after its data.
// Throws std::runtime_error for a negative extent, sizes that overflow or exceed what the stream
// holds (checked before allocating when the stream is a regular file), and for short data.
cnpy::NpyArray load_the_npy_file(FILE* fp);
