// The program's embedded resources as the framework reads them, and the reader's
// refusals of broken scripts.
#include <gtest/gtest.h>

#include <cstring>

#include "resource.h"
#include "resources.h"

namespace {

using afx::ControlKind;

// Loads the program's own resource set; why carries the reader's reason into the failure message.
// EXPECT is used because gtest's ASSERT macros work only in functions returning void.
const afx::ResourceSet& Program() {
    std::string why;
    const afx::ResourceSet* set = afx::ProgramResources(&why);
    EXPECT_NE(set, nullptr) << why;
    return *set;
}

TEST(TestProgramResources, DialogTemplateIsTheCanApiTestDialog) {
    // Looked up by the constant from resource.h; the test then checks that this constant is 102.
    const afx::DialogTemplate* d = Program().FindDialog(IDD_TEST_DIALOG);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->id, 102);
    // The dialog's language differs from the icon's 0x0407 below, so languages are kept per
    // resource.
    EXPECT_EQ(d->language, 0x0409);
    EXPECT_EQ(d->caption, u"CAN API Test");
    EXPECT_EQ(d->fontFace, u"System");
    EXPECT_EQ(d->pointSize, 8);
    EXPECT_EQ(d->style, 0x90C800C0u);
    EXPECT_EQ(d->exStyle, 0x80040000u);
    EXPECT_EQ(d->x, 0);
    EXPECT_EQ(d->y, 0);
    EXPECT_EQ(d->cx, 254);
    EXPECT_EQ(d->cy, 159);
}

// One expected control: its id, kind, text and place in dialog units.
struct ItemCase {
    int id;
    ControlKind kind;
    const char16_t* text;
    int x, y, cx, cy;
};

TEST(TestProgramResources, ControlsInTemplateOrderWithTheirPlacesAndStyles) {
    // Listed in template order, not id order: Close (1001) follows Version (1007), and the label
    // with id -1 sits among the statics, so the loop checks the order along with the content.
    const ItemCase expected[] = {
        {1000, ControlKind::Button, u"Initialize", 7, 7, 50, 14},
        {1002, ControlKind::Button, u"Status", 7, 32, 50, 14},
        {1004, ControlKind::Button, u"Write", 7, 53, 50, 14},
        {1005, ControlKind::Button, u"Read", 7, 92, 50, 14},
        {1007, ControlKind::Button, u"Version", 7, 114, 50, 14},
        {1001, ControlKind::Button, u"Close", 7, 138, 50, 14},
        {1003, ControlKind::Static, u"", 68, 32, 170, 14},
        {1006, ControlKind::Static, u"", 68, 92, 170, 14},
        {1008, ControlKind::Static, u"", 68, 114, 170, 14},
        {-1, ControlKind::Static, u" ID: 123h  DLC: 8  DATA: 11 22 33 44 55 66 77 88", 68, 53, 170, 14},
        {1009, ControlKind::Static, u"", 68, 7, 170, 14},
        {1010, ControlKind::Static, u"", 68, 138, 170, 14},
        {1011, ControlKind::Static, u"", 68, 70, 170, 14},
    };
    const afx::DialogTemplate* d = Program().FindDialog(IDD_TEST_DIALOG);
    ASSERT_NE(d, nullptr);
    // Checked first so the index loop below cannot run past the template's items.
    ASSERT_EQ(d->items.size(), std::size(expected));
    // WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, and
    // WS_CHILD | WS_VISIBLE | WS_BORDER | WS_GROUP | SS_LEFT | SS_CENTERIMAGE.
    const uint32_t buttonStyle = 0x50010000u, staticStyle = 0x50820200u;
    for (size_t i = 0; i < std::size(expected); ++i) {
        const afx::DialogItemTemplate& item = d->items[i];
        const ItemCase& e = expected[i];
        // Tags each failure with the control id; several statics share an empty text, so the id is
        // what tells them apart.
        SCOPED_TRACE(e.id);
        EXPECT_EQ(item.id, e.id);
        EXPECT_EQ(item.kind, e.kind);
        EXPECT_EQ(item.text, e.text);
        EXPECT_EQ(item.x, e.x);
        EXPECT_EQ(item.y, e.y);
        EXPECT_EQ(item.cx, e.cx);
        EXPECT_EQ(item.cy, e.cy);
        // The style depends on the kind alone: every button of this dialog shares one style and
        // every static another.
        EXPECT_EQ(item.style, e.kind == ControlKind::Button ? buttonStyle : staticStyle);
        EXPECT_EQ(item.exStyle, 0u);
    }
}

TEST(TestProgramResources, IconGroupHoldsTwoSixteenColourImages) {
    const afx::IconGroup* icon = Program().FindIcon(IDR_MAINFRAME);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->id, 128);
    EXPECT_EQ(icon->language, 0x0407);  // German, Germany
    ASSERT_EQ(icon->images.size(), 2u);
    // The 32-pixel image comes first in the group, the 16-pixel one second.
    const int sizes[] = {32, 16};
    for (int i = 0; i < 2; ++i) {
        const afx::IconImage& image = icon->images[i];
        EXPECT_EQ(image.width, sizes[i]);
        EXPECT_EQ(image.height, sizes[i]);
        EXPECT_EQ(image.colours, 16);
        EXPECT_EQ(image.palette.size(), 16u);
        // ASSERT so the index check below runs only over a full width x height grid, 1024 pixels
        // for the first image and 256 for the second.
        ASSERT_EQ(image.pixels.size(), static_cast<size_t>(sizes[i] * sizes[i]));
        // Each pixel is an index into the 16-entry palette.
        for (uint8_t p : image.pixels) EXPECT_LT(p, 16);
    }
    // Best picks an image for a requested size: 16 and 20 both get the 16-pixel image, 48 gets the
    // 32-pixel one.
    EXPECT_EQ(icon->Best(16)->width, 16);
    EXPECT_EQ(icon->Best(20)->width, 16);
    EXPECT_EQ(icon->Best(48)->width, 32);
}

TEST(TestProgramResources, VersionBlock) {
    const afx::VersionBlock* v = Program().Version();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->language, 0x0409);
    EXPECT_EQ(v->codePage, 1200);  // Unicode
    const uint16_t version[4] = {1, 0, 0, 1};
    EXPECT_EQ(0, std::memcmp(v->fileVersion, version, sizeof version));
    EXPECT_EQ(0, std::memcmp(v->productVersion, version, sizeof version));
    EXPECT_EQ(v->fileType, 1u);           // application
    // Only the lowest flag bit is checked; other bits may be set as well.
    EXPECT_EQ(v->fileFlags & 1u, 1u);     // debug
    const std::pair<const char*, const char16_t*> strings[] = {
        {"FileVersion", u"1, 0, 0, 1"},
        {"ProductVersion", u"1, 0, 0, 1"},
        {"FileDescription", u"Test WCE MFC Application"},
        {"InternalName", u"Test"},
        {"OriginalFilename", u"Test.exe"},
        {"ProductName", u"Test Application"},
        {"CompanyName", u" "},
    };
    // Each string is looked up by its key; a null result means the key is absent, and the key is
    // printed with any failure.
    for (const auto& [name, text] : strings) {
        const std::u16string* found = v->Find(name);
        ASSERT_NE(found, nullptr) << name;
        EXPECT_EQ(*found, text) << name;
    }
}

// ---- The reader on scripts of its own ----

struct BrokenCase {
    const char* name;
    const char* script;
    // The text offered as t.icon; cases that never name it still get kIcon.
    const char* icon;
    // Matched as a substring: file:line and the start of the message.
    const char* expectedError;  // a part of the message
};
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class ResourceBrokenScript : public testing::TestWithParam<BrokenCase> {};

TEST_P(ResourceBrokenScript, IsRefusedWithItsPlace) {
    const BrokenCase& c = GetParam();
    // Both files are always offered; parsing starts at t.rc, which reaches t.icon only through an
    // ICON statement.
    std::vector<afx::EmbeddedFile> files = {
        {"t.rc", c.script, static_cast<unsigned>(std::strlen(c.script))},
        {"t.icon", c.icon, static_cast<unsigned>(std::strlen(c.icon))},
    };
    afx::ResourceSet set;
    std::string error;
    // Parse reports a refusal by returning false and writing the place and the reason into error.
    EXPECT_FALSE(set.Parse(files, "t.rc", &error));
    EXPECT_NE(error.find(c.expectedError), std::string::npos) << error;
}

const char kIcon[] = "IMAGE 2 2 2\nCOLOR . 000000\nCOLOR W FFFFFF\nROW .W\nROW W.\nEND\n";

INSTANTIATE_TEST_SUITE_P(
    ResourceReader, ResourceBrokenScript,
    testing::Values(
        BrokenCase{"UnknownSymbol", "1 DIALOG 0,0,10,10\nSTYLE WS_NOSUCH\nBEGIN\nEND\n", kIcon,
                   "t.rc:2: unknown symbol \"WS_NOSUCH\""},
        BrokenCase{"MissingEnd", "1 DIALOG 0,0,10,10\nBEGIN\nCONTROL \"a\", 5, \"BUTTON\", 0, 1,2,3,4\n", kIcon,
                   "t.rc:3: expected CONTROL or END, found the end of the script"},
        BrokenCase{"UnknownClass", "1 DIALOG 0,0,10,10\nBEGIN\n CONTROL \"a\", 5, \"EDIT\", 0, 1,2,3,4\nEND\n",
                   kIcon, "t.rc:3: unsupported control class \"EDIT\""},
        BrokenCase{"UnterminatedString", "1 DIALOG 0,0,10,10\nCAPTION \"abc\nBEGIN\nEND\n", kIcon,
                   "t.rc:2: unterminated string"},
        BrokenCase{"MissingIconFile", "1 ICON \"none.icon\"\n", kIcon, "cannot find \"none.icon\""},
        BrokenCase{"MissingInclude", "#include \"none.h\"\n", kIcon, "t.rc:1: cannot find \"none.h\""},
        BrokenCase{"IconRowTooShort", "1 ICON \"t.icon\"\n",
                   "IMAGE 2 2 2\nCOLOR . 000000\nROW .\nROW ..\nEND\n", "t.icon:3: row width"},
        BrokenCase{"IconColourNotInPalette", "1 ICON \"t.icon\"\n",
                   "IMAGE 2 2 2\nCOLOR . 000000\nROW .x\nROW ..\nEND\n", "t.icon:3: colour 'x'"},
        BrokenCase{"IconMissingRows", "1 ICON \"t.icon\"\n", "IMAGE 2 2 2\nCOLOR . 000000\nROW ..\nEND\n",
                   "t.icon:4: image has the wrong number of rows"},
        BrokenCase{"UnknownResourceType", "1 MENU\n", kIcon, "unsupported resource type \"MENU\""},
        BrokenCase{"CaptionNotUtf8", "1 DIALOG 0,0,10,10\nCAPTION \"Gr\xFC\xDF\"\nBEGIN\nEND\n", kIcon,
                   "t.rc:2: the string is not UTF-8 text"},
        BrokenCase{"ControlTextWithAnEncodedSurrogate",
                   "1 DIALOG 0,0,10,10\nBEGIN\n CONTROL \"a\xED\xA0\x80\", 5, \"BUTTON\", 0, 1,2,3,4\nEND\n", kIcon,
                   "t.rc:3: the string is not UTF-8 text"},
        BrokenCase{"VersionBlocksNestedTooDeeply",
                   "1 VERSIONINFO\nBEGIN\n" "BLOCK \"a\" BEGIN\n" "BLOCK \"b\" BEGIN\n" "BLOCK \"c\" BEGIN\n"
                   "BLOCK \"d\" BEGIN\n" "BLOCK \"e\" BEGIN\n" "BLOCK \"f\" BEGIN\n" "BLOCK \"g\" BEGIN\n"
                   "BLOCK \"h\" BEGIN\n",
                   kIcon, "t.rc:10: version blocks nested too deeply"},
        BrokenCase{"IconFileOfNoImage", "1 ICON \"t.icon\"\n", "# nothing\n",
                   "t.rc:1: icon file \"t.icon\" holds no image"}),
    [](const testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.name); });

TEST(ResourceReader, DefinesEscapesAndLanguagesOfItsOwn) {
    const char script[] =
        "#define IDD_X 7\n#define IDC_A 0x10\n/* a comment\n over lines */\n"
        "LANGUAGE LANG_GERMAN, SUBLANG_GERMAN\n"
        "IDD_X DIALOG 1, 2, 30, 40\nCAPTION \"say \"\"hi\"\"\"\nBEGIN\n"
        "  CONTROL \"A\\tB\", IDC_A, \"STATIC\", WS_CHILD | SS_RIGHT, 1, 2, 3, 4, WS_EX_APPWINDOW\n"
        "  CONTROL \"x\", -1, \"BUTTON\", WS_TABSTOP, 5, 6, 7, 8\nEND\n";
    // sizeof script - 1 leaves out the array's terminating NUL.
    std::vector<afx::EmbeddedFile> files = {{"s.rc", script, sizeof script - 1}};
    afx::ResourceSet set;
    std::string error;
    ASSERT_TRUE(set.Parse(files, "s.rc", &error)) << error;
    const afx::DialogTemplate* d = set.FindDialog(7);
    ASSERT_NE(d, nullptr);
    // LANGUAGE LANG_GERMAN, SUBLANG_GERMAN gives the dialog that follows the language 0x0407.
    EXPECT_EQ(d->language, 0x0407);
    // A doubled quote inside a string stands for one quote character.
    EXPECT_EQ(d->caption, u"say \"hi\"");
    ASSERT_EQ(d->items.size(), 2u);
    // IDC_A is replaced by its #define value 0x10, as IDD_X was by 7 for the dialog's id.
    EXPECT_EQ(d->items[0].id, 0x10);
    EXPECT_EQ(d->items[0].text, u"A\tB");
    // The style is the OR of the named symbols' values.
    EXPECT_EQ(d->items[0].style, 0x40000002u);
    // The eleventh CONTROL argument is the extended style; the second control leaves it out.
    EXPECT_EQ(d->items[0].exStyle, 0x00040000u);
    EXPECT_EQ(d->items[1].id, -1);
    EXPECT_EQ(d->items[1].kind, afx::ControlKind::Button);
    // Lookups go by type and id: there is no dialog 8, no icon 7 although a dialog has that id,
    // and without a VERSIONINFO statement Version returns null.
    EXPECT_EQ(set.FindDialog(8), nullptr);
    EXPECT_EQ(set.FindIcon(7), nullptr);
    EXPECT_EQ(set.Version(), nullptr);
}

TEST(ResourceReader, ARefusedScriptLeavesNothingOfWhatWentBefore) {
    const char good[] = "1 DIALOG 0,0,10,10\nBEGIN\nEND\n";
    const char broken[] = "1 DIALOG 0,0,10,10\nBEGIN\nEND\n2 DIALOG - - 3, 0, 10, 10\nSTYLE WS_NOSUCH\n";
    afx::ResourceSet set;
    std::string error;
    ASSERT_TRUE(set.Parse({{"g.rc", good, sizeof good - 1}}, "g.rc", &error)) << error;
    ASSERT_NE(set.FindDialog(1), nullptr);
    EXPECT_FALSE(set.Parse({{"b.rc", broken, sizeof broken - 1}}, "b.rc", &error));
    EXPECT_NE(error.find("b.rc:5: unknown symbol"), std::string::npos) << error;
    EXPECT_EQ(set.FindDialog(1), nullptr);
    // An empty Dialogs() shows that the refused parse left no dialog at all, not only that id 1 is
    // missing.
    EXPECT_TRUE(set.Dialogs().empty());
}

TEST(ResourceText, WidenAndNarrowRoundTripBeyondAscii) {
    // The text mixes two-, three- and four-byte UTF-8 sequences; the four-byte one becomes a
    // surrogate pair in UTF-16.
    const std::string text = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80";
    std::u16string wide = afx::Widen(text);
    EXPECT_EQ(wide, u"Grüße € 😀");
    // Narrow gives back the very same bytes, so no character is lost either way.
    EXPECT_EQ(afx::Narrow(wide), text);
}

}  // namespace
