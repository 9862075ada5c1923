/*
 * Parses the file once through ini_parse, whose callback ValueHandler stores every value in one
 * map under a lower-cased "section=name" key, joining repeats with a line feed. Lookups build the
 * same key with MakeKey and fall back to the caller's default. The numeric and boolean getters all
 * go through Get with an empty default, so a missing key and an empty value give the same result.
 * GetSection relies on the map's sorted order to walk the keys that share a section's prefix.
 */
#include "INIReader.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "ini.h"

namespace {

// Each char goes through unsigned char before std::tolower, because passing a negative char (a
// byte above 127) to tolower is undefined.
std::string to_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Converts the number at the start of `text` with a strtol-like `parse`; the default
// when not a single byte converts.
template <typename Number, typename Parse>
Number number_or_default(const std::string& text, Parse parse, Number default_value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    const Number number = parse(begin, &end);
    // strtol and strtod leave end at begin when nothing converts. So "12abc" gives 12, while "abc"
    // or "" gives the default.
    return end > begin ? number : default_value;
}

}  // namespace

// _error is set in the body: the handler fills _values, which must exist by then.
INIReader::INIReader(const std::string& filename) {
    _error = ini_parse(filename.c_str(), ValueHandler, this);
}

int INIReader::ParseError() const {
    return _error;
}

std::string INIReader::Get(const std::string& section, const std::string& name,
                           const std::string& default_value) const {
    const auto found = _values.find(MakeKey(section, name));
    return found != _values.end() ? found->second : default_value;
}

long INIReader::GetInteger(const std::string& section, const std::string& name,
                           long default_value) const {
    // Base 0: "0x1F" gives 31, "010" gives 8. A missing key reaches strtol as "" and falls back to
    // the default.
    return number_or_default(
        Get(section, name, ""),
        [](const char* text, char** end) { return std::strtol(text, end, 0); }, default_value);
}

double INIReader::GetReal(const std::string& section, const std::string& name,
                          double default_value) const {
    return number_or_default(
        Get(section, name, ""), [](const char* text, char** end) { return std::strtod(text, end); },
        default_value);
}

bool INIReader::GetBoolean(const std::string& section, const std::string& name,
                           bool default_value) const {
    // No trimming happens here, so "YES" gives true, but " yes" with a leading space gives the
    // default.
    const std::string text = to_lower(Get(section, name, ""));
    if (text == "true" || text == "yes" || text == "on" || text == "1") {
        return true;
    }
    if (text == "false" || text == "no" || text == "off" || text == "0") {
        return false;
    }
    return default_value;
}

std::string INIReader::MakeKey(const std::string& section, const std::string& name) {
    // Section "Main" and name "Width" become "main=width", so lookups ignore letter case on both
    // parts.
    return to_lower(section + "=" + name);
}

int INIReader::ValueHandler(void* user, const char* section, const char* name, const char* value) {
    auto* reader = static_cast<INIReader*>(user);
    // operator[] inserts an empty string for a new key. The first value is therefore stored bare,
    // and a second one is appended after a line feed ("a", then "b", gives "a\nb").
    std::string& stored = reader->_values[MakeKey(section, name)];
    if (!stored.empty()) {
        stored += '\n';
    }
    stored += value;
    // Returning 1 tells ini_parse the value was accepted, so the handler never produces a parse
    // error.
    return 1;
}

std::map<std::string, std::string> INIReader::GetSection(const std::string& section) const {
    // The prefix is "section=" in lower case. In the sorted map every key that starts with it is
    // contiguous from lower_bound on, so the loop stops at the first key that does not match.
    const std::string prefix = MakeKey(section, "");
    std::map<std::string, std::string> names;
    for (auto it = _values.lower_bound(prefix);
         it != _values.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        names.emplace(it->first.substr(prefix.size()), it->second);
    }
    return names;
}
