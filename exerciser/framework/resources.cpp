// A reader for the subset of the resource-script language the program uses: #include and
// #define, LANGUAGE, DIALOG with CONTROL items, ICON naming an icon file, VERSIONINFO.
#include "resources.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace afx {

namespace {

enum class Tok { End, Name, Number, String, Punct };

struct Token {
    Tok kind = Tok::End;
    std::string text;  // name, string contents or punctuation
    long long number = 0;
    std::string file;
    int line = 0;
};

struct ParseError {
    std::string message;
};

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

class Lexer {
public:
    Lexer(const std::vector<EmbeddedFile>& files, std::map<std::string, long long>& defines)
        : files_(files), defines_(defines) {}

    void Open(std::string_view name) {
        const EmbeddedFile* f = FindFile(files_, name);
        if (!f) throw ParseError{"cannot find \"" + std::string(name) + "\""};
        if (stack_.size() > 8) throw ParseError{"includes nested too deeply"};
        stack_.push_back({f->name, std::string_view(f->data, f->size), 0, 1});
    }

    static const EmbeddedFile* FindFile(const std::vector<EmbeddedFile>& files,
                                        std::string_view name) {
        for (const EmbeddedFile& f : files)
            if (name == f.name) return &f;
        return nullptr;
    }

    Token Next() {
        if (peeked_) {
            peeked_ = false;
            return peek_;
        }
        return Scan();
    }
    const Token& Peek() {
        if (!peeked_) {
            peek_ = Scan();
            peeked_ = true;
        }
        return peek_;
    }

    [[noreturn]] void Fail(const Token& at, const std::string& why) const {
        throw ParseError{at.file + ":" + std::to_string(at.line) + ": " + why};
    }

private:
    struct Source {
        std::string name;
        std::string_view text;
        size_t pos;
        int line;
    };

    Token Scan() {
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
            char c = s.text[s.pos];
            if (c == '#') {
                Directive(s);
                continue;
            }
            if (c == '"') return ScanString(s, t);
            if (std::isdigit(static_cast<unsigned char>(c))) return ScanNumber(s, t);
            if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
                size_t start = s.pos;
                while (s.pos < s.text.size() &&
                       (std::isalnum(static_cast<unsigned char>(s.text[s.pos])) || s.text[s.pos] == '_'))
                    ++s.pos;
                t.kind = Tok::Name;
                t.text = std::string(s.text.substr(start, s.pos - start));
                return t;
            }
            t.kind = Tok::Punct;
            t.text = std::string(1, c);
            ++s.pos;
            return t;
        }
        Token end;
        end.kind = Tok::End;
        end.file = "end of script";
        return end;
    }

    static void SkipBlanks(Source& s) {
        while (s.pos < s.text.size()) {
            char c = s.text[s.pos];
            if (c == '\n') {
                ++s.line;
                ++s.pos;
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                ++s.pos;
            } else if (s.text.compare(s.pos, 2, "//") == 0) {
                while (s.pos < s.text.size() && s.text[s.pos] != '\n') ++s.pos;
            } else if (s.text.compare(s.pos, 2, "/*") == 0) {
                size_t end = s.text.find("*/", s.pos + 2);
                size_t stop = end == std::string_view::npos ? s.text.size() : end + 2;
                for (size_t i = s.pos; i < stop; ++i)
                    if (s.text[i] == '\n') ++s.line;
                s.pos = stop;
            } else {
                return;
            }
        }
    }

    Token ScanString(Source& s, Token& t) {
        ++s.pos;
        std::string out;
        for (;;) {
            if (s.pos >= s.text.size() || s.text[s.pos] == '\n') Fail(t, "unterminated string");
            char c = s.text[s.pos++];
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
                char e = s.text[s.pos++];
                switch (e) {
                    case 'n': out += '\n'; break;
                    case 't': out += '\t'; break;
                    case '0': out += '\0'; break;
                    default: out += e; break;
                }
                continue;
            }
            out += c;
        }
        t.kind = Tok::String;
        t.text = std::move(out);
        return t;
    }

    Token ScanNumber(Source& s, Token& t) {
        size_t start = s.pos;
        while (s.pos < s.text.size() && std::isalnum(static_cast<unsigned char>(s.text[s.pos]))) ++s.pos;
        std::string digits(s.text.substr(start, s.pos - start));
        // A trailing L (long) changes nothing here.
        if (!digits.empty() && (digits.back() == 'L' || digits.back() == 'l')) digits.pop_back();
        char* end = nullptr;
        t.number = std::strtoll(digits.c_str(), &end, 0);
        if (digits.empty() || *end != '\0') Fail(t, "bad number \"" + digits + "\"");
        t.kind = Tok::Number;
        return t;
    }

    void Directive(Source& s) {
        size_t eol = s.text.find('\n', s.pos);
        if (eol == std::string_view::npos) eol = s.text.size();
        std::string line(s.text.substr(s.pos, eol - s.pos));
        int lineNo = s.line;
        std::string name = s.name;
        s.pos = eol;
        Token at;
        at.file = name;
        at.line = lineNo;
        auto words = Split(line);
        if (words.empty()) return;
        if (words[0] == "#include" && words.size() == 2 && words[1].size() > 2 && words[1].front() == '"') {
            std::string file = words[1].substr(1, words[1].size() - 2);
            if (!FindFile(files_, file)) Fail(at, "cannot find \"" + file + "\"");
            Open(file);
        } else if (words[0] == "#define" && words.size() == 3) {
            char* end = nullptr;
            long long v = std::strtoll(words[2].c_str(), &end, 0);
            if (*end != '\0') Fail(at, "#define " + words[1] + ": not a number");
            defines_[words[1]] = v;
        } else if (words[0] == "#pragma") {
            return;
        } else {
            Fail(at, "unsupported directive \"" + line + "\"");
        }
    }

    static std::vector<std::string> Split(const std::string& line) {
        std::vector<std::string> words;
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            if (i >= line.size() || line.compare(i, 2, "//") == 0) break;
            size_t start = i;
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            words.push_back(line.substr(start, i - start));
        }
        return words;
    }

    const std::vector<EmbeddedFile>& files_;
    std::map<std::string, long long>& defines_;
    std::vector<Source> stack_;
    Token peek_;
    bool peeked_ = false;
};

class Parser {
public:
    Parser(const std::vector<EmbeddedFile>& files, std::vector<DialogTemplate>& dialogs,
           std::vector<IconGroup>& icons, VersionBlock& version, bool& hasVersion)
        : files_(files), lex_(files, defines_), dialogs_(dialogs), icons_(icons),
          version_(version), hasVersion_(hasVersion) {}

    void Run(std::string_view script) {
        lex_.Open(script);
        for (;;) {
            Token t = lex_.Next();
            if (t.kind == Tok::End) return;
            if (t.kind == Tok::Name && t.text == "LANGUAGE") {
                long long primary = Expr();
                Expect(",");
                long long sub = Expr();
                language_ = static_cast<uint16_t>((sub << 10) | primary);
                continue;
            }
            if (t.kind != Tok::Name && t.kind != Tok::Number) lex_.Fail(t, "expected a resource id");
            long long id = Value(t);
            Token type = lex_.Next();
            if (type.kind == Tok::Name && type.text == "DIALOG") {
                Dialog(static_cast<int>(id));
            } else if (type.kind == Tok::Name && type.text == "ICON") {
                Icon(static_cast<int>(id), type);
            } else if (type.kind == Tok::Name && type.text == "VERSIONINFO") {
                Version(type);
            } else {
                lex_.Fail(type, "unsupported resource type \"" + type.text + "\"");
            }
        }
    }

private:
    long long Value(const Token& t) {
        if (t.kind == Tok::Number) return t.number;
        if (t.kind == Tok::Punct && t.text == "-") return -Value(lex_.Next());
        if (t.kind == Tok::Name) {
            auto d = defines_.find(t.text);
            if (d != defines_.end()) return d->second;
            auto b = BuiltinSymbols().find(t.text);
            if (b != BuiltinSymbols().end()) return b->second;
            lex_.Fail(t, "unknown symbol \"" + t.text + "\"");
        }
        lex_.Fail(t, "expected a number or symbol");
    }

    // value ('|' value)*
    long long Expr() {
        long long v = Value(lex_.Next());
        while (lex_.Peek().kind == Tok::Punct && lex_.Peek().text == "|") {
            lex_.Next();
            v |= Value(lex_.Next());
        }
        return v;
    }

    std::string String() {
        Token t = lex_.Next();
        if (t.kind != Tok::String) lex_.Fail(t, "expected a string");
        return t.text;
    }

    // A string the program shows: its bytes must be UTF-8.
    TString Text() {
        Token t = lex_.Next();
        if (t.kind != Tok::String) lex_.Fail(t, "expected a string");
        TString text;
        if (!WidenStrictly(t.text, &text)) lex_.Fail(t, "the string is not UTF-8 text");
        return text;
    }

    void Expect(const char* text) {
        Token t = lex_.Next();
        if (t.text != text || t.kind == Tok::String) lex_.Fail(t, std::string("expected \"") + text + "\"");
    }

    bool PeekName(const char* name) {
        const Token& t = lex_.Peek();
        return t.kind == Tok::Name && t.text == name;
    }

    void Dialog(int id) {
        DialogTemplate d;
        d.id = id;
        d.language = language_;
        d.x = static_cast<int>(Expr());
        Expect(",");
        d.y = static_cast<int>(Expr());
        Expect(",");
        d.cx = static_cast<int>(Expr());
        Expect(",");
        d.cy = static_cast<int>(Expr());
        for (;;) {
            Token t = lex_.Next();
            if (t.kind != Tok::Name) lex_.Fail(t, "expected a dialog option or BEGIN");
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
            } else if (t.text == "BEGIN") {
                break;
            } else {
                lex_.Fail(t, "unsupported dialog option \"" + t.text + "\"");
            }
        }
        for (;;) {
            Token t = lex_.Next();
            if (t.kind == Tok::Name && t.text == "END") break;
            if (t.kind != Tok::Name || t.text != "CONTROL") lex_.Fail(t, "expected CONTROL or END");
            d.items.push_back(Control(t));
        }
        dialogs_.push_back(std::move(d));
    }

    // CONTROL text, id, class, style, x, y, cx, cy [, exstyle]
    DialogItemTemplate Control(const Token& at) {
        DialogItemTemplate item;
        item.text = Text();
        Expect(",");
        item.id = static_cast<int>(Expr());
        Expect(",");
        item.className = String();
        if (item.className == "BUTTON") {
            item.kind = ControlKind::Button;
        } else if (item.className == "STATIC") {
            item.kind = ControlKind::Static;
        } else {
            lex_.Fail(at, "unsupported control class \"" + item.className + "\"");
        }
        Expect(",");
        item.style = static_cast<uint32_t>(Expr());
        int* fields[] = {&item.x, &item.y, &item.cx, &item.cy};
        for (int* f : fields) {
            Expect(",");
            *f = static_cast<int>(Expr());
        }
        if (lex_.Peek().kind == Tok::Punct && lex_.Peek().text == ",") {
            lex_.Next();
            item.exStyle = static_cast<uint32_t>(Expr());
        }
        return item;
    }

    void Icon(int id, const Token& at) {
        Token file = lex_.Next();
        if (file.kind != Tok::String) lex_.Fail(file, "expected the icon's file name");
        const EmbeddedFile* f = Lexer::FindFile(files_, file.text);
        if (!f) lex_.Fail(file, "cannot find \"" + file.text + "\"");
        IconGroup group;
        group.id = id;
        group.language = language_;
        ReadIconFile(*f, group);
        if (group.images.empty()) lex_.Fail(at, "icon file \"" + file.text + "\" holds no image");
        icons_.push_back(std::move(group));
    }

    // IMAGE w h colours / COLOR c RRGGBB ... / ROW pixels ... / END
    static void ReadIconFile(const EmbeddedFile& f, IconGroup& group) {
        std::string_view text(f.data, f.size);
        std::map<char, uint8_t> index;
        IconImage* image = nullptr;
        int lineNo = 0;
        size_t pos = 0;
        auto fail = [&](const std::string& why) {
            throw ParseError{std::string(f.name) + ":" + std::to_string(lineNo) + ": " + why};
        };
        while (pos <= text.size()) {
            size_t eol = text.find('\n', pos);
            if (eol == std::string_view::npos) eol = text.size();
            std::string line(text.substr(pos, eol - pos));
            pos = eol + 1;
            ++lineNo;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty() || line[0] == '#') continue;
            if (line.rfind("IMAGE ", 0) == 0) {
                if (image) fail("IMAGE inside an image");
                group.images.emplace_back();
                image = &group.images.back();
                if (std::sscanf(line.c_str(), "IMAGE %d %d %d", &image->width, &image->height,
                                &image->colours) != 3 ||
                    image->width <= 0 || image->height <= 0 || image->width > 256 || image->height > 256 ||
                    image->colours <= 0 || image->colours > 256)
                    fail("bad IMAGE line");
                index.clear();
            } else if (line.rfind("COLOR ", 0) == 0 && image) {
                unsigned rgb = 0;
                char c = 0;
                if (line.size() < 8 || std::sscanf(line.c_str() + 6, "%c %x", &c, &rgb) != 2)
                    fail("bad COLOR line");
                if (index.count(c) || static_cast<int>(image->palette.size()) >= image->colours)
                    fail("duplicate colour or too many colours");
                index[c] = static_cast<uint8_t>(image->palette.size());
                image->palette.push_back(rgb & 0xFFFFFFu);
            } else if (line.rfind("ROW ", 0) == 0 && image) {
                std::string row = line.substr(4);
                if (static_cast<int>(row.size()) != image->width) fail("row width differs from the image's");
                for (char c : row) {
                    auto i = index.find(c);
                    if (i == index.end()) fail(std::string("colour '") + c + "' not in the palette");
                    image->pixels.push_back(i->second);
                }
            } else if (line == "END" && image) {
                if (static_cast<int>(image->pixels.size()) != image->width * image->height)
                    fail("image has the wrong number of rows");
                image = nullptr;
            } else {
                fail("unexpected line \"" + line + "\"");
            }
        }
        if (image) fail("image without END");
    }

    void Version(const Token& at) {
        VersionBlock v;
        for (;;) {
            Token t = lex_.Next();
            if (t.kind != Tok::Name) lex_.Fail(t, "expected a version statement or BEGIN");
            if (t.text == "FILEVERSION" || t.text == "PRODUCTVERSION") {
                uint16_t* parts = t.text == "FILEVERSION" ? v.fileVersion : v.productVersion;
                for (int i = 0; i < 4; ++i) {
                    if (i) Expect(",");
                    parts[i] = static_cast<uint16_t>(Expr());
                }
            } else if (t.text == "FILEFLAGSMASK") {
                v.fileFlagsMask = static_cast<uint32_t>(Expr());
            } else if (t.text == "FILEFLAGS") {
                v.fileFlags = static_cast<uint32_t>(Expr());
            } else if (t.text == "FILETYPE") {
                v.fileType = static_cast<uint32_t>(Expr());
            } else if (t.text == "BEGIN") {
                break;
            } else {
                lex_.Fail(t, "unsupported version statement \"" + t.text + "\"");
            }
        }
        VersionBlocks(v, 1);
        if (hasVersion_) lex_.Fail(at, "a second VERSIONINFO");
        version_ = std::move(v);
        hasVersion_ = true;
    }

    // The nested BLOCK / VALUE part, after its BEGIN. The string block's name gives the
    // language and code page ("040904b0"); Translation gives them again as numbers.
    void VersionBlocks(VersionBlock& v, int depth) {
        for (;;) {
            Token t = lex_.Next();
            if (t.kind == Tok::Name && t.text == "END") return;
            if (t.kind == Tok::Name && t.text == "BLOCK") {
                std::string name = String();
                if (depth == 2 && name.size() == 8) {
                    unsigned long both = std::strtoul(name.c_str(), nullptr, 16);
                    v.language = static_cast<uint16_t>(both >> 16);
                    v.codePage = static_cast<uint16_t>(both & 0xFFFF);
                }
                Expect("BEGIN");
                VersionBlocks(v, depth + 1);
            } else if (t.kind == Tok::Name && t.text == "VALUE") {
                std::string key = String();
                Expect(",");
                if (lex_.Peek().kind == Tok::String) {
                    v.strings.emplace_back(key, Text());
                } else {
                    Expr();
                    while (lex_.Peek().kind == Tok::Punct && lex_.Peek().text == ",") {
                        lex_.Next();
                        Expr();
                    }
                }
            } else {
                lex_.Fail(t, "expected BLOCK, VALUE or END");
            }
        }
    }

    const std::vector<EmbeddedFile>& files_;
    std::map<std::string, long long> defines_;
    Lexer lex_;
    std::vector<DialogTemplate>& dialogs_;
    std::vector<IconGroup>& icons_;
    VersionBlock& version_;
    bool& hasVersion_;
    uint16_t language_ = 0;
};

struct Registered {
    std::vector<EmbeddedFile> files;
    std::string script;
};

Registered& Registry() {
    static Registered r;
    return r;
}

}  // namespace

const IconImage* IconGroup::Best(int size) const {
    const IconImage* best = nullptr;
    for (const IconImage& i : images) {
        if (i.width == size) return &i;
        if (!best || std::abs(i.width - size) < std::abs(best->width - size)) best = &i;
    }
    return best;
}

const TString* VersionBlock::Find(std::string_view name) const {
    for (const auto& s : strings)
        if (s.first == name) return &s.second;
    return nullptr;
}

bool ResourceSet::Parse(const std::vector<EmbeddedFile>& files, std::string_view script,
                        std::string* error) {
    dialogs_.clear();
    icons_.clear();
    version_ = VersionBlock{};
    hasVersion_ = false;
    try {
        Parser(files, dialogs_, icons_, version_, hasVersion_).Run(script);
    } catch (const ParseError& e) {
        if (error) *error = e.message;
        return false;
    }
    return true;
}

const DialogTemplate* ResourceSet::FindDialog(int id) const {
    for (const DialogTemplate& d : dialogs_)
        if (d.id == id) return &d;
    return nullptr;
}

const IconGroup* ResourceSet::FindIcon(int id) const {
    for (const IconGroup& i : icons_)
        if (i.id == id) return &i;
    return nullptr;
}

void RegisterResources(const EmbeddedFile* files, unsigned count, const char* script) {
    Registry().files.assign(files, files + count);
    Registry().script = script;
}

const ResourceSet* ProgramResources(std::string* error) {
    static std::once_flag once;
    static std::unique_ptr<ResourceSet> set;
    static std::string why;
    std::call_once(once, [] {
        if (Registry().script.empty()) {
            why = "the program has no resources";
            return;
        }
        auto parsed = std::make_unique<ResourceSet>();
        if (parsed->Parse(Registry().files, Registry().script, &why)) set = std::move(parsed);
    });
    if (!set && error) *error = why;
    return set.get();
}

namespace {

// One call with no output for the length, one to convert (the platform's conversion).
bool WidenWith(DWORD flags, std::string_view text, TString* out) {
    out->clear();
    if (text.empty()) return true;
    if (text.size() > static_cast<size_t>(INT_MAX)) return false;
    const int count = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, flags, text.data(), count, nullptr, 0);
    if (length == 0) return false;
    out->resize(static_cast<size_t>(length));
    return MultiByteToWideChar(CP_UTF8, flags, text.data(), count, out->data(), length) == length;
}

}  // namespace

TString Widen(std::string_view text) {
    TString out;
    WidenWith(0, text, &out);
    return out;
}

bool WidenStrictly(std::string_view text, TString* out) { return WidenWith(MB_ERR_INVALID_CHARS, text, out); }

std::string Narrow(TStringView text) {
    std::string out;
    if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return out;
    const int count = static_cast<int>(text.size());
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), count, nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(length));
    if (length != 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), count, out.data(), length, nullptr, nullptr);
    return out;
}

}  // namespace afx
