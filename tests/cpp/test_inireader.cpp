/*
 * Tests INIReader reading ENVI-like headers written to temporary files. Section and name lookups
 * ignore case. A continuation line is joined to its value with a line feed, and repeated names
 * join their values the same way. GetInteger, GetReal and GetBoolean convert the stored text and
 * fall back to the given default when there is no value or no number or word to read. ParseError
 * reports the parser's result.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "INIReader.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Writes a header into a directory of its own and reads it back with INIReader.
class HeaderFile : public ::testing::Test {
protected:
    // Writes text as capture.hdr in this fixture's own directory and builds the reader from that
    // path.
    INIReader read(const std::string& text) const {
        return INIReader(dir_.write("capture.hdr", text).u8string());
    }
    fs::path missing_file() const { return dir_.path() / "absent.hdr"; }

private:
    TempDir dir_;
};

const char* const kWorkedExample =
    "ENVI\n"
    "description = {\n"
    "  Test capture ; note}\n"
    "samples = 640\n"
    "lines   : 480\n"
    "bands = 224 ; band count\n"
    "wavelength = {\n"
    " 400.0, 410.0,\n"
    "420.0}\n"
    "Exposure = 12\n"
    "byte order = 0\n";

// Traced: "  Test capture ; note}" is joined to "{" with a line feed, its blanks trimmed. The
// failing "420.0}" never joins wavelength. "Exposure" fails and is not stored, and the double
// blank in "byte  order" makes a different name.
TEST_F(HeaderFile, WorkedExampleLookups) {
    const INIReader reader = read(kWorkedExample);
    EXPECT_EQ(reader.ParseError(), 9);
    EXPECT_EQ(reader.GetInteger("NV", "samples", -1), 640);
    EXPECT_EQ(reader.GetInteger("nv", "SAMPLES", -1), 640);
    EXPECT_EQ(reader.GetInteger("NV", "lines", -1), 480);
    EXPECT_EQ(reader.GetInteger("NV", "bands", -1), 224);
    EXPECT_EQ(reader.Get("NV", "description", "?"), "{\nTest capture ; note}");
    EXPECT_EQ(reader.Get("NV", "wavelength", "?"), "{\n400.0, 410.0,");
    EXPECT_EQ(reader.GetInteger("NV", "wavelength", -1), -1);
    EXPECT_EQ(reader.GetInteger("NV", "Exposure", -1), -1);
    EXPECT_EQ(reader.Get("NV", "byte order", "?"), "0");
    EXPECT_EQ(reader.Get("NV", "byte  order", "?"), "?");
    EXPECT_EQ(reader.Get("", "samples", "?"), "?");
}

// A missing file gives a ParseError of -1, and each getter returns its default, for GetBoolean
// whichever default is given.
TEST_F(HeaderFile, MissingFileGivesEveryDefault) {
    const INIReader reader(missing_file().u8string());
    EXPECT_EQ(reader.ParseError(), -1);
    EXPECT_EQ(reader.Get("NV", "samples", "none"), "none");
    EXPECT_EQ(reader.GetInteger("NV", "samples", -7), -7);
    EXPECT_EQ(reader.GetReal("NV", "samples", 2.5), 2.5);
    EXPECT_TRUE(reader.GetBoolean("NV", "samples", true));
    EXPECT_FALSE(reader.GetBoolean("NV", "samples", false));
}

// A header text as a readable test name: quoted, line feeds escaped.
std::string quoted(const char* text) {
    // Replaces each line feed with the two characters "\n" so a case name stays on one line.
    std::string out = "\"";
    for (const char* c = text; *c != '\0'; ++c) {
        out += *c == '\n' ? std::string("\\n") : std::string(1, *c);
    }
    return out + "\"";
}

struct IntegerCase {
    const char* text;
    long expected;
};

void PrintTo(const IntegerCase& c, std::ostream* out) {
    *out << quoted(c.text);
}

class Integers : public HeaderFile, public ::testing::WithParamInterface<IntegerCase> {};

// Base zero reads "0x" as hexadecimal and a leading 0 as octal. "0640" gives 6*64 + 4*8 = 416, and
// "08" stops before the 8, giving 0. Trailing text is ignored, and the default comes back only
// when no digit is read.
TEST_P(Integers, ConvertLikeStrtolInBaseZero) {
    const INIReader reader = read(std::string("ENVI\nsamples = ") + GetParam().text + "\n");
    EXPECT_EQ(reader.GetInteger("NV", "samples", -1), GetParam().expected);
}

constexpr long kMax = std::numeric_limits<long>::max();
constexpr long kMin = std::numeric_limits<long>::min();
// long has 64 bits on POSIX systems and 32 on Windows, where these values are clamped.
constexpr bool kLongHas64Bits = sizeof(long) == 8;

// 4294967301 is 2^32 + 5. Numbers past the range of long clamp to its limits.
INSTANTIATE_TEST_SUITE_P(
    Texts, Integers,
    ::testing::Values(IntegerCase{"0x280", 640}, IntegerCase{"0X1f", 31}, IntegerCase{"0640", 416},
                      IntegerCase{"08", 0}, IntegerCase{"12abc", 12}, IntegerCase{"-3", -3},
                      IntegerCase{"+7", 7}, IntegerCase{"abc", -1}, IntegerCase{"", -1},
                      IntegerCase{"4294967301", kLongHas64Bits ? 4294967301LL : kMax},
                      IntegerCase{"2147483648", kLongHas64Bits ? 2147483648LL : kMax},
                      IntegerCase{"9223372036854775807", kMax},
                      IntegerCase{"99999999999999999999999", kMax},
                      IntegerCase{"-99999999999999999999999", kMin}));

// A line feed goes in front of a new value only when the stored value is not empty. The empty
// first "lines" is followed by "5", giving "5", while "5", empty, "6" gives "5\n\n6". "Gain" and
// "gain" join as one name, and GetInteger stops at the line feed after 224.
TEST_F(HeaderFile, RepeatedKeysJoinTheirValuesWithLineFeeds) {
    const INIReader reader = read(
        "ENVI\n"
        "bands = 224\nbands = 225\n"
        "lines =\nlines = 5\n"
        "samples = 5\nsamples =\nsamples = 6\n"
        "Gain = 1\ngain = 2\n");
    EXPECT_EQ(reader.Get("NV", "bands", "?"), "224\n225");
    EXPECT_EQ(reader.GetInteger("NV", "bands", -1), 224);
    EXPECT_EQ(reader.Get("NV", "lines", "?"), "5");
    EXPECT_EQ(reader.Get("NV", "samples", "?"), "5\n\n6");
    EXPECT_EQ(reader.Get("NV", "gain", "?"), "1\n2");
}

// An empty value is stored, so Get returns "" rather than the default, and GetInteger finds no
// digits and returns -1.
TEST_F(HeaderFile, EmptyValueIsStoredAndFoundAsEmpty) {
    const INIReader reader = read("ENVI\nsamples =\n");
    EXPECT_EQ(reader.Get("NV", "samples", "?"), "");
    EXPECT_EQ(reader.GetInteger("NV", "samples", -1), -1);
}

// The section from "E NV I" keeps its blanks, so only " nv " finds it.
TEST_F(HeaderFile, SectionNamesMatchExactlyApartFromCase) {
    const INIReader reader = read("E NV I\nsamples = 1\nEa=bI\nc = 2\n");
    EXPECT_EQ(reader.GetInteger("NV", "samples", -1), -1);
    EXPECT_EQ(reader.GetInteger(" nv ", "samples", -1), 1);
    // Section "a=b" and name "c" make the same key as section "a" and name "b=c".
    EXPECT_EQ(reader.Get("a", "b=c", "?"), "2");
}

struct BooleanCase {
    const char* text;
    bool default_value;
    bool expected;
};

void PrintTo(const BooleanCase& c, std::ostream* out) {
    *out << quoted(c.text) << " default " << c.default_value;
}

class Booleans : public HeaderFile, public ::testing::WithParamInterface<BooleanCase> {};

// Yes, true, on and 1 give true, and no, off, false and 0 give false, in any case. Any other text,
// including a continued "true\nx", returns the default.
TEST_P(Booleans, AcceptTheWordsInAnyCase) {
    const INIReader reader = read(std::string("ENVI\nflag = ") + GetParam().text + "\n");
    EXPECT_EQ(reader.GetBoolean("NV", "flag", GetParam().default_value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Booleans,
    ::testing::Values(BooleanCase{"Yes", false, true}, BooleanCase{"TRUE", false, true},
                      BooleanCase{"On", false, true}, BooleanCase{"1", false, true},
                      BooleanCase{"No", true, false}, BooleanCase{"off", true, false},
                      BooleanCase{"False", true, false}, BooleanCase{"0", true, false},
                      BooleanCase{"2", true, true}, BooleanCase{"2", false, false},
                      BooleanCase{"", true, true}, BooleanCase{"yes please", false, false},
                      BooleanCase{"true\n  x", false, false}));

// Compares the bit patterns so that -0.0 is told apart from 0.0 and each match is exact.
std::uint64_t bits(double value) {
    std::uint64_t word;
    std::memcpy(&word, &value, sizeof word);
    return word;
}

struct RealCase {
    const char* text;
    double expected;
};

void PrintTo(const RealCase& c, std::ostream* out) {
    *out << quoted(c.text);
}

class Reals : public HeaderFile, public ::testing::WithParamInterface<RealCase> {};

// Hexadecimal floats, signed zero, infinity and trailing text convert as strtod does. Text with no
// number gives the default -0.5.
TEST_P(Reals, ConvertLikeStrtod) {
    const INIReader reader = read(std::string("ENVI\nrate = ") + GetParam().text + "\n");
    EXPECT_EQ(bits(reader.GetReal("NV", "rate", -0.5)), bits(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Texts, Reals,
                         ::testing::Values(RealCase{"1.5e2", 150.0}, RealCase{"0x1p3", 8.0},
                                           RealCase{"-0.0", -0.0}, RealCase{"2.5 ms", 2.5},
                                           RealCase{"-inf",
                                                    -std::numeric_limits<double>::infinity()},
                                           RealCase{"abc", -0.5}, RealCase{"", -0.5}));

}  // namespace

namespace {

// Names come back in lower case and continuations are joined. "EXTRAI" makes section "XTRA", "top"
// before any section line lands in "", and "N" names no section, so its map is empty.
TEST_F(HeaderFile, GetSectionListsOneSectionsNamesWithTheirTexts) {
    const INIReader reader =
        read("top = 0\nENVI\nSamples = 4\nwavelength = {\n 1, 2}\nEXTRAI\nnv = 9\n");
    const std::map<std::string, std::string> expected{{"samples", "4"}, {"wavelength", "{\n1, 2}"}};
    EXPECT_EQ(reader.GetSection("NV"), expected);
    EXPECT_EQ(reader.GetSection("nv"), expected);
    EXPECT_EQ(reader.GetSection("XTRA"), (std::map<std::string, std::string>{{"nv", "9"}}));
    EXPECT_EQ(reader.GetSection(""), (std::map<std::string, std::string>{{"top", "0"}}));
    EXPECT_TRUE(reader.GetSection("N").empty());
}

}  // namespace
