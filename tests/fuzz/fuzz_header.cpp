// Fuzzes the header line parser and the header value store on arbitrary bytes:
// the string form and the file form must deliver the same values, and the store
// must answer the look-ups that readHDRfile and read_header make.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "INIReader.h"
#include "fuzz_support.h"
#include "ini.h"

namespace {

// Every value the parser delivers, in order. Values that begin with "!" are
// refused, so that the error-line path is fuzzed too.
struct Recorder {
    std::vector<std::string> calls;

    static int handle(void* user, const char* section, const char* name, const char* value) {
        auto* self = static_cast<Recorder*>(user);
        // Reading every byte lets AddressSanitizer check that each string ends inside its buffer.
        self->calls.push_back(std::string(section) + '\x01' + name + '\x01' + value);
        return value[0] != '!';
    }
};

void checkStore(const std::string& path) {
    const INIReader reader(path);
    if (reader.ParseError() < 0) std::abort();  // the file exists
    for (const char* key : {"samples", "lines", "bands"}) {
        const long number = reader.GetInteger("NV", key, -1);
        const std::string text = reader.Get("NV", key, "");
        // The integer look-up agrees with the text look-up: the default when no number starts it.
        char* end = nullptr;
        const long parsed = std::strtol(text.c_str(), &end, 0);
        if (number != (end == text.c_str() ? -1 : parsed)) std::abort();
    }
    for (const auto& [name, text] : reader.GetSection("NV")) {
        if (reader.Get("NV", name, "\x01") != text) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    Recorder fromString;
    const int stringResult = ini_parse_string(text.c_str(), Recorder::handle, &fromString);

    const std::string path = fuzz::writeFile("header.hdr", data, size);
    Recorder fromFile;
    const int fileResult = ini_parse(path.c_str(), Recorder::handle, &fromFile);

    // The string form ends at the first NUL byte; without one both forms read the same lines.
    if (std::memchr(data, '\0', size) == nullptr &&
        (stringResult != fileResult || fromString.calls != fromFile.calls)) {
        std::abort();
    }
    checkStore(path);
    return 0;
}
