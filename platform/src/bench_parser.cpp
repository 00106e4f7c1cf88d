// The REGEDIT4 text of a bench file, parsed into a BenchDocument.
//
// Accepted: the "REGEDIT4" header; "[HKEY_LOCAL_MACHINE\path]" keys; values
// "name"=... or @=... as "string" (escapes \\ and \"), dword:XXXXXXXX, hex:01,02,
// hex(N):.. (type N), multi_sz:"a","b"; a trailing backslash continues a hex or
// multi_sz list on the next line; ';' starts a comment outside quotes; blank lines.
// Every problem is reported as "file:line: problem".
#include <cctype>
#include <string>
#include <vector>

#include "cetext/digits.h"
#include "internal.h"

namespace ceplat {
namespace {

using cehal::BenchDocument;
using cehal::BenchKey;
using cehal::BenchValue;

// The only root a key may name; ParseKey compares it exactly, case included, with the text before
// the key's first backslash.
constexpr std::string_view kRoot = "HKEY_LOCAL_MACHINE";

// Thrown from any depth of the parse with a 1-based line number; only ParseBenchText catches it,
// turning it into "file:line: problem".
class ParseError {
public:
    ParseError(int line, std::string problem) : line(line), problem(std::move(problem)) {}
    int line;
    std::string problem;
};

// Strips spaces and tabs only; a CR is never left for it because SplitLines already drops one at
// each line end.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// An ASCII case-insensitive prefix test, so "DWORD:" and "Hex(" match too; the unsigned char casts
// keep std::tolower away from negative values for bytes above 0x7F.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// Cuts a ';' comment that stands outside double quotes.
std::string_view StripComment(std::string_view line) {
    // Inside quotes a backslash skips the following character, so an escaped quote does not end
    // the string: `"a\";b";c` is cut to `"a\";b"`. Outside quotes a backslash is ordinary.
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quoted && c == '\\' && i + 1 < line.size()) {
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            return line.substr(0, i);
        }
    }
    return line;
}

// Bounds quoted input in messages to its first 40 bytes, marking a cut with "...".
std::string Shorten(std::string_view s) {
    std::string out(s.substr(0, 40));
    if (s.size() > 40) out += "...";
    return out;
}

// Reads a quoted string at text[pos] (which is '"'); advances pos past the closing quote.
std::string ReadQuoted(std::string_view text, size_t& pos, int line) {
    std::string out;
    for (size_t i = pos + 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            pos = i + 1;
            return out;
        }
        if (c == '\\') {
            if (i + 1 >= text.size()) break;
            char next = text[++i];
            if (next != '\\' && next != '"')
                throw ParseError(line, std::string("unknown escape '\\") + next + "' in string");
            out.push_back(next);
        } else {
            out.push_back(c);
        }
    }
    throw ParseError(line, "unterminated string");
}

// Builds REG_SZ data as UTF-16 little-endian plus a two-byte terminator: "ab" gives 61 00 62 00 00
// 00, and an empty string gives 00 00.
std::vector<uint8_t> StringData(std::string_view utf8) {
    std::u16string wide = Utf8ToUtf16(utf8);
    std::vector<uint8_t> data;
    data.reserve((wide.size() + 1) * 2);
    for (char16_t c : wide) {
        data.push_back(static_cast<uint8_t>(c & 0xFF));
        data.push_back(static_cast<uint8_t>(c >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

// Used after a quoted REG_SZ value: only blanks may follow, since the comment was already cut.
void ExpectEnd(std::string_view rest, int line) {
    rest = Trim(rest);
    if (!rest.empty()) throw ParseError(line, "unexpected text after the value: '" + Shorten(rest) + "'");
}

// An empty list yields no bytes. Each comma-separated item goes to cetext::ParseHex with 2 as its
// width. The loop runs while start <= size so the item after the final comma is still examined;
// one trailing comma is allowed, so "01,02," gives 01 02.
std::vector<uint8_t> ParseHexBytes(std::string_view list, int line) {
    std::vector<uint8_t> bytes;
    list = Trim(list);
    if (list.empty()) return bytes;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string_view item = Trim(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        bool last = comma == std::string_view::npos;
        if (item.empty() && last && start > 0) break;  // trailing comma
        uint32_t value = 0;
        if (!cetext::ParseHex(item, 2, &value)) throw ParseError(line, "bad hex byte '" + Shorten(item) + "'");
        bytes.push_back(static_cast<uint8_t>(value));
        if (last) break;
        start = comma + 1;
    }
    return bytes;
}

// Each quoted item becomes its own NUL-terminated UTF-16 string, then two more zero bytes close
// the list: "a","b" gives 61 00 00 00 62 00 00 00 00 00, and an empty list gives 00 00.
std::vector<uint8_t> ParseMultiSz(std::string_view list, int line) {
    std::vector<uint8_t> data;
    list = Trim(list);
    size_t pos = 0;
    while (pos < list.size()) {
        if (list[pos] != '"') throw ParseError(line, "expected a quoted string in multi_sz list");
        std::string item = ReadQuoted(list, pos, line);
        auto bytes = StringData(item);
        data.insert(data.end(), bytes.begin(), bytes.end());
        std::string_view rest = Trim(list.substr(pos));
        if (rest.empty()) break;
        if (rest.front() != ',') throw ParseError(line, "expected ',' between multi_sz strings");
        rest.remove_prefix(1);
        rest = Trim(rest);
        // rest is a trimmed suffix of list, so its length maps it back to an index in list.
        pos = list.size() - rest.size();
    }
    data.push_back(0);  // the list's terminator
    data.push_back(0);
    return data;
}

// The constructor splits the text into lines once; Run walks them. ParseValue may consume
// continuation lines by advancing the shared index.
class Parser {
public:
    Parser(const std::string& text, const std::string& file) : file_(file) { SplitLines(text); }

    BenchDocument Run() {
        BenchDocument doc;
        doc.file = file_;
        bool header = false;
        for (size_t i = 0; i < lines_.size(); ++i) {
            int lineNo = static_cast<int>(i) + 1;
            std::string_view line = Trim(StripComment(lines_[i]));
            if (line.empty()) continue;
            if (!header) {
                if (line != "REGEDIT4") throw ParseError(lineNo, "expected the REGEDIT4 header");
                header = true;
                continue;
            }
            if (line.front() == '[') {
                doc.keys.push_back(ParseKey(line, lineNo));
            } else if (line.front() == '"' || line.front() == '@') {
                if (doc.keys.empty()) throw ParseError(lineNo, "value outside a key");
                // i is passed by reference: after Continued has consumed continuation lines, the
                // loop's ++i resumes past them.
                doc.keys.back().values.push_back(ParseValue(line, i));
            } else {
                throw ParseError(lineNo, "syntax error: '" + Shorten(line) + "'");
            }
        }
        if (!header) throw ParseError(1, "expected the REGEDIT4 header");
        return doc;
    }

private:
    // Skips a leading UTF-8 byte order mark and splits on '\n', dropping one '\r' per line so CRLF
    // files parse alike. A final newline adds no empty line, since start then equals the size.
    void SplitLines(const std::string& text) {
        size_t start = 0;
        if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) start = 3;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines_.push_back(std::move(line));
            start = end + 1;
        }
    }

    // The line must end in ']' (a lone "[" fails there), so substr has both brackets to drop.
    // "[-...]" is refused. The path is what follows the first backslash, and the bare root gives
    // an empty path. The loop rejects empty components such as "a\\b" or a trailing "a\".
    BenchKey ParseKey(std::string_view line, int lineNo) {
        if (line.back() != ']') throw ParseError(lineNo, "key name without closing ']'");
        std::string_view inner = Trim(line.substr(1, line.size() - 2));
        if (!inner.empty() && inner.front() == '-')
            throw ParseError(lineNo, "deleting a key is not supported");
        size_t slash = inner.find('\\');
        std::string_view root = inner.substr(0, slash);
        if (root != kRoot)
            throw ParseError(lineNo, "unknown root key '" + Shorten(root) + "' (only HKEY_LOCAL_MACHINE)");
        std::string_view path = slash == std::string_view::npos ? std::string_view() : inner.substr(slash + 1);
        for (size_t part = 0; part <= path.size();) {
            size_t next = path.find('\\', part);
            if (next == std::string_view::npos) next = path.size();
            if (next == part && !path.empty())
                throw ParseError(lineNo, "empty key name in '" + Shorten(inner) + "'");
            part = next + 1;
        }
        BenchKey key;
        key.path = Utf8ToUtf16(path);
        key.line = lineNo;
        return key;
    }

    // Joins a value's continuation lines (trailing backslash) into one text.
    std::string Continued(std::string_view first, size_t& index) {
        std::string text(first);
        while (!text.empty() && text.back() == '\\') {
            text.pop_back();
            if (index + 1 >= lines_.size())
                throw ParseError(static_cast<int>(index) + 1, "value continues past the end of the file");
            ++index;
            text += Trim(StripComment(lines_[index]));
        }
        return text;
    }

    // '@' names the default value, which leaves the name empty. dword data is stored
    // little-endian: dword:00000102 gives 02 01 00 00. hex(N) reads N in hex, so hex(7):... gets
    // type 7, while plain hex: keeps REG_BINARY.
    BenchValue ParseValue(std::string_view line, size_t& index) {
        int lineNo = static_cast<int>(index) + 1;
        BenchValue value;
        value.line = lineNo;
        size_t pos = 0;
        if (line.front() == '@') {
            pos = 1;
        } else {
            value.name = Utf8ToUtf16(ReadQuoted(line, pos, lineNo));
        }
        std::string_view rest = Trim(line.substr(pos));
        if (rest.empty() || rest.front() != '=')
            throw ParseError(lineNo, "expected '=' after the value name");
        rest = Trim(rest.substr(1));
        if (rest.empty()) throw ParseError(lineNo, "missing value after '='");
        if (rest.front() == '"') {
            size_t at = 0;
            std::string text = ReadQuoted(rest, at, lineNo);
            ExpectEnd(rest.substr(at), lineNo);
            value.type = REG_SZ;
            value.data = StringData(text);
        } else if (StartsWithNoCase(rest, "dword:")) {
            std::string_view digits = Trim(rest.substr(6));
            uint32_t number = 0;
            if (!cetext::ParseHex(digits, 8, &number)) throw ParseError(lineNo, "bad dword value '" + Shorten(digits) + "'");
            value.type = REG_DWORD;
            for (int i = 0; i < 4; ++i) value.data.push_back(static_cast<uint8_t>(number >> (8 * i)));
        } else if (StartsWithNoCase(rest, "hex:") || StartsWithNoCase(rest, "hex(")) {
            value.type = REG_BINARY;
            size_t colon = rest.find(':');
            // StartsWithNoCase guarantees at least four characters, so rest[3] is either ':' or
            // '('.
            if (rest[3] == '(') {
                size_t close = rest.find(')');
                // ')' must sit directly before the ':', and close == 4 refuses an empty "hex()".
                if (close == std::string_view::npos || colon == std::string_view::npos || close + 1 != colon || close == 4)
                    throw ParseError(lineNo, "bad hex type in '" + Shorten(rest) + "'");
                uint32_t type = 0;
                if (!cetext::ParseHex(rest.substr(4, close - 4), 8, &type))
                    throw ParseError(lineNo, "bad hex type in '" + Shorten(rest) + "'");
                value.type = type;
            }
            std::string list = Continued(rest.substr(colon + 1), index);
            value.data = ParseHexBytes(list, lineNo);
        } else if (StartsWithNoCase(rest, "multi_sz:")) {
            std::string list = Continued(rest.substr(9), index);
            value.type = REG_MULTI_SZ;
            value.data = ParseMultiSz(list, lineNo);
        } else if (rest == "-") {
            throw ParseError(lineNo, "deleting a value is not supported");
        } else {
            throw ParseError(lineNo, "unknown value type '" + Shorten(rest) + "'");
        }
        return value;
    }

    std::string file_;
    std::vector<std::string> lines_;
};

}  // namespace

// *doc is assigned only when the whole parse succeeds, so a failure leaves it as it was; error may
// be null.
bool ParseBenchText(const std::string& text, const std::string& file, BenchDocument* doc,
                    std::string* error) {
    try {
        *doc = Parser(text, file).Run();
        return true;
    } catch (const ParseError& e) {
        if (error) *error = cehal::BenchMessage(file, e.line, e.problem);
        return false;
    }
}

}  // namespace ceplat

namespace cehal {
namespace {

// Appends the byte as two lowercase hex digits.
void AppendLowerHex(std::string* out, uint8_t byte) {
    char digits[2];
    cetext::HexByte(digits, byte, cetext::HexCase::Lower);
    out->append(digits, 2);
}

}  // namespace

std::string EscapeControls(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            AppendLowerHex(&out, c);
        } else if (c == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) {
            // U+0080..U+009F in UTF-8: the C1 controls, which terminals act on as well.
            auto low = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            AppendLowerHex(&out, low);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// The file name is escaped along with the problem, since a path can come from the environment and
// carry control bytes.
std::string BenchMessage(const std::string& file, int line, const std::string& problem) {
    return EscapeControls(file + ":" + std::to_string(line) + ": " + problem);
}

// A null doc fails at once and leaves error untouched.
bool ParseBench(const std::string& text, const std::string& file, BenchDocument* doc,
                std::string* error) {
    if (!doc) return false;
    return ceplat::ParseBenchText(text, file, doc, error);
}

}  // namespace cehal
