// The resource script's tokens. The lexer takes care of the directives on the way
// (#include reads another embedded file in place, #define names a number, #pragma is
// ignored), so the parser sees only names, numbers, strings and punctuation.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "resources.h"

namespace afx::rc {

// A script, or a file it names, refused: "<file>:<line>: <reason>".
struct ScriptError {
    std::string message;
};

[[noreturn]] void FailAt(std::string_view file, int line, const std::string& why);

// Looks a file up by the name the script gives it; null when it was not embedded.
const EmbeddedFile* FindFile(const std::vector<EmbeddedFile>& files, std::string_view name);

// A decimal, octal or hexadecimal integer literal, a trailing L allowed (it changes
// nothing here); false for anything else, out-of-range values included.
bool ParseInteger(std::string digits, long long* value);

enum class Tok { End, Name, Number, String, Punct };

struct Token {
    Tok kind = Tok::End;
    std::string text;  // name, string contents or punctuation
    long long number = 0;
    // Where it starts; the end of the script is placed at the last token.
    std::string file;
    int line = 0;
};

class Lexer {
public:
    // `defines` receives the script's #define names.
    Lexer(const std::vector<EmbeddedFile>& files, std::map<std::string, long long>& defines)
        : files_(files), defines_(defines) {}

    // Starts reading the script `name` (one of the files).
    void Open(std::string_view name);

    Token Next();
    const Token& Peek();

    // Refuses the script at the token's place.
    [[noreturn]] void Fail(const Token& at, const std::string& why) const;

private:
    struct Source {
        std::string name;
        std::string_view text;
        size_t pos = 0;
        int line = 1;
    };
    // Files open at once, the script included; more is taken for a file including itself.
    static constexpr size_t kMaxIncludeDepth = 8;

    Token Scan();
    Token ScanToken();
    void SkipBlanks(Source& s) const;
    void SkipBlockComment(Source& s) const;
    Token ScanString(Source& s, Token& t) const;
    Token ScanNumber(Source& s, Token& t) const;
    static Token ScanName(Source& s, Token& t);
    void Directive(Source& s);
    void Include(const std::vector<std::string>& words, const Token& at);
    void Define(const std::vector<std::string>& words, const Token& at);
    void Push(const EmbeddedFile& file);

    const std::vector<EmbeddedFile>& files_;
    std::map<std::string, long long>& defines_;
    std::vector<Source> stack_;
    std::string lastFile_;  // the place of the last token

    int lastLine_ = 0;
    Token peek_;
    bool peeked_ = false;
};

}  // namespace afx::rc
