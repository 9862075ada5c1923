/*
 * Tests the ENVI header parser. parseEnviHeader turns header text into an ordered list of fields,
 * each value carrying its raw text, a brace flag, split items and the line its key is on, along
 * with a list of warnings; readEnviHeader does the same from a file, and sizeValue reads a
 * whole-number field. The helpers convert line ends, list keys in order and turn a thrown
 * EnviHeaderError into its message, so refusals are compared as exact strings. Every list layout
 * is run with LF, CRLF and CR ends, so each line end must be counted once for the line numbers to
 * match.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "envi_header.h"
#include "temp_dir.h"

namespace {

using Items = std::vector<std::string>;

// Rewrites each '\n' as lineEnd, so a layout written once with LF also yields its CRLF and CR
// forms; every other character, including any '\r' already present, is copied unchanged.
std::string withLineEnds(const std::string& text, const std::string& lineEnd) {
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

// Keys come out in the header's field order, which lets tests check both how keys are normalised
// and that a repeated key keeps its first place.
std::vector<std::string> keysOf(const EnviHeader& header) {
    std::vector<std::string> keys;
    for (const auto& field : header.fields) keys.push_back(field.first);
    return keys;
}

// The value of `key`; throws when it is missing, which fails the test there.
const EnviHeaderValue& valueOf(const EnviHeader& header, const std::string& key) {
    const EnviHeaderValue* value = header.find(key);
    if (value == nullptr) throw std::logic_error("no '" + key + "' in the header");
    return *value;
}

// Gives the message of the EnviHeaderError that parsing throws, or "no error" when parsing
// succeeds; exceptions of other types propagate and fail the test.
std::string errorOf(const std::string& text) {
    try {
        parseEnviHeader(text, "x.hdr");
    } catch (const EnviHeaderError& error) {
        return error.what();
    }
    return "no error";
}

// A list laid out as one writer does it, on line 3, and the line of the field after it.
struct ListLayout {
    const char* name;
    std::string field;
    Items items;
    size_t bandsLine;
};

// The expected items show the splitting rules: items are trimmed of spaces and tabs, empty or
// blank items between commas are dropped, line breaks inside the braces act as blanks, and an
// empty pair of braces gives no items.
const ListLayout kListLayouts[] = {
    {"OnePerLineUnindented",
     "wavelength = {\n400.0,\n450.5,\n500.0\n}",
     {"400.0", "450.5", "500.0"},
     8},
    {"LeadingCommas", "wavelength = {401.1\n,420.2\n,440.3}", {"401.1", "420.2", "440.3"}, 6},
    {"TrailingComma", "wavelength = {401.1, 420.2, 440.3,}", {"401.1", "420.2", "440.3"}, 4},
    {"IndentedBlock", "wavelength = {\n  401.1, 420.2,\n  440.3}", {"401.1", "420.2", "440.3"}, 6},
    {"IndentedClosingBrace", "wavelength = {\n    401.1,\n    420.2\n    }", {"401.1", "420.2"}, 7},
    {"EmptyItems", "wavelength = {,401.1,,420.2, ,\n,440.3,\n}", {"401.1", "420.2", "440.3"}, 6},
    {"BlanksAroundCommas",
     "wavelength = { 401.1 ,\t420.2\t, 440.3 }",
     {"401.1", "420.2", "440.3"},
     4},
    {"BlankLinesInside", "wavelength = {\n\n401.1,\n\n420.2}", {"401.1", "420.2"}, 8},
    {"EmptyList", "wavelength = {}", {}, 4},
};

// Each layout is combined with each of these; the names end each test's name.
const std::pair<const char*, std::string> kLineEnds[] = {
    {"LF", "\n"}, {"CRLF", "\r\n"}, {"CR", "\r"}};

class ListLayouts
    : public ::testing::TestWithParam<std::tuple<ListLayout, std::pair<const char*, std::string>>> {
};

TEST_P(ListLayouts, ItemsAndTheFieldAfterThem) {
    const auto& [layout, lineEnd] = GetParam();
    const std::string field = withLineEnds(layout.field, lineEnd.second);
    const EnviHeader header =
        parseEnviHeader(withLineEnds("ENVI\nsamples = 4\n", lineEnd.second) + field +
                            lineEnd.second + "bands = 3" + lineEnd.second,
                        "x.hdr");

    EXPECT_EQ(keysOf(header), (Items{"samples", "wavelength", "bands"}));
    const EnviHeaderValue& wavelength = valueOf(header, "wavelength");
    EXPECT_TRUE(wavelength.braced);
    EXPECT_EQ(wavelength.items, layout.items);
    // The value text is the raw text between the braces, untrimmed and with the converted line
    // ends.
    EXPECT_EQ(wavelength.text,
              field.substr(field.find('{') + 1, field.find('}') - field.find('{') - 1));
    // The value's line is the line of its key, not the line where the list closes.
    EXPECT_EQ(wavelength.line, 3u);
    EXPECT_EQ(valueOf(header, "bands").text, "3");
    // A CRLF must count as one line end and a lone CR as one, or this number shifts for the
    // multi-line layouts.
    EXPECT_EQ(valueOf(header, "bands").line, layout.bandsLine);
    EXPECT_TRUE(header.warnings.empty());
}

// Nine layouts times three line ends give 27 cases, named like OnePerLineUnindented_CRLF.
INSTANTIATE_TEST_SUITE_P(EnviHeader, ListLayouts,
                         ::testing::Combine(::testing::ValuesIn(kListLayouts),
                                            ::testing::ValuesIn(kLineEnds)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).first;
                         });

// One-line lists as long as real ones (3 KB) and far longer (1 MB).
TEST(EnviHeader, LongOneLineLists) {
    // The second length is 1 << 20 characters; each round appends ', <400 + count>.25', so count
    // ends as the number of items.
    for (const size_t length : {size_t{3000}, size_t{1} << 20}) {
        std::string list = "400.00";
        size_t count = 1;
        while (list.size() < length) {
            list += ", " + std::to_string(400 + count) + ".25";
            ++count;
        }
        const EnviHeader header = parseEnviHeader(
            "ENVI\r\nsamples = 1\r\nwavelength = {" + list + "}\r\nbands = 2\r\n", "x.hdr");

        const EnviHeaderValue& wavelength = valueOf(header, "wavelength");
        // ASSERT ends this iteration on a wrong size, before front() and back() are read.
        ASSERT_EQ(wavelength.items.size(), count) << length;
        EXPECT_EQ(wavelength.items.front(), "400.00");
        EXPECT_EQ(wavelength.items.back(), std::to_string(400 + count - 1) + ".25");
        EXPECT_EQ(valueOf(header, "bands").line, 4u);
    }
}

TEST(EnviHeader, KeysAreLowerCaseWithSingleSpaces) {
    struct Case {
        std::string line, key, text;
    };
    // Keys are lower-cased, inner runs of spaces or tabs become one space and outer blanks are
    // trimmed. The value is split off at the first '=' only, so later '=' stay in its text, and an
    // empty value is kept as empty text.
    const Case cases[] = {
        {"Wavelength = {1}", "wavelength", "1"},
        {"wavelength  units = Nanometers", "wavelength units", "Nanometers"},
        {"  Header\tOffset   =  128  ", "header offset", "128"},
        {"BYTE ORDER=1", "byte order", "1"},
        {"map info = {UTM, 1 = a}", "map info", "UTM, 1 = a"},
        {"sensor type = a = b", "sensor type", "a = b"},
        {"data ignore value =", "data ignore value", ""},
    };
    for (const Case& c : cases) {
        const EnviHeader header = parseEnviHeader("ENVI\n" + c.line + "\n", "x.hdr");
        EXPECT_EQ(keysOf(header), Items{c.key}) << c.line;
        EXPECT_EQ(valueOf(header, c.key).text, c.text) << c.line;
    }
    const EnviHeader header = parseEnviHeader("ENVI\nwavelength  units = nm\n", "x.hdr");
    // find normalises its argument the same way and returns the address of the stored value.
    EXPECT_EQ(header.find(" Wavelength\tUNITS "), &header.fields[0].second);
    // Lookup matches the whole key, so a prefix of it finds nothing.
    EXPECT_EQ(header.find("wavelength"), nullptr);
}

TEST(EnviHeader, FirstLineMustBeEnvi) {
    // Accepted: 'ENVI' with trailing blanks before CRLF, after one UTF-8 byte order mark, with CR
    // ends, and followed by a blank line.
    const std::string accepted[] = {
        "ENVI\nsamples = 1\n",
        "ENVI \t\r\nsamples = 1\r\n",
        "\xEF\xBB\xBF"
        "ENVI\nsamples = 1\n",
        "ENVI\rsamples = 1\r",
        "ENVI\n\nsamples = 1",
    };
    for (const std::string& text : accepted) {
        const EnviHeader header = parseEnviHeader(text, "x.hdr");
        EXPECT_EQ(keysOf(header), Items{"samples"}) << text;
    }
    // Text of only 'ENVI', with no line end, parses to no fields.
    EXPECT_TRUE(parseEnviHeader("ENVI", "x.hdr").fields.empty());

    // Refused: empty text, a lone byte order mark, a header in another key-value format, a blank
    // line before ENVI, a longer word beginning with ENVI, a field on the first line, a comment,
    // and two byte order marks.
    const std::string refused[] = {
        "",
        "\xEF\xBB\xBF",
        "BYTEORDER      I\nLAYOUT         BIL\nNROWS          100\nNCOLS          200\nNBANDS      "
        "   3\n",
        "\nENVI\nsamples = 1\n",
        "ENVIRONMENT = 1\n",
        "ENVI samples = 1\n",
        "; ENVI\nsamples = 1\n",
        "\xEF\xBB\xBF\xEF\xBB\xBF"
        "ENVI\n",
    };
    for (const std::string& text : refused) {
        EXPECT_EQ(errorOf(text), "x.hdr is not an ENVI header: its first line is not 'ENVI'")
            << text;
    }
}

TEST(EnviHeader, CommentsAndBlankLinesAreSkippedOutsideBraces) {
    const EnviHeader header = parseEnviHeader(
        "ENVI\n; written by the camera\nsamples = 4\n\n   \n  ; indented comment\n"
        "description = {\n; kept: inside braces\n}\nlines = 2\n",
        "x.hdr");

    EXPECT_EQ(keysOf(header), (Items{"samples", "description", "lines"}));
    // Inside braces a ';' line is part of the value, kept with its line ends.
    EXPECT_EQ(valueOf(header, "description").text, "\n; kept: inside braces\n");
    EXPECT_EQ(valueOf(header, "lines").line, 10u);
    EXPECT_TRUE(header.warnings.empty());
}

TEST(EnviHeader, RepeatedKeyKeepsFirstPlaceAndLastValue) {
    const EnviHeader header = parseEnviHeader(
        "ENVI\nsamples = 4\nwavelength = {1, 2}\nlines = 2\nSamples = 8\nwavelength = 3\n",
        "x.hdr");

    // A repeated key, in any case, keeps the place of its first appearance but takes the later
    // value and its line; an unbraced later value also clears braced and items.
    EXPECT_EQ(keysOf(header), (Items{"samples", "wavelength", "lines"}));
    EXPECT_EQ(valueOf(header, "samples").text, "8");
    EXPECT_EQ(valueOf(header, "samples").line, 5u);
    const EnviHeaderValue& wavelength = valueOf(header, "wavelength");
    EXPECT_FALSE(wavelength.braced);
    EXPECT_TRUE(wavelength.items.empty());
    EXPECT_EQ(wavelength.text, "3");
}

TEST(EnviHeader, DescriptionKeepsItsTextExactly) {
    const std::string inside = "\r\n  Gain = 2, exposure = 10 ms,\r\n\r\n  white reference: noon ";
    const EnviHeader header =
        parseEnviHeader("ENVI\r\ndescription = {" + inside + "}\r\nsamples = 4\r\n", "x.hdr");

    EXPECT_EQ(valueOf(header, "description").text, inside);
    EXPECT_EQ(valueOf(header, "samples").line, 6u);
}

TEST(EnviHeader, BytesThatAreNotUtf8AreKept) {
    const EnviHeader header = parseEnviHeader(
        "ENVI\nwavelength units = \xB5m\nband names = {Band \xB5"
        "1, \xFF}\nGR\xD6SSE = 1\n",
        "x.hdr");

    // Bytes at or above 0x80 pass through unchanged in keys, values and items; lower-casing leaves
    // the key's byte as it is.
    EXPECT_EQ(keysOf(header), (Items{"wavelength units", "band names", "gr\xD6sse"}));
    EXPECT_EQ(valueOf(header, "wavelength units").text, "\xB5m");
    EXPECT_EQ(valueOf(header, "band names").items, (Items{"Band \xB5"
                                                          "1",
                                                          "\xFF"}));
}

TEST(EnviHeader, UnclosedBraceNamesKeyAndLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"ENVI\n" + std::string(10, '\n') + "wavelength = {400,\n500\n",
         "wavelength' opened with '{' on line 12"},
        {"ENVI\r\nband names = {a,\r\nb}\r\nDescription = {",
         "description' opened with '{' on line 4"},
        {"ENVI\rfwhm = {1,\r2,\r3\r", "fwhm' opened with '{' on line 2"},
    };
    for (const auto& [text, where] : cases) {
        EXPECT_EQ(errorOf(text), "x.hdr: the value of '" + where + " is never closed") << text;
    }
}

TEST(EnviHeader, LinesThatAreNotFieldsAreWarnedAboutAndSkipped) {
    const EnviHeader header =
        parseEnviHeader("ENVI\nsamples = 4\nfoo\n  = 5\nbbl = {1, 1} 0\nlines = 2\n", "x.hdr");

    EXPECT_EQ(keysOf(header), (Items{"samples", "bbl", "lines"}));
    // A line without '=' or without a key before it is warned about with its line number and
    // skipped; text after a closing brace is dropped with a warning while the braced field is
    // kept.
    EXPECT_EQ(header.warnings, (Items{"line 3: 'foo' is not 'key = value'; ignored",
                                      "line 4: '= 5' is not 'key = value'; ignored",
                                      "line 5: '0' after the '}' of 'bbl' is ignored"}));
    EXPECT_EQ(valueOf(header, "lines").line, 6u);
}

// A file of junk yields a bounded list of short warnings.
TEST(EnviHeader, WarningsAreBounded) {
    // The first junk line is 1 MiB long, and its warning must still stay short; its 1001 bad lines
    // give 100 listed warnings and one summary counting the other 901.
    std::string text = "ENVI\n" + std::string(size_t{1} << 20, 'x') + "\n";
    for (int i = 0; i < 1000; ++i) text += "junk\n";
    const EnviHeader header = parseEnviHeader(text, "x.hdr");

    ASSERT_EQ(header.warnings.size(), 101u);
    EXPECT_LT(header.warnings.front().size(), 200u);
    EXPECT_EQ(header.warnings.back(), "901 more warnings not listed");
}

TEST(EnviHeader, SizeValue) {
    struct Case {
        std::string field;
        std::optional<size_t> fallback;
        std::optional<size_t> expected;
        std::string error;
    };
    // A missing key returns the fallback, or throws when none is given; zero is accepted.
    // Exponents, signs, units, empty text and braces are refused, and a number beyond size_t is
    // reported as too large; the message quotes the normalised key, and braces are kept in the
    // quoted value.
    const Case cases[] = {
        {"samples = 640", std::nullopt, 640, ""},
        {"samples = 0", 7, 0, ""},
        {"lines = 640", 7, 7, ""},
        {"lines = 640", std::nullopt, std::nullopt, "x.hdr: the header has no 'samples'"},
        {"Samples = 6.4e2", std::nullopt, std::nullopt,
         "x.hdr: 'samples = 6.4e2' on line 2 is not a whole number"},
        {"samples = -1", 7, std::nullopt, "x.hdr: 'samples = -1' on line 2 is not a whole number"},
        {"samples = 640 px", 7, std::nullopt,
         "x.hdr: 'samples = 640 px' on line 2 is not a whole number"},
        {"samples =", 7, std::nullopt, "x.hdr: 'samples = ' on line 2 is not a whole number"},
        {"samples = {640}", 7, std::nullopt,
         "x.hdr: 'samples = {640}' on line 2 is not a whole number"},
        {"samples = 99999999999999999999999", 7, std::nullopt,
         "x.hdr: 'samples = 99999999999999999999999' on line 2 is too large"},
    };
    // Each case fails whichever way it goes wrong: an unexpected throw meets an empty expected
    // error, and a missing throw meets an expected nullopt.
    for (const Case& c : cases) {
        const EnviHeader header = parseEnviHeader("ENVI\n" + c.field + "\n", "x.hdr");
        try {
            EXPECT_EQ(sizeValue(header, "samples", c.fallback), c.expected) << c.field;
        } catch (const EnviHeaderError& error) {
            EXPECT_EQ(error.what(), c.error) << c.field;
        }
    }
}

TEST(EnviHeader, ReadsFiles) {
    const TempDir dir;
    const std::string scene = dir.write("scene.hdr",
                                        "\xEF\xBB\xBF"
                                        "ENVI\r\nsamples = 4\r\nunits = \xB5m\r\n")
                                  .string();
    // The file's byte order mark and CRLF ends are handled as in the text parser, and the path
    // given is recorded as source.
    const EnviHeader header = readEnviHeader(scene);
    EXPECT_EQ(header.source, scene);
    EXPECT_EQ(valueOf(header, "units").text, "\xB5m");
    EXPECT_EQ(sizeValue(header, "samples"), 4u);

    // An empty file and a foreign header are both refused, with the file's path in the message.
    for (const std::string& foreign :
         {std::string(), std::string("BYTEORDER I\nLAYOUT BIL\nNROWS 10\n")}) {
        const std::string path = dir.write("foreign.hdr", foreign).string();
        try {
            readEnviHeader(path);
            ADD_FAILURE() << "accepted " << foreign;
        } catch (const EnviHeaderError& error) {
            EXPECT_EQ(error.what(), path + " is not an ENVI header: its first line is not 'ENVI'");
        }
    }
}

TEST(EnviHeader, RefusesFilesThatCannotBeHeaders) {
    const TempDir dir;
    const std::filesystem::path huge = dir.write("huge.hdr", "ENVI\n");
    // The file becomes one byte over the 64 MiB limit, and must be refused from its size, with
    // both numbers in the message.
    std::filesystem::resize_file(huge, (size_t{64} << 20) + 1);
    try {
        readEnviHeader(huge.string());
        ADD_FAILURE() << "read a 64 MiB header";
    } catch (const EnviHeaderError& error) {
        EXPECT_EQ(
            error.what(),
            huge.string() +
                " is too large for an ENVI header: 67108865 bytes, at most 67108864 expected");
    }

    // A missing path and a directory both raise a runtime_error; their messages are not checked.
    EXPECT_THROW(readEnviHeader((dir.path() / "missing.hdr").string()), std::runtime_error);
    EXPECT_THROW(readEnviHeader(dir.path().string()), std::runtime_error);
}

}  // namespace
