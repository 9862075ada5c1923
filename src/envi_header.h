// The text header of an ENVI raster: its fields, read without interpreting them.
//
// A header starts with the line "ENVI" (a UTF-8 byte-order mark may come before it)
// and holds "key = value" lines. A value that opens with '{' runs to the first '}',
// over as many lines as it takes. Lines whose first non-blank character is ';' are
// comments. Line ends may be LF, CR LF or a lone CR. Bytes are kept as they are: the
// text need not be UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct EnviHeaderValue {
    // The text after '=' without the white space around it; for a braced value,
    // exactly the text between '{' and '}', line breaks included.
    std::string text;
    bool braced = false;
    // For a braced value: its comma-separated items, each without the white space
    // around it; empty items are dropped.
    std::vector<std::string> items;
    // The line of the key, counted from 1.
    size_t line = 0;
};

struct EnviHeader {
    // Names the header in messages: its path, or whatever the caller passed.
    std::string source;
    // Keys are lower case, with each run of white space inside them turned into one
    // space ("Wavelength  Units" -> "wavelength units"). A key given twice keeps the
    // place where it first appeared and the value it was given last.
    std::vector<std::pair<std::string, EnviHeaderValue>> fields;
    // Lines that were ignored, and why ("line 7: 'foo' is not 'key = value'; ignored"):
    // the first 100, then how many more there were.
    std::vector<std::string> warnings;

    // The value of `key` (written in any case and spacing), or null.
    const EnviHeaderValue* find(std::string_view key) const;
};

class EnviHeaderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws EnviHeaderError when `text` is not an ENVI header or a '{' is never closed.
// `source` names the text in messages.
EnviHeader parseEnviHeader(std::string_view text, const std::string& source);

// Parses the bytes of a header; throws EnviHeaderError when they are too many to be one.
EnviHeader parseHeaderBytes(std::string_view bytes, const std::string& source);

// Reads the header file at `path`. Throws std::runtime_error when the file cannot be
// read, and EnviHeaderError when it is not an ENVI header or is too large to be one.
EnviHeader readEnviHeader(const std::string& path);

// The value of `key` as a whole number, or `fallback` when the header lacks the key.
// Throws EnviHeaderError, quoting the field, when the value is not a whole number
// or does not fit in size_t, and when the key is missing and there is no fallback.
size_t sizeValue(const EnviHeader& header, std::string_view key,
                 std::optional<size_t> fallback = std::nullopt);
