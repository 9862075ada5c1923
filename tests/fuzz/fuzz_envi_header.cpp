// parseEnviHeader on arbitrary bytes: it may refuse them with EnviHeaderError, never
// otherwise. What it returns must be well formed, and the same whichever line ends
// the text uses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "envi_header.h"

namespace {

constexpr std::string_view kBlanks = " \t\r\n\v\f";

void require(bool condition) {
    if (!condition) std::abort();
}

bool isBlank(char c) {
    return kBlanks.find(c) != std::string_view::npos;
}

bool isStripped(const std::string& text) {
    return text.empty() || (!isBlank(text.front()) && !isBlank(text.back()));
}

void checkKey(const std::string& key) {
    require(!key.empty() && isStripped(key));
    require(key.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ=") == std::string::npos);
    for (size_t i = 0; i < key.size(); ++i) {
        require(key[i] == ' ' || !isBlank(key[i]));
        require(i == 0 || key[i] != ' ' || key[i - 1] != ' ');
    }
}

void checkValue(const EnviHeaderValue& value) {
    require(value.line >= 2);
    if (!value.braced) {
        require(isStripped(value.text) && value.items.empty());
        return;
    }
    require(value.text.find('}') == std::string::npos);
    for (const std::string& item : value.items) {
        require(!item.empty() && isStripped(item));
        require(item.find(',') == std::string::npos);
    }
}

void checkHeader(const EnviHeader& header) {
    std::unordered_set<std::string> keys;
    for (const auto& [key, value] : header.fields) {
        checkKey(key);
        require(keys.insert(key).second);
        require(header.find(key) == &value);
        checkValue(value);
    }
    require(header.warnings.size() <= 101);
    try {
        sizeValue(header, "samples", 0);
    } catch (const EnviHeaderError&) {
    }
}

std::string withLineEnds(std::string_view text, std::string_view lineEnd) {
    std::string converted;
    for (const char c : text) {
        if (c == '\n') {
            converted += lineEnd;
        } else {
            converted += c;
        }
    }
    return converted;
}

// Parses `text`; the outcome as a string, so that two outcomes can be compared.
std::string outcome(std::string_view text, EnviHeader& header) {
    try {
        header = parseEnviHeader(text, "fuzz.hdr");
        return {};
    } catch (const EnviHeaderError& error) {
        return error.what();
    }
}

// Written with CR LF or lone CR instead of LF, the text must give the same header,
// its braced text aside, which keeps the line ends it holds.
void checkSameWith(std::string_view text, std::string_view lineEnd,
                   const std::string& expectedOutcome, const EnviHeader& expected) {
    EnviHeader header;
    require(outcome(withLineEnds(text, lineEnd), header) == expectedOutcome);
    require(header.fields.size() == expected.fields.size() && header.warnings == expected.warnings);
    for (size_t i = 0; i < header.fields.size(); ++i) {
        const auto& [key, value] = header.fields[i];
        const auto& [expectedKey, expectedValue] = expected.fields[i];
        require(key == expectedKey && value.braced == expectedValue.braced);
        require(value.line == expectedValue.line &&
                value.items.size() == expectedValue.items.size());
        require(value.text == withLineEnds(expectedValue.text, lineEnd));
        for (size_t j = 0; j < value.items.size(); ++j) {
            require(value.items[j] == withLineEnds(expectedValue.items[j], lineEnd));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    EnviHeader header;
    const std::string result = outcome(text, header);
    checkHeader(header);
    if (text.find('\r') == std::string_view::npos) {
        checkSameWith(text, "\r\n", result, header);
        checkSameWith(text, "\r", result, header);
    }
    return 0;
}
