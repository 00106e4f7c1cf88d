/*
 * Parses a resource script by recursive descent over the Lexer's tokens into ParsedResources. Run
 * reads top-level statements until End: a LANGUAGE sets language_ for the dialogs and icons that
 * follow it, and anything else starts a resource with its id and type. Numbers are expressions of
 * values joined by '|', where a name is looked up first among the script's #define values, which
 * the Lexer writes into defines_, then among the built-in symbols. Every refusal throws
 * rc::ScriptError; nothing is caught here.
 */
#include "resource_parser.h"

#include <cstdlib>
#include <map>

#include "icon_file.h"
#include "resource_lexer.h"

namespace afx::rc {
namespace {

// The names the script may use without defining them: the platform's styles (windows.h,
// and the caption's OK button from ce_shim.h), languages, version flags.
const std::map<std::string, long long>& BuiltinSymbols() {
    static const std::map<std::string, long long> symbols = {
        {"WS_POPUP", WS_POPUP},
        {"WS_CHILD", WS_CHILD},
        {"WS_VISIBLE", WS_VISIBLE},
        {"WS_CAPTION", WS_CAPTION},
        {"WS_BORDER", WS_BORDER},
        {"WS_SYSMENU", WS_SYSMENU},
        {"WS_GROUP", WS_GROUP},
        {"WS_TABSTOP", WS_TABSTOP},
        {"DS_SETFONT", DS_SETFONT},
        {"DS_MODALFRAME", DS_MODALFRAME},
        {"WS_EX_CAPTIONOKBTN", WS_EX_CAPTIONOKBTN},
        {"WS_EX_APPWINDOW", WS_EX_APPWINDOW},
        {"BS_PUSHBUTTON", BS_PUSHBUTTON},
        {"BS_DEFPUSHBUTTON", BS_DEFPUSHBUTTON},
        {"SS_LEFT", SS_LEFT},
        {"SS_CENTER", SS_CENTER},
        {"SS_RIGHT", SS_RIGHT},
        {"SS_CENTERIMAGE", SS_CENTERIMAGE},
        {"LANG_NEUTRAL", 0x00},
        {"LANG_GERMAN", 0x07},
        {"LANG_ENGLISH", 0x09},
        {"SUBLANG_NEUTRAL", 0x00},
        {"SUBLANG_DEFAULT", 0x01},
        {"SUBLANG_GERMAN", 0x01},
        {"SUBLANG_ENGLISH_US", 0x01},
        {"VS_VERSION_INFO", 1},
        {"VS_FF_DEBUG", 0x1},
        {"VFT_APP", 0x1},
        {"VFT_DLL", 0x2},
    };
    return symbols;
}

// Version blocks nest two deep in practice (string table, language); deeper is a broken
// script rather than a reason to recurse without end.
constexpr int kMaxVersionBlockDepth = 8;

class Parser {
public:
    // defines_ is declared before lex_, which is handed a reference to it.
    explicit Parser(const std::vector<EmbeddedFile>& files) : files_(files), lex_(files, defines_) {}

    ParsedResources Run(std::string_view script) {
        lex_.Open(script);
        for (;;) {
            Token t = lex_.Next();
            // out_ is moved out, and ParseScript builds a new Parser for every call.
            if (t.kind == Tok::End) return std::move(out_);
            if (t.kind == Tok::Name && t.text == "LANGUAGE") Language();
            else Resource(t);
        }
    }

private:
    void Language() {
        const long long primary = Expr();
        Expect(",");
        const long long sub = Expr();
        // The sublanguage goes above bit 10: LANG_ENGLISH with SUBLANG_ENGLISH_US gives (1 << 10)
        // | 9 = 0x409.
        language_ = static_cast<uint16_t>((sub << 10) | primary);
    }

    // <id> <type> ...
    void Resource(const Token& idToken) {
        // An id starting with '-' is refused here, before Value runs; a name such as
        // VS_VERSION_INFO resolves to its value, 1.
        if (idToken.kind != Tok::Name && idToken.kind != Tok::Number) lex_.Fail(idToken, "expected a resource id");
        const int id = static_cast<int>(Value(idToken));
        const Token type = lex_.Next();
        if (IsName(type, "DIALOG")) Dialog(id);
        else if (IsName(type, "ICON")) Icon(id, type);
        else if (IsName(type, "VERSIONINFO")) Version(type);
        else lex_.Fail(type, "unsupported resource type \"" + type.text + "\"");
    }

    static bool IsName(const Token& t, const char* name) { return t.kind == Tok::Name && t.text == name; }
    static bool IsPunct(const Token& t, const char* text) { return t.kind == Tok::Punct && t.text == text; }

    // ['-']* (number | symbol)
    long long Value(Token t) {
        bool negative = false;
        // Each '-' flips the sign, so "- - 5" is 5 and "- 5" is -5.
        while (IsPunct(t, "-")) {
            negative = !negative;
            t = lex_.Next();
        }
        const long long v = Operand(t);
        // Negated in unsigned arithmetic: the most negative value has no positive twin.
        return negative ? static_cast<long long>(0ull - static_cast<unsigned long long>(v)) : v;
    }

    long long Operand(const Token& t) {
        if (t.kind == Tok::Number) return t.number;
        if (t.kind != Tok::Name) lex_.Fail(t, "expected a number or symbol");
        // The script's #define values come first, so they can shadow a built-in name.
        auto d = defines_.find(t.text);
        if (d != defines_.end()) return d->second;
        auto b = BuiltinSymbols().find(t.text);
        if (b != BuiltinSymbols().end()) return b->second;
        // No return follows because Fail never returns.
        lex_.Fail(t, "unknown symbol \"" + t.text + "\"");
    }

    // value ('|' value)*
    long long Expr() {
        long long v = Value(lex_.Next());
        // Peek leaves a token other than '|' for the caller; "WS_CHILD | WS_VISIBLE" ORs the two
        // values.
        while (IsPunct(lex_.Peek(), "|")) {
            lex_.Next();
            v |= Value(lex_.Next());
        }
        return v;
    }

    // [',' value]: whether there was one.
    bool OptionalExpr(long long* value) {
        // The comma is consumed only when one is present, so otherwise the caller sees the next
        // token untouched.
        if (!IsPunct(lex_.Peek(), ",")) return false;
        lex_.Next();
        *value = Expr();
        return true;
    }

    std::string String() {
        const Token t = lex_.Next();
        if (t.kind != Tok::String) lex_.Fail(t, "expected a string");
        return t.text;
    }

    // A string the program shows: its bytes must be UTF-8.
    TString Text() {
        const Token t = lex_.Next();
        if (t.kind != Tok::String) lex_.Fail(t, "expected a string");
        TString text;
        if (!WidenStrictly(t.text, &text)) lex_.Fail(t, "the string is not UTF-8 text");
        return text;
    }

    void Expect(const char* text) {
        const Token t = lex_.Next();
        // Names and punctuation both match by text, so Expect("BEGIN") takes the name BEGIN; a
        // string token never matches, and neither does End with its empty text.
        if (t.text != text || t.kind == Tok::String) lex_.Fail(t, std::string("expected \"") + text + "\"");
    }

    // Comma-separated values into the fields, the first without a comma before it.
    void Fields(std::initializer_list<int*> fields) {
        bool first = true;
        for (int* f : fields) {
            if (!first) Expect(",");
            first = false;
            *f = static_cast<int>(Expr());
        }
    }

    // <id> DIALOG x, y, cx, cy  options  BEGIN CONTROL ... END
    void Dialog(int id) {
        DialogTemplate d;
        d.id = id;
        d.language = language_;
        Fields({&d.x, &d.y, &d.cx, &d.cy});
        DialogOptions(d);
        // DialogOptions has already consumed BEGIN; a dialog with no CONTROL lines is accepted.
        for (;;) {
            const Token t = lex_.Next();
            if (IsName(t, "END")) break;
            if (!IsName(t, "CONTROL")) lex_.Fail(t, "expected CONTROL or END");
            d.items.push_back(Control(t));
        }
        out_.dialogs.push_back(std::move(d));
    }

    // STYLE, EXSTYLE, CAPTION, FONT, up to BEGIN.
    void DialogOptions(DialogTemplate& d) {
        // Options may come in any order, and a repeated one overwrites the earlier value.
        for (;;) {
            const Token t = lex_.Next();
            if (t.kind != Tok::Name) lex_.Fail(t, "expected a dialog option or BEGIN");
            if (t.text == "BEGIN") return;
            if (t.text == "STYLE") {
                d.style = static_cast<uint32_t>(Expr());
            } else if (t.text == "EXSTYLE") {
                d.exStyle = static_cast<uint32_t>(Expr());
            } else if (t.text == "CAPTION") {
                d.caption = Text();
            } else if (t.text == "FONT") {
                d.pointSize = static_cast<int>(Expr());
                Expect(",");
                d.fontFace = Text();
            } else {
                lex_.Fail(t, "unsupported dialog option \"" + t.text + "\"");
            }
        }
    }

    // CONTROL text, id, class, style, x, y, cx, cy [, exstyle]
    DialogItemTemplate Control(const Token& at) {
        DialogItemTemplate item;
        item.text = Text();
        Expect(",");
        item.id = static_cast<int>(Expr());
        Expect(",");
        item.className = String();
        // The class name must match exactly, case included; the error points at the CONTROL token.
        if (item.className == "BUTTON") item.kind = ControlKind::Button;
        else if (item.className == "STATIC") item.kind = ControlKind::Static;
        else lex_.Fail(at, "unsupported control class \"" + item.className + "\"");
        Expect(",");
        item.style = static_cast<uint32_t>(Expr());
        Expect(",");
        Fields({&item.x, &item.y, &item.cx, &item.cy});
        long long exStyle = 0;
        // The extended style is optional: without a trailing comma item.exStyle keeps its default.
        if (OptionalExpr(&exStyle)) item.exStyle = static_cast<uint32_t>(exStyle);
        return item;
    }

    // <id> ICON "file"
    void Icon(int id, const Token& at) {
        const Token file = lex_.Next();
        if (file.kind != Tok::String) lex_.Fail(file, "expected the icon's file name");
        const EmbeddedFile* f = FindFile(files_, file.text);
        if (!f) lex_.Fail(file, "cannot find \"" + file.text + "\"");
        IconGroup group;
        group.id = id;
        group.language = language_;
        std::string error;
        // ReadIconFile's message already carries the icon file's name and line, so it is thrown as
        // is rather than at the script's token.
        if (!ReadIconFile(*f, &group, &error)) throw ScriptError{error};
        // An icon file with no IMAGE section is refused at the ICON token.
        if (group.images.empty()) lex_.Fail(at, "icon file \"" + file.text + "\" holds no image");
        out_.icons.push_back(std::move(group));
    }

    // <id> VERSIONINFO  statements  BEGIN blocks END
    void Version(const Token& at) {
        VersionBlock v;
        VersionStatements(v);
        // VersionStatements has consumed BEGIN, so the blocks start at depth 1.
        VersionBlocks(v, 1);
        // The whole second block is read before it is refused, and the error points at its
        // VERSIONINFO token.
        if (out_.hasVersion) lex_.Fail(at, "a second VERSIONINFO");
        out_.version = std::move(v);
        out_.hasVersion = true;
    }

    // FILEVERSION, PRODUCTVERSION, FILEFLAGSMASK, FILEFLAGS, FILETYPE, up to BEGIN.
    void VersionStatements(VersionBlock& v) {
        for (;;) {
            const Token t = lex_.Next();
            if (t.kind != Tok::Name) lex_.Fail(t, "expected a version statement or BEGIN");
            if (t.text == "BEGIN") return;
            if (t.text == "FILEVERSION") VersionNumber(v.fileVersion);
            else if (t.text == "PRODUCTVERSION") VersionNumber(v.productVersion);
            else if (t.text == "FILEFLAGSMASK") v.fileFlagsMask = static_cast<uint32_t>(Expr());
            else if (t.text == "FILEFLAGS") v.fileFlags = static_cast<uint32_t>(Expr());
            else if (t.text == "FILETYPE") v.fileType = static_cast<uint32_t>(Expr());
            else lex_.Fail(t, "unsupported version statement \"" + t.text + "\"");
        }
    }

    void VersionNumber(uint16_t (&parts)[4]) {
        for (int i = 0; i < 4; ++i) {
            if (i) Expect(",");
            // Each part is truncated to 16 bits.
            parts[i] = static_cast<uint16_t>(Expr());
        }
    }

    // The nested BLOCK / VALUE part, after its BEGIN.
    void VersionBlocks(VersionBlock& v, int depth) {
        for (;;) {
            const Token t = lex_.Next();
            if (IsName(t, "END")) return;
            if (IsName(t, "BLOCK")) NestedBlock(v, depth, t);
            else if (IsName(t, "VALUE")) VersionValue(v);
            else lex_.Fail(t, "expected BLOCK, VALUE or END");
        }
    }

    // BLOCK "name" BEGIN ... END. The string table's block name gives the language and
    // code page ("040904b0"); Translation gives them again as numbers.
    void NestedBlock(VersionBlock& v, int depth, const Token& at) {
        // A BLOCK at depth 1 holds blocks at depth 2, and a BLOCK is refused once depth reaches 8,
        // so at most seven levels nest.
        if (depth >= kMaxVersionBlockDepth) lex_.Fail(at, "version blocks nested too deeply");
        const std::string name = String();
        // Only an eight-character name directly inside a top-level block is read as hex:
        // "040904b0" gives language 0x0409 and code page 0x04B0.
        if (depth == 2 && name.size() == 8) {
            const unsigned long both = std::strtoul(name.c_str(), nullptr, 16);
            v.language = static_cast<uint16_t>(both >> 16);
            v.codePage = static_cast<uint16_t>(both & 0xFFFF);
        }
        Expect("BEGIN");
        VersionBlocks(v, depth + 1);
    }

    // VALUE "key", "text" keeps the text; VALUE "key", n [, n]... is read and dropped.
    void VersionValue(VersionBlock& v) {
        std::string key = String();
        Expect(",");
        // Peek decides the form without consuming the value.
        if (lex_.Peek().kind == Tok::String) {
            v.strings.emplace_back(std::move(key), Text());
            return;
        }
        // A numeric value's parts are still parsed as expressions, so unknown symbols are refused,
        // and then discarded.
        Expr();
        long long ignored = 0;
        while (OptionalExpr(&ignored)) {
        }
    }

    const std::vector<EmbeddedFile>& files_;
    std::map<std::string, long long> defines_;
    Lexer lex_;
    ParsedResources out_;
    uint16_t language_ = 0;
};

}  // namespace

ParsedResources ParseScript(const std::vector<EmbeddedFile>& files, std::string_view script) {
    // A fresh Parser per call, so defines from one script do not carry into another.
    return Parser(files).Run(script);
}

}  // namespace afx::rc
