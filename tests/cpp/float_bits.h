// Bit-exact comparison of float results.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

using Floats = std::vector<float>;

inline std::uint32_t bitsOf(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// Compares bit patterns, so that signed zeros count; any NaN matches any NaN.
inline void expectSameBits(const Floats& actual, const Floats& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        if (std::isnan(expected[i])) {
            EXPECT_TRUE(std::isnan(actual[i])) << "at " << i << ": " << actual[i];
            continue;
        }
        EXPECT_EQ(bitsOf(actual[i]), bitsOf(expected[i]))
            << "at " << i << ": " << actual[i] << " vs " << expected[i];
    }
}
