/*
 * Turns ENVI header text into ordered key/value fields without interpreting them. HeaderParser
 * walks the text with one cursor: it first requires the "ENVI" line, then takes one line at a
 * time, and a braced value moves the cursor past its closing '}', however many lines that spans. A
 * side map from normalised key to its slot in `fields` makes a repeated key overwrite its first
 * entry. The public readers cap the byte count before parsing, and sizeValue reads one field as a
 * size_t.
 */
#include "envi_header.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "regular_file.h"

namespace {

// Real headers stay far below this, even with long lists of band names.
constexpr size_t kMaxHeaderBytes = size_t{64} << 20;
// Past this many, warnings are only counted: a reader learns nothing from more.
constexpr size_t kMaxListedWarnings = 100;
// Quotations in messages are cut to this many bytes.
constexpr size_t kMaxQuotedBytes = 80;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kBlanks = " \t\r\n\v\f";
constexpr std::string_view kLineEnds = "\r\n";

bool isBlank(char c) {
    return kBlanks.find(c) != std::string_view::npos;
}

// Returns an empty view for all-blank text; otherwise, for "  ab " first = 2 and last = 3, giving
// "ab".
std::string_view stripped(std::string_view text) {
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// A line break is LF, CR LF or a lone CR.
size_t countLineBreaks(std::string_view text) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // A CR directly followed by LF is skipped so the pair counts once: "a\r\nb\rc\n" gives 3.
        const bool crBeforeLf = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
        if ((text[i] == '\n' || text[i] == '\r') && !crBeforeLf) ++count;
    }
    return count;
}

// Lower case (ASCII letters only: other bytes may belong to any encoding), without
// surrounding white space, and each inner run of white space made one space.
std::string normalizedKey(std::string_view key) {
    std::string normal;
    normal.reserve(key.size());
    bool pendingSpace = false;
    for (const char c : stripped(key)) {
        if (isBlank(c)) {
            pendingSpace = true;
            continue;
        }
        if (pendingSpace) normal += ' ';
        pendingSpace = false;
        normal += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return normal;
}

std::vector<std::string> listItems(std::string_view list) {
    std::vector<std::string> items;
    size_t start = 0;
    // The `<=` visits the piece after the last comma too; empty pieces are dropped, so "a,,b,"
    // gives "a" and "b", and an empty list gives no items.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string_view::npos) comma = list.size();
        const std::string_view item = stripped(list.substr(start, comma - start));
        if (!item.empty()) items.emplace_back(item);
        start = comma + 1;
    }
    return items;
}

// `text` in quotes, cut short when long, for a message.
std::string quoted(std::string_view text) {
    if (text.size() <= kMaxQuotedBytes) return "'" + std::string(text) + "'";
    return "'" + std::string(text.substr(0, kMaxQuotedBytes)) + "...'";
}

class HeaderParser {
public:
    HeaderParser(std::string_view text, const std::string& source) : text_(text) {
        header_.source = source;
    }

    EnviHeader parse() {
        expectEnviLine();
        while (position_ < text_.size()) {
            ++lineNumber_;
            readLine(takeLine());
        }
        if (unlistedWarnings_ > 0) {
            header_.warnings.push_back(std::to_string(unlistedWarnings_) +
                                       " more warnings not listed");
        }
        // Moving the header out leaves the parser spent: parse is meant to run once per parser.
        return std::move(header_);
    }

private:
    // The text from the current position to the next line end, which is skipped.
    std::string_view takeLine() {
        const size_t start = position_;
        size_t end = text_.find_first_of(kLineEnds, start);
        if (end == std::string_view::npos) end = text_.size();
        // The bounds check keeps a CR at the very end from reading past the text; the min below
        // keeps the cursor at the end when no line end was found.
        const bool crLf = end + 1 < text_.size() && text_[end] == '\r' && text_[end + 1] == '\n';
        position_ = std::min(text_.size(), end + (crLf ? 2 : 1));
        return text_.substr(start, end - start);
    }

    void expectEnviLine() {
        if (text_.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
            position_ = kByteOrderMark.size();
        }
        lineNumber_ = 1;
        const std::string_view first = takeLine();
        // Trailing blanks after "ENVI" are accepted, "ENVIX" is not; a line shorter than four
        // bytes fails the first test before substr(4) is reached.
        if (first.substr(0, 4) != "ENVI" || !stripped(first.substr(4)).empty()) {
            throw EnviHeaderError(header_.source +
                                  " is not an ENVI header: its first line is not 'ENVI'");
        }
    }

    void readLine(std::string_view line) {
        const std::string_view content = stripped(line);
        if (content.empty() || content.front() == ';') return;
        const size_t equals = content.find('=');
        // A line without '=' and one with only blanks before it ("= 5") both get an empty key and
        // are warned about.
        std::string key = equals == std::string_view::npos
                              ? std::string()
                              : normalizedKey(content.substr(0, equals));
        if (key.empty()) {
            warn(quoted(content) + " is not 'key = value'; ignored");
            return;
        }
        const std::string_view text = stripped(content.substr(equals + 1));
        EnviHeaderValue value;
        value.line = lineNumber_;
        if (!text.empty() && text.front() == '{') {
            // `text` is a view into text_, so the pointer difference is the offset of '{' in the
            // whole header; the search for '}' then runs over the whole text, not just this line.
            readBracedValue(key, static_cast<size_t>(text.data() - text_.data()), value);
        } else {
            value.text = std::string(text);
        }
        store(std::move(key), std::move(value));
    }

    // Reads the value whose '{' is at `open`, up to the first '}' after it, and
    // moves on to the line after that '}'.
    void readBracedValue(const std::string& key, size_t open, EnviHeaderValue& value) {
        const size_t close = text_.find('}', open + 1);
        if (close == std::string_view::npos) {
            throw EnviHeaderError(header_.source + ": the value of " + quoted(key) +
                                  " opened with '{' on line " + std::to_string(lineNumber_) +
                                  " is never closed");
        }
        const std::string_view inside = text_.substr(open + 1, close - open - 1);
        value.text = std::string(inside);
        value.braced = true;
        value.items = listItems(inside);
        // Counting the breaks inside keeps later line numbers right; the line holding the '}' is
        // then consumed by takeLine, and anything on it after the brace only draws a warning.
        lineNumber_ += countLineBreaks(inside);
        position_ = close + 1;
        const std::string_view rest = stripped(takeLine());
        if (!rest.empty()) warn(quoted(rest) + " after the '}' of " + quoted(key) + " is ignored");
    }

    void store(std::string key, EnviHeaderValue value) {
        // emplace leaves an existing index untouched, so a repeated key keeps its first slot while
        // its value is replaced.
        const auto [place, isNew] = fieldIndex_.emplace(key, header_.fields.size());
        if (isNew) {
            header_.fields.emplace_back(std::move(key), std::move(value));
        } else {
            header_.fields[place->second].second = std::move(value);
        }
    }

    void warn(const std::string& message) {
        // The summary pushed at the end of parse comes after these, so the list can reach 101
        // entries.
        if (header_.warnings.size() < kMaxListedWarnings) {
            header_.warnings.push_back("line " + std::to_string(lineNumber_) + ": " + message);
        } else {
            ++unlistedWarnings_;
        }
    }

    std::string_view text_;
    size_t position_ = 0;
    size_t lineNumber_ = 0;
    size_t unlistedWarnings_ = 0;
    std::unordered_map<std::string, size_t> fieldIndex_;
    EnviHeader header_;
};

}  // namespace

const EnviHeaderValue* EnviHeader::find(std::string_view key) const {
    // The query is normalised the same way as stored keys, so a plain comparison matches any case
    // and spacing.
    const std::string normal = normalizedKey(key);
    for (const auto& [name, value] : fields) {
        if (name == normal) return &value;
    }
    return nullptr;
}

EnviHeader parseEnviHeader(std::string_view text, const std::string& source) {
    return HeaderParser(text, source).parse();
}

namespace {

void checkHeaderSize(size_t size, const std::string& source) {
    if (size > kMaxHeaderBytes) {
        throw EnviHeaderError(source + " is too large for an ENVI header: " + std::to_string(size) +
                              " bytes, at most " + std::to_string(kMaxHeaderBytes) + " expected");
    }
}

}  // namespace

EnviHeader parseHeaderBytes(std::string_view bytes, const std::string& source) {
    checkHeaderSize(bytes.size(), source);
    return parseEnviHeader(bytes, source);
}

EnviHeader readEnviHeader(const std::string& path) {
    const RegularFile file(path);
    // The size is checked before the buffer is allocated, so an oversized file is never read into
    // memory.
    checkHeaderSize(file.byteSize(), path);
    std::string bytes(file.byteSize(), '\0');
    file.readBytes(bytes.data(), 0, bytes.size());
    return parseEnviHeader(bytes, path);
}

size_t sizeValue(const EnviHeader& header, std::string_view key, std::optional<size_t> fallback) {
    const EnviHeaderValue* value = header.find(key);
    if (value == nullptr) {
        if (fallback) return *fallback;
        throw EnviHeaderError(header.source + ": the header has no '" + normalizedKey(key) + "'");
    }
    size_t number = 0;
    const char* end = value->text.data() + value->text.size();
    // For size_t, from_chars accepts no sign or blanks: "-3" and "12abc" fail as not a whole
    // number. A braced value such as "{5}" is always rejected, even when its text is a number.
    const auto [stop, fault] = std::from_chars(value->text.data(), end, number);
    if (!value->braced && stop == end && fault == std::errc()) return number;
    const std::string field =
        normalizedKey(key) + " = " + (value->braced ? "{" + value->text + "}" : value->text);
    // Only an unbraced value that overflows is reported as too large; every other failure is "not
    // a whole number".
    const bool tooLarge = !value->braced && fault == std::errc::result_out_of_range;
    const char* problem = tooLarge ? "is too large" : "is not a whole number";
    throw EnviHeaderError(header.source + ": " + quoted(field) + " on line " +
                          std::to_string(value->line) + " " + problem);
}
