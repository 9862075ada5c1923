/*
 * Tests the ini parser on an ENVI-like header dialect. A line from an "E" up to its first "I"
 * opens a section named by the text between them, and the first "=" or ":" on a line splits the
 * name from the value. Indented lines continue the last value. Each parse reports its handler
 * calls through a Recorder. The result is 0 on success, the number of the first error line, or -1
 * for a file that cannot be opened. BothSources runs each of its tests once through
 * ini_parse_string and once through ini_parse on a temporary file.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ini.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// One handler call, compared field by field so that whole call vectors can go to EXPECT_EQ.
struct Call {
    std::string section;
    std::string name;
    std::string value;
    bool operator==(const Call& other) const {
        return section == other.section && name == other.name && value == other.value;
    }
};

// Lets gtest print the calls when an expectation on a call vector fails.
std::ostream& operator<<(std::ostream& out, const Call& call) {
    return out << "[" << call.section << "] \"" << call.name << "\" = \"" << call.value << "\"";
}

// Records every handler call; rejects the call with index `reject_call`.
struct Recorder {
    std::vector<Call> calls;
    int reject_call = -1;

    // Matches the parser's handler signature and gets the Recorder back through the user pointer.
    // The call is recorded before the answer is chosen, so a rejected call still shows up in
    // calls.
    static int handle(void* user, const char* section, const char* name, const char* value) {
        auto* self = static_cast<Recorder*>(user);
        self->calls.push_back({section, name, value});
        // After push_back, size minus one is the zero-based index of this call. Only a match with
        // reject_call returns 0, and the default of -1 never matches.
        return static_cast<int>(self->calls.size()) - 1 == self->reject_call ? 0 : 1;
    }
};

struct Parsed {
    int result;
    std::vector<Call> calls;
};

// Parses text held in memory and returns the parser's result with every call made on the way.
Parsed parse_string(const std::string& text) {
    Recorder recorder;
    const int result = ini_parse_string(text.c_str(), Recorder::handle, &recorder);
    return {result, recorder.calls};
}

// Every line, the last one included, gets line_end, so the text always ends with a line end.
std::string join(const std::vector<std::string>& lines, const std::string& line_end) {
    std::string text;
    for (const auto& line : lines) {
        text += line + line_end;
    }
    return text;
}

// The input reaches the parser through a text in memory or through a file.
enum class Source { String, File };

// Lets gtest print a Source parameter as a word instead of raw bytes.
void PrintTo(Source source, std::ostream* out) {
    *out << (source == Source::String ? "String" : "File");
}

// Uses the printed Source as the name suffix of each instantiated test.
std::string source_name(const ::testing::TestParamInfo<Source>& info) {
    return ::testing::PrintToString(info.param);
}

class BothSources : public ::testing::TestWithParam<Source> {
protected:
    // For Source::File the same text is written to a file in this test's temporary directory, then
    // read back through ini_parse.
    Parsed parse(const std::string& text) {
        if (GetParam() == Source::String) {
            return parse_string(text);
        }
        Recorder recorder;
        const fs::path file = dir_.write("input.hdr", text);
        const int result = ini_parse(file.u8string().c_str(), Recorder::handle, &recorder);
        return {result, recorder.calls};
    }

private:
    TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Readers, BothSources, ::testing::Values(Source::String, Source::File),
                         source_name);

// One ENVI-like header, one row per input line with the call it must produce.
struct ExampleLine {
    std::string text;
    std::optional<Call> call;
};

const std::vector<ExampleLine> kWorkedExample = {
    {"ENVI", std::nullopt},  // opens section NV
    {"description = {", Call{"NV", "description", "{"}},
    {"  Test capture ; note}", Call{"NV", "description", "Test capture ; note}"}},
    {"samples = 640", Call{"NV", "samples", "640"}},
    {"lines   : 480", Call{"NV", "lines", "480"}},
    {"bands = 224 ; band count", Call{"NV", "bands", "224"}},
    {"wavelength = {", Call{"NV", "wavelength", "{"}},
    {" 400.0, 410.0,", Call{"NV", "wavelength", "400.0, 410.0,"}},
    {"420.0}", std::nullopt},         // first error line
    {"Exposure = 12", std::nullopt},  // section line without "I"
    {"byte order = 0", Call{"NV", "byte order", "0"}},
};
constexpr int kWorkedExampleFirstError = 9;

// Rows with no call are skipped, leaving the calls in input order.
std::vector<Call> expected_calls(const std::vector<ExampleLine>& lines) {
    std::vector<Call> calls;
    for (const auto& line : lines) {
        if (line.call) calls.push_back(*line.call);
    }
    return calls;
}

std::vector<std::string> example_texts() {
    std::vector<std::string> texts;
    for (const auto& line : kWorkedExample) texts.push_back(line.text);
    return texts;
}

TEST_P(BothSources, WorkedExampleGivesEveryValueAndFirstErrorLine) {
    const Parsed parsed = parse(join(example_texts(), "\n"));
    EXPECT_EQ(parsed.calls, expected_calls(kWorkedExample));
    EXPECT_EQ(parsed.result, kWorkedExampleFirstError);
}

// The same calls and result show that each "\r" is trimmed like a blank.
TEST_P(BothSources, CrLfLineEndsParseLikeLineFeeds) {
    const Parsed parsed = parse(join(example_texts(), "\r\n"));
    EXPECT_EQ(parsed.calls, expected_calls(kWorkedExample));
    EXPECT_EQ(parsed.result, kWorkedExampleFirstError);
}

// The final "bands = 6" has no line end and must still produce its call.
TEST_P(BothSources, LastLineWithoutLineFeedIsParsed) {
    const Parsed parsed = parse("ENVI\nsamples = 8\nbands = 6");
    EXPECT_EQ(parsed.calls, (std::vector<Call>{{"NV", "samples", "8"}, {"NV", "bands", "6"}}));
    EXPECT_EQ(parsed.result, 0);
}

// The mark is skipped only at the start of the input. A second mark stays part of the "samples"
// name.
TEST_P(BothSources, ByteOrderMarkIsSkippedOnlyAtTheVeryStart) {
    const std::string bom = "\xEF\xBB\xBF";
    Parsed parsed = parse(bom + "ENVI\n" + bom + "samples = 1\n");
    EXPECT_EQ(parsed.calls, (std::vector<Call>{{"NV", bom + "samples", "1"}}));
    EXPECT_EQ(parsed.result, 0);

    // Two bytes of the mark are no mark: the line then starts with 0xEF and has no separator.
    parsed = parse(
        "\xEF\xBB"
        "ENVI\nsamples = 1\n");
    EXPECT_EQ(parsed.calls, (std::vector<Call>{{"", "samples", "1"}}));
    EXPECT_EQ(parsed.result, 1);
}

// "k = " and 246 letters: the buffer holds 199 bytes, the other 51 letters come as line 3.
TEST_P(BothSources, OverLongLineArrivesAsSeparatePieces) {
    const Parsed parsed = parse("ENVI\nk = " + std::string(246, 'a') + "\n");
    EXPECT_EQ(parsed.calls, (std::vector<Call>{{"NV", "k", std::string(195, 'a')}}));
    EXPECT_EQ(parsed.result, 3);
}

// After the 195 letters the buffer is full. The next piece " bbb" starts with a blank, so it
// continues k, and the result stays 0.
TEST_P(BothSources, PieceOfOverLongLineStartingWithBlankContinuesTheValue) {
    const Parsed parsed = parse("ENVI\nk = " + std::string(195, 'a') + " bbb\n");
    EXPECT_EQ(parsed.calls,
              (std::vector<Call>{{"NV", "k", std::string(195, 'a')}, {"NV", "k", "bbb"}}));
    EXPECT_EQ(parsed.result, 0);
}

// A path that cannot be opened gives -1 before any handler call.
TEST(IniParse, MissingFileGivesMinusOneWithoutCalls) {
    TempDir dir;
    Recorder recorder;
    const fs::path missing = dir.path() / "absent.hdr";
    EXPECT_EQ(ini_parse(missing.u8string().c_str(), Recorder::handle, &recorder), -1);
    EXPECT_TRUE(recorder.calls.empty());
}

// Only "6" reaches the handler: the "7" after the NUL is dropped. The next line is parsed as
// usual.
TEST(IniParse, NulByteEndsTheLineTextOfAFile) {
    TempDir dir;
    const fs::path file =
        dir.write("input.hdr", std::string("ENVI\nsamples = 6") + '\0' + "7\nbands = 2\n");
    Recorder recorder;
    EXPECT_EQ(ini_parse(file.u8string().c_str(), Recorder::handle, &recorder), 0);
    EXPECT_EQ(recorder.calls, (std::vector<Call>{{"NV", "samples", "6"}, {"NV", "bands", "2"}}));
}

// ini_parse_file starts at whatever position the stream has reached and does not close it.
TEST(IniParseFile, ReadsFromTheCurrentPositionAndLeavesTheStreamOpen) {
    TempDir dir;
    const fs::path file = dir.write("input.hdr", "ENVI\nsamples = 1\nbands = 2\n");
    std::FILE* stream = std::fopen(file.string().c_str(), "r");
    ASSERT_NE(stream, nullptr);
    // Eight bytes hold "ENVI\n" plus the terminator, and fgets stops at the line feed, so exactly
    // the first line is consumed.
    char first_line[8];
    ASSERT_NE(std::fgets(first_line, sizeof first_line, stream), nullptr);

    Recorder recorder;
    // Without its "ENVI" line the input has no section.
    EXPECT_EQ(ini_parse_file(stream, Recorder::handle, &recorder), 0);
    EXPECT_EQ(recorder.calls, (std::vector<Call>{{"", "samples", "1"}, {"", "bands", "2"}}));
    EXPECT_EQ(std::fseek(stream, 0, SEEK_SET), 0);  // still open
    std::fclose(stream);
}

// Inputs parsed through ini_parse_string, with all calls and the result.
struct Case {
    const char* label;
    std::string input;
    std::vector<Call> calls;
    int result;
};

// Prints only the label, so failures name the case instead of dumping the input.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.label;
}

class WholeInput : public ::testing::TestWithParam<Case> {};

TEST_P(WholeInput, GivesTheseCallsAndResult) {
    const Parsed parsed = parse_string(GetParam().input);
    EXPECT_EQ(parsed.calls, GetParam().calls);
    EXPECT_EQ(parsed.result, GetParam().result);
}

// The stored name for continuations is cut to 49 characters. The section name is cut to 49 as
// well, while the name of the line itself reaches the handler whole.
const std::string k60x(60, 'x');
const std::string k49x(49, 'x');

INSTANTIATE_TEST_SUITE_P(
    Lines, WholeInput,
    ::testing::Values(
        Case{"empty input", "", {}, 0},
        Case{"blank and comment lines only", "\n   \n# one\n ; two\n;three", {}, 0},
        Case{"value before any section", "a = 1\n", {{"", "a", "1"}}, 0},
        Case{"bracket line is no section", "ENVI\n[other]\nb = 2\n", {{"NV", "b", "2"}}, 2},
        Case{"comment before separator", "ENVI\na ; b = c\n", {}, 2},
        Case{"colon and equals: first one separates",
             "ENVI\na:b=c\nd=e:f\n",
             {{"NV", "a", "b=c"}, {"NV", "d", "e:f"}},
             0},
        Case{"section name keeps blanks", "E NV I\nsamples = 1\n", {{" NV ", "samples", "1"}}, 0},
        Case{"empty section name", "ENVI\nEI\nsamples = 1\n", {{"", "samples", "1"}}, 0},
        Case{"one blank section name", "E I\nsamples = 1\n", {{" ", "samples", "1"}}, 0},
        Case{"text after the I is ignored",
             "ENVI header v2\nsamples = 1\n",
             {{"NV", "samples", "1"}},
             0},
        Case{"indented section line", "  ENVI\nsamples = 1\n", {{"NV", "samples", "1"}}, 0},
        Case{"key with capital E opens a section",
             "ENVI\nsamples = 1\nExposure Index = 3\nbands = 2\n  more\n",
             {{"NV", "samples", "1"}, {"xposure ", "bands", "2"}, {"xposure ", "bands", "more"}},
             0},
        Case{"key with capital E and no I",
             "ENVI\nExposure = 12\nexposure = 12\n",
             {{"NV", "exposure", "12"}},
             2},
        Case{"comment ends the section search", "EN ;VI\n", {}, 1},
        Case{"section line clears the pending name",
             "ENVI\na = 1\nENVI\n  2\n",
             {{"NV", "a", "1"}},
             4},
        Case{"indented Eagle I continues",
             "ENVI\na = 1\n  Eagle I\n",
             {{"NV", "a", "1"}, {"NV", "a", "Eagle I"}},
             0},
        Case{"indented name = value continues",
             "ENVI\na = 1\n  b = 2 ; c\n",
             {{"NV", "a", "1"}, {"NV", "a", "b = 2 ; c"}},
             0},
        Case{"indented line with nothing pending", "  a = 1\n", {{"", "a", "1"}}, 0},
        Case{"blank, comment and error lines keep the value open",
             "ENVI\na = {\n\n  # note\nstray\n  tail}\n",
             {{"NV", "a", "{"}, {"NV", "a", "tail}"}},
             5},
        Case{"empty name leaves nothing to continue", "ENVI\n= 5\n  6\n", {{"NV", "", "5"}}, 3},
        Case{"empty value", "ENVI\na =\nb =   \n", {{"NV", "a", ""}, {"NV", "b", ""}}, 0},
        Case{"long name passed whole, continued cut",
             "ENVI\n" + k60x + " = 1\n  2\n",
             {{"NV", k60x, "1"}, {"NV", k49x, "2"}},
             0},
        Case{"long section name cut",
             "E" + std::string(60, 'a') + "I\nb = 1\n",
             {{std::string(49, 'a'), "b", "1"}},
             0},
        Case{"carriage returns are white space",
             "ENVI\r\na = {\r\n  x\r\n\r\nb\t=\t2\r\n",
             {{"NV", "a", "{"}, {"NV", "a", "x"}, {"NV", "b", "2"}},
             0}),
    [](const ::testing::TestParamInfo<Case>& info) {
        // Replaces every character that is not a letter or digit with '_' so the label can serve
        // as a gtest name.
        std::string name = info.param.label;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

// Value passed for "k =" followed by the text of each row.
struct InlineComment {
    // The text written right after "k =". value is what the handler must receive for it.
    const char* after_separator;
    const char* value;
};

void PrintTo(const InlineComment& c, std::ostream* out) {
    *out << "k =" << c.after_separator;
}

class InlineComments : public ::testing::TestWithParam<InlineComment> {};

// The input is "ENVI" plus one "k =" line, so each row must give exactly one call in section NV
// with result 0.
TEST_P(InlineComments, AreCutOnlyAfterWhiteSpace) {
    const Parsed parsed = parse_string(std::string("ENVI\nk =") + GetParam().after_separator);
    EXPECT_EQ(parsed.calls, (std::vector<Call>{{"NV", "k", GetParam().value}}));
    EXPECT_EQ(parsed.result, 0);
}

// ";" starts a comment only after a space or tab. ";c" right after "=" therefore stays in the
// value, and "#" never cuts a value.
INSTANTIATE_TEST_SUITE_P(Values, InlineComments,
                         ::testing::Values(InlineComment{" b;c", "b;c"},
                                           InlineComment{" b ;c", "b"}, InlineComment{" ;c", ""},
                                           InlineComment{";c", ";c"},
                                           InlineComment{" b # c", "b # c"},
                                           InlineComment{" b\t;c", "b"}));

TEST(IniHandler, RejectedValueMakesItsLineTheResultAndParsingGoesOn) {
    Recorder recorder;
    recorder.reject_call = 1;  // "samples", line 3
    const std::string text = "ENVI\ndescription = x\nsamples = 640\n  cont\nbands = 2\nnoise\n";
    EXPECT_EQ(ini_parse_string(text.c_str(), Recorder::handle, &recorder), 3);
    EXPECT_EQ(recorder.calls.size(), 4u);
}

TEST(IniHandler, RejectedLineAfterAnEarlierErrorLeavesTheResult) {
    Recorder recorder;
    recorder.reject_call = 1;  // the continuation on line 4
    const std::string text = "ENVI\nstray\na = 1\n  2\n";
    EXPECT_EQ(ini_parse_string(text.c_str(), Recorder::handle, &recorder), 2);
    EXPECT_EQ(recorder.calls.size(), 2u);
}

}  // namespace
