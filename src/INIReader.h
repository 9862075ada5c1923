// Key/value store over a header file parsed with ini_parse.
#ifndef CUBELIFT_INIREADER_H
#define CUBELIFT_INIREADER_H

#include <map>
#include <string>

// Reads a header file once, at construction, and answers lookups by section and name
// without regard to letter case. Every lookup takes a default and never fails.
class INIReader {
public:
    // Parses the whole file; a file that cannot be opened or is not a regular file leaves
    // the store empty.
    explicit INIReader(const std::string& filename);

    // 0 when every line parsed, the first error line's number otherwise, -1 when the
    // file could not be opened or is not a regular file.
    int ParseError() const;

    // The stored text; values given more than once for a key are joined by line feeds.
    std::string Get(const std::string& section, const std::string& name,
                    const std::string& default_value) const;

    // The number at the start of the text (strtol, base 0: 0x hexadecimal, leading 0
    // octal, else decimal), clamped to the range of long; the default when there is none.
    long GetInteger(const std::string& section, const std::string& name, long default_value) const;

    // The number at the start of the text (strtod); the default when there is none.
    double GetReal(const std::string& section, const std::string& name, double default_value) const;

    // true for "true", "yes", "on", "1"; false for "false", "no", "off", "0", in any
    // letter case; the default for any other text.
    bool GetBoolean(const std::string& section, const std::string& name, bool default_value) const;

    // The stored names of a section (lower-cased) with their texts.
    std::map<std::string, std::string> GetSection(const std::string& section) const;

private:
    int _error;
    std::map<std::string, std::string> _values;

    static std::string MakeKey(const std::string& section, const std::string& name);
    static int ValueHandler(void* user, const char* section, const char* name, const char* value);
};

#endif  // CUBELIFT_INIREADER_H
