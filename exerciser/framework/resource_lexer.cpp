/*
 * Turns the embedded resource script into tokens, acting on directives in place. Open pushes the
 * script as the first Source; #include pushes another on top, and ScanToken reads the top one and
 * pops it at its end, so the includer resumes where it left off. #define values go into the map
 * the Lexer was given. Peek and Next give one token of lookahead, and Scan remembers the last real
 * token's place for the End token.
 */
#include "resource_lexer.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace afx::rc {
namespace {

bool IsNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// A directive's words, up to a line comment.
std::vector<std::string> SplitWords(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && IsSpace(line[i])) ++i;
        // A "//" ends the words, so a directive may carry a trailing comment; a quoted file name
        // with spaces splits into several words.
        if (i >= line.size() || line.compare(i, 2, "//") == 0) break;
        const size_t start = i;
        while (i < line.size() && !IsSpace(line[i])) ++i;
        words.push_back(line.substr(start, i - start));
    }
    return words;
}

char Unescape(char e) {
    switch (e) {
        case 'n': return '\n';
        case 't': return '\t';
        case '0': return '\0';
        // Any other escaped character stands for itself, so a backslash before a quote or before a
        // backslash keeps that character.
        default: return e;
    }
}

}  // namespace

void FailAt(std::string_view file, int line, const std::string& why) {
    throw ScriptError{std::string(file) + ":" + std::to_string(line) + ": " + why};
}

const EmbeddedFile* FindFile(const std::vector<EmbeddedFile>& files, std::string_view name) {
    for (const EmbeddedFile& f : files)
        if (name == f.name) return &f;
    return nullptr;
}

bool ParseInteger(std::string digits, long long* value) {
    // strtoll with base 0 takes "0x1F" as 31 and "017" as 15; "08" and "12abc" fail because
    // parsing stops early. A leading sign is accepted here.
    if (!digits.empty() && (digits.back() == 'L' || digits.back() == 'l')) digits.pop_back();
    if (digits.empty()) return false;
    char* end = nullptr;
    errno = 0;
    *value = std::strtoll(digits.c_str(), &end, 0);
    return *end == '\0' && errno != ERANGE;
}

void Lexer::Open(std::string_view name) {
    const EmbeddedFile* f = FindFile(files_, name);
    if (!f) throw ScriptError{"cannot find \"" + std::string(name) + "\""};
    lastFile_ = f->name;
    lastLine_ = 1;
    Push(*f);
}

void Lexer::Push(const EmbeddedFile& file) {
    stack_.push_back({file.name, std::string_view(file.data, file.size), 0, 1});
}

Token Lexer::Next() {
    if (peeked_) {
        peeked_ = false;
        return peek_;
    }
    return Scan();
}

const Token& Lexer::Peek() {
    if (!peeked_) {
        peek_ = Scan();
        peeked_ = true;
    }
    return peek_;
}

void Lexer::Fail(const Token& at, const std::string& why) const {
    FailAt(at.file, at.line, at.kind == Tok::End ? why + ", found the end of the script" : why);
}

// The end of the script takes the place of the last token, where a statement was cut off.
Token Lexer::Scan() {
    Token t = ScanToken();
    if (t.kind == Tok::End) {
        t.file = lastFile_;
        t.line = lastLine_;
    } else {
        lastFile_ = t.file;
        lastLine_ = t.line;
    }
    return t;
}

Token Lexer::ScanToken() {
    while (!stack_.empty()) {
        Source& s = stack_.back();
        SkipBlanks(s);
        if (s.pos >= s.text.size()) {
            stack_.pop_back();
            continue;
        }
        Token t;
        t.file = s.name;
        t.line = s.line;
        const char c = s.text[s.pos];
        if (c == '#') {
            // A '#' anywhere a token could start is read as a directive up to the end of its line.
            Directive(s);
            continue;
        }
        if (c == '"') return ScanString(s, t);
        if (std::isdigit(static_cast<unsigned char>(c))) return ScanNumber(s, t);
        if (IsNameStart(c)) return ScanName(s, t);
        // Anything else is a one-character Punct, so "--5" reaches the parser as two '-' tokens
        // and a number.
        t.kind = Tok::Punct;
        t.text = std::string(1, c);
        ++s.pos;
        return t;
    }
    return Token{};
}

void Lexer::SkipBlanks(Source& s) const {
    while (s.pos < s.text.size()) {
        const char c = s.text[s.pos];
        // Newlines are counted only here and in block comments, so a line comment stops before its
        // newline and leaves it for the next turn to count.
        if (c == '\n') {
            ++s.line;
            ++s.pos;
        } else if (IsSpace(c)) {
            ++s.pos;
        } else if (s.text.compare(s.pos, 2, "//") == 0) {
            while (s.pos < s.text.size() && s.text[s.pos] != '\n') ++s.pos;
        } else if (s.text.compare(s.pos, 2, "/*") == 0) {
            SkipBlockComment(s);
        } else {
            return;
        }
    }
}

// A comment left open would swallow the rest of the file without a word.
void Lexer::SkipBlockComment(Source& s) const {
    const size_t end = s.text.find("*/", s.pos + 2);
    if (end == std::string_view::npos) FailAt(s.name, s.line, "unterminated comment");
    for (size_t i = s.pos; i < end; ++i)
        if (s.text[i] == '\n') ++s.line;
    s.pos = end + 2;
}

Token Lexer::ScanString(Source& s, Token& t) const {
    ++s.pos;
    std::string out;
    for (;;) {
        // A string cannot span lines: a raw newline or the end of the text refuses it at the
        // string's start.
        if (s.pos >= s.text.size() || s.text[s.pos] == '\n') Fail(t, "unterminated string");
        const char c = s.text[s.pos++];
        if (c == '"') {
            // A doubled quote stands for one quote character.
            if (s.pos < s.text.size() && s.text[s.pos] == '"') {
                out += '"';
                ++s.pos;
                continue;
            }
            break;
        }
        if (c == '\\' && s.pos < s.text.size()) {
            out += Unescape(s.text[s.pos++]);
            continue;
        }
        out += c;
    }
    t.kind = Tok::String;
    t.text = std::move(out);
    return t;
}

Token Lexer::ScanNumber(Source& s, Token& t) const {
    const size_t start = s.pos;
    while (s.pos < s.text.size() && std::isalnum(static_cast<unsigned char>(s.text[s.pos]))) ++s.pos;
    const std::string digits(s.text.substr(start, s.pos - start));
    if (!ParseInteger(digits, &t.number)) Fail(t, "bad number \"" + digits + "\"");
    t.kind = Tok::Number;
    return t;
}

Token Lexer::ScanName(Source& s, Token& t) {
    const size_t start = s.pos;
    while (s.pos < s.text.size() && IsNameChar(s.text[s.pos])) ++s.pos;
    t.kind = Tok::Name;
    t.text = std::string(s.text.substr(start, s.pos - start));
    return t;
}

void Lexer::Directive(Source& s) {
    size_t eol = s.text.find('\n', s.pos);
    if (eol == std::string_view::npos) eol = s.text.size();
    const std::string line(s.text.substr(s.pos, eol - s.pos));
    // The place is copied into `at` first because Include may reallocate the stack that `s` lives
    // in.
    Token at;
    at.file = s.name;
    at.line = s.line;
    // The newline is left for SkipBlanks, which counts it.
    s.pos = eol;
    // `s` may move from here on: an include grows the stack.
    const std::vector<std::string> words = SplitWords(line);
    if (words.empty() || words[0] == "#pragma") return;
    if (words[0] == "#include" && words.size() == 2) {
        Include(words, at);
    } else if (words[0] == "#define" && words.size() == 3) {
        Define(words, at);
    } else {
        Fail(at, "unsupported directive \"" + line + "\"");
    }
}

void Lexer::Include(const std::vector<std::string>& words, const Token& at) {
    const std::string& quoted = words[1];
    if (quoted.size() < 3 || quoted.front() != '"' || quoted.back() != '"')
        Fail(at, "#include needs a file name in quotes");
    const std::string name = quoted.substr(1, quoted.size() - 2);
    const EmbeddedFile* f = FindFile(files_, name);
    if (!f) Fail(at, "cannot find \"" + name + "\"");
    // The script counts as one of the eight sources, so a file that includes itself fails when a
    // ninth would open.
    if (stack_.size() >= kMaxIncludeDepth) Fail(at, "includes nested too deeply");
    Push(*f);
}

void Lexer::Define(const std::vector<std::string>& words, const Token& at) {
    long long value = 0;
    // The value must be a literal, not another name; a repeated #define replaces the earlier
    // value.
    if (!ParseInteger(words[2], &value)) Fail(at, "#define " + words[1] + ": not a number");
    defines_[words[1]] = value;
}

}  // namespace afx::rc
