// Line parser for header files made of "name = value" lines.
//
// A line whose first non-blank byte is a capital "E" opens a section named by the
// text between that "E" and the next capital "I", so the first line "ENVI" of an
// ENVI header opens the section "NV". Indented lines continue the value of the
// previous name, ";" after white space starts an inline comment, and lines that
// begin with "#" or ";" are comments. Every value goes to a handler as it is read;
// the parser itself stores nothing, allocates nothing and prints nothing.
#ifndef CUBELIFT_INI_H
#define CUBELIFT_INI_H

#include <cstddef>
#include <cstdio>

// Receives one value. The strings live in the parser's buffers and are valid only
// during the call. Returns nonzero to accept the value, 0 to mark the line as an error.
using ini_handler = int (*)(void* user, const char* section, const char* name, const char* value);

// Stores the next piece of input in `str` as fgets does: at most num - 1 bytes, up
// to and including the first line feed, then a NUL. Returns null at the end of input.
using ini_reader = char* (*)(char* str, int num, void* stream);

// Read position of ini_parse_string within its text.
struct ini_parse_string_ctx {
    const char* ptr;
    std::size_t num_left;
};

// Each parse returns 0 when every line was accepted, otherwise the number of the first
// error line; a line longer than the 200-byte line buffer counts as several lines.

// Parses the named file; -1 when it cannot be opened or is not a regular file.
int ini_parse(const char* filename, ini_handler handler, void* user);

// Parses an open stream from its current position to its end and leaves it open.
int ini_parse_file(std::FILE* file, ini_handler handler, void* user);

// Parses the pieces that `reader` delivers from `stream`.
int ini_parse_stream(ini_reader reader, void* stream, ini_handler handler, void* user);

// Parses a NUL-terminated text in memory.
int ini_parse_string(const char* string, ini_handler handler, void* user);

#endif  // CUBELIFT_INI_H
