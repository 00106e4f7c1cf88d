/*
 * Reads an embedded icon file line by line into an IconGroup, appending one IconImage per IMAGE
 * ... END section. IconFileReader keeps the open image and its character-to-index palette between
 * lines; COLOR, ROW and END lines are accepted only while an image is open, and each IMAGE clears
 * the palette map. Every refusal goes through rc::FailAt, which throws rc::ScriptError carrying
 * the file and line; ReadIconFile catches it and answers false with that message.
 */
#include "icon_file.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "resource_lexer.h"

namespace afx {
namespace {

constexpr int kMaxSide = 256;
constexpr int kMaxColours = 256;

class IconFileReader {
public:
    IconFileReader(const EmbeddedFile& file, IconGroup& group) : file_(file), group_(group) {}

    void Run() {
        const std::string_view text(file_.data, file_.size);
        size_t pos = 0;
        // The test is <= so that a last line without a newline is read; a file ending in a newline
        // yields one more, empty, line, which is skipped.
        while (pos <= text.size()) {
            size_t eol = text.find('\n', pos);
            if (eol == std::string_view::npos) eol = text.size();
            std::string line(text.substr(pos, eol - pos));
            pos = eol + 1;
            ++lineNo_;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty() && line[0] != '#') Line(line);
        }
        if (image_) Fail("image without END");
    }

private:
    void Line(const std::string& line) {
        if (line.rfind("IMAGE ", 0) == 0) Image(line);
        else if (line.rfind("COLOR ", 0) == 0 && image_) Colour(line);
        else if (line.rfind("ROW ", 0) == 0 && image_) Row(line.substr(4));
        else if (line == "END" && image_) End();
        else Fail("unexpected line \"" + line + "\"");
    }

    void Image(const std::string& line) {
        // Checked before emplace_back, so image_ only ever points at the last element while no
        // other image is appended.
        if (image_) Fail("IMAGE inside an image");
        group_.images.emplace_back();
        image_ = &group_.images.back();
        int used = 0;
        if (std::sscanf(line.c_str(), "IMAGE %d %d %d%n", &image_->width, &image_->height, &image_->colours,
                        &used) != 3 ||
            !AtEnd(line, used) || !InRange(image_->width, kMaxSide) || !InRange(image_->height, kMaxSide) ||
            !InRange(image_->colours, kMaxColours))
            Fail("bad IMAGE line");
        index_.clear();
    }

    // "COLOR", one character, six hexadecimal digits, nothing else.
    void Colour(const std::string& line) {
        const auto isHex = [](char d) { return std::isxdigit(static_cast<unsigned char>(d)) != 0; };
        // The "COLOR " prefix fills positions 0 to 5, so 14 is the prefix, the colour's character,
        // one space and six digits.
        if (line.size() != 14 || std::isspace(static_cast<unsigned char>(line[6])) || line[7] != ' ' ||
            !std::all_of(line.begin() + 8, line.end(), isHex))
            Fail("bad COLOR line");
        const char c = line[6];
        // The palette is capped at the IMAGE line's colour count; an index fits uint8_t because
        // that count is at most 256.
        if (index_.count(c) || static_cast<int>(image_->palette.size()) >= image_->colours)
            Fail("duplicate colour or too many colours");
        index_[c] = static_cast<uint8_t>(image_->palette.size());
        image_->palette.push_back(static_cast<uint32_t>(std::strtoul(line.c_str() + 8, nullptr, 16)));
    }

    void Row(const std::string& row) {
        if (static_cast<int>(row.size()) != image_->width) Fail("row width differs from the image's");
        for (char c : row) {
            auto i = index_.find(c);
            if (i == index_.end()) Fail(std::string("colour '") + c + "' not in the palette");
            image_->pixels.push_back(i->second);
        }
    }

    void End() {
        // Each ROW adds exactly width pixels, so a 16 by 16 image needs 256 pixels, that is 16
        // rows.
        if (static_cast<int>(image_->pixels.size()) != image_->width * image_->height)
            Fail("image has the wrong number of rows");
        image_ = nullptr;
    }

    static bool InRange(int value, int most) { return value > 0 && value <= most; }
    static bool AtEnd(const std::string& line, int used) { return static_cast<size_t>(used) == line.size(); }

    [[noreturn]] void Fail(const std::string& why) const { rc::FailAt(file_.name, lineNo_, why); }

    const EmbeddedFile& file_;
    IconGroup& group_;
    IconImage* image_ = nullptr;  // the image being read, between IMAGE and END
    std::map<char, uint8_t> index_;  // its palette: character to colour index
    int lineNo_ = 0;
};

}  // namespace

bool ReadIconFile(const EmbeddedFile& file, IconGroup* group, std::string* error) {
    try {
        // On failure the images appended before the refused line stay in the group.
        IconFileReader(file, *group).Run();
    } catch (const rc::ScriptError& e) {
        if (error) *error = e.message;
        return false;
    }
    return true;
}

}  // namespace afx
