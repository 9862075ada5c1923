#include "ini.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "regular_file.h"

namespace {

constexpr int kLineSize = 200;         // one read delivers at most 199 bytes
constexpr std::size_t kNameSize = 50;  // section and pending names keep at most 49 bytes

bool is_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Cuts trailing white space off `s` in place.
char* rstrip(char* s) {
    char* p = s + std::strlen(s);
    while (p > s && is_space(*--p)) {
        *p = '\0';
    }
    return s;
}

// First byte of `s` that is not white space.
char* lskip(char* s) {
    while (*s != '\0' && is_space(*s)) {
        ++s;
    }
    return s;
}

// First byte of `s` that is in `chars` (when given) or is a ";" right after white
// space, else the terminating NUL. A ";" at the very start is not a comment.
char* find_chars_or_comment(char* s, const char* chars) {
    bool was_space = false;
    while (*s != '\0' && (chars == nullptr || std::strchr(chars, *s) == nullptr) &&
           !(was_space && *s == ';')) {
        was_space = is_space(*s);
        ++s;
    }
    return s;
}

// strncpy that always terminates: copies at most size - 1 bytes of `src` and fills the
// rest of `dest` with NUL bytes.
inline char* strncpy0(char* dest, const char* src, std::size_t size) {
    std::size_t copied = 0;
    for (; copied + 1 < size && src[copied] != '\0'; ++copied) {
        dest[copied] = src[copied];
    }
    std::fill(dest + copied, dest + size, '\0');
    return dest;
}

// fgets over an ini_parse_string_ctx.
char* ini_reader_string(char* str, int num, void* stream) {
    auto* ctx = static_cast<ini_parse_string_ctx*>(stream);
    if (num < 2 || ctx->num_left == 0) {
        return nullptr;
    }
    const char* src = ctx->ptr;
    std::size_t left = ctx->num_left;
    char* dest = str;
    for (int room = num - 1; room > 0 && left > 0; --room) {
        const char c = *src++;
        --left;
        *dest++ = c;
        if (c == '\n') {
            break;
        }
    }
    *dest = '\0';
    ctx->ptr = src;
    ctx->num_left = left;
    return str;
}

bool starts_with_bom(const char* s) {
    return static_cast<unsigned char>(s[0]) == 0xEF && static_cast<unsigned char>(s[1]) == 0xBB &&
           static_cast<unsigned char>(s[2]) == 0xBF;
}

}  // namespace

int ini_parse_stream(ini_reader reader, void* stream, ini_handler handler, void* user) {
    char line[kLineSize];
    char section[kNameSize] = {};
    char prev_name[kNameSize] = {};
    int lineno = 0;
    int error = 0;

    // Only the first error line counts.
    auto mark_error = [&] {
        if (error == 0) {
            error = lineno;
        }
    };

    while (reader(line, kLineSize, stream) != nullptr) {
        ++lineno;
        char* text = (lineno == 1 && starts_with_bom(line)) ? line + 3 : line;
        char* start = lskip(rstrip(text));

        if (*start == '#' || *start == ';') {
            continue;  // comment line
        }
        if (prev_name[0] != '\0' && *start != '\0' && start > line) {
            // Indented line: the whole rest of it continues the pending value.
            if (handler(user, section, prev_name, start) == 0) {
                mark_error();
            }
        } else if (*start == 'E') {
            char* end = find_chars_or_comment(start + 1, "I");
            if (*end == 'I') {
                *end = '\0';
                strncpy0(section, start + 1, sizeof section);
                prev_name[0] = '\0';
            } else {
                mark_error();
            }
        } else if (*start != '\0') {
            char* end = find_chars_or_comment(start, "=:");
            if (*end == '=' || *end == ':') {
                *end = '\0';
                const char* name = rstrip(start);
                char* value = end + 1;
                char* comment = find_chars_or_comment(value, nullptr);
                if (*comment == ';') {
                    *comment = '\0';
                }
                value = rstrip(lskip(value));
                strncpy0(prev_name, name, sizeof prev_name);
                if (handler(user, section, name, value) == 0) {
                    mark_error();
                }
            } else {
                mark_error();  // no separator before the end or a comment
            }
        }
    }
    return error;
}

int ini_parse_file(std::FILE* file, ini_handler handler, void* user) {
    auto read_line = [](char* str, int num, void* stream) -> char* {
        return std::fgets(str, num, static_cast<std::FILE*>(stream));
    };
    return ini_parse_stream(read_line, file, handler, user);
}

int ini_parse(const char* filename, ini_handler handler, void* user) {
    // Closed on every way out, also when the handler throws. Only regular files: a
    // directory reads as empty, /dev/zero never ends and a FIFO waits for a writer.
    const FileStream file = openRegularStream(filename);
    if (!file) {
        return -1;
    }
    return ini_parse_file(file.get(), handler, user);
}

int ini_parse_string(const char* string, ini_handler handler, void* user) {
    ini_parse_string_ctx ctx{string, std::strlen(string)};
    return ini_parse_stream(ini_reader_string, &ctx, handler, user);
}
