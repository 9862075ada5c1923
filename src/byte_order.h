// The byte order of the machine the code runs on.
#pragma once

#include <cstdint>
#include <cstring>

inline bool hostIsBigEndian() {
    const std::uint16_t probe = 1;
    unsigned char first = 0;
    std::memcpy(&first, &probe, 1);
    return first == 0;
}
