// Bench files as anyone may write them: the REGEDIT4 parser, then the hardware loader
// that builds buses, cards and nodes from what parsed, starts them and stops them.
//
// Oracles beyond "no crash": a refusal reads "fuzz.reg:<line>: <problem>" with a line
// inside the text and no raw control character (quoted text is escaped); every parsed
// key stands on a line of the text. Recorder files are redirected into a scratch
// folder, so that no input writes anywhere else, and node buffers are kept small.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ce_hal.h"
#include "fuzz_support.h"
#include "hw/bench.h"

namespace {

constexpr char kFile[] = "fuzz.reg";

int LineCount(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1; }

void CheckMessage(const std::string& message, const std::string& text, const char* stage) {
    std::string prefix = std::string(kFile) + ":";
    FUZZ_CHECK(message.compare(0, prefix.size(), prefix) == 0, "%s message without the file: %s", stage,
               message.c_str());
    size_t at = prefix.size();
    size_t digits = 0;
    long line = 0;
    while (at < message.size() && message[at] >= '0' && message[at] <= '9' && digits < 9) {
        line = line * 10 + (message[at++] - '0');
        ++digits;
    }
    FUZZ_CHECK(digits > 0 && message.compare(at, 2, ": ") == 0, "%s message without a line: %s", stage,
               message.c_str());
    FUZZ_CHECK(line >= 1 && line <= LineCount(text), "%s message names line %ld of %d", stage, line,
               LineCount(text));
    for (unsigned char c : message)
        FUZZ_CHECK(c >= 0x20 && c != 0x7F, "%s message holds control character %#x: %s", stage, c,
                   message.c_str());
}

bool NameIs(const std::u16string& name, const char* ascii) {
    size_t n = std::strlen(ascii);
    if (name.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char16_t c = name[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != static_cast<unsigned char>(ascii[i])) return false;
    }
    return true;
}

// Node buffers are allocated and cleared as the bench is built, up to 256 MiB in all:
// at that size each input would take seconds and the search would crawl, so sizes the
// loader would take are cut to 4096 entries, and a recorder without a size (65536 by
// default) gets 4096; sizes the loader refuses stay as they are.
void CapBuffers(cehal::BenchDocument& doc) {
    for (auto& key : doc.keys) {
        bool recorder = false, sized = false;
        for (const auto& value : key.values) {
            if (NameIs(value.name, "capacity")) sized = true;
            if (NameIs(value.name, "kind") && value.type == REG_SZ) {
                std::u16string text(reinterpret_cast<const char16_t*>(value.data.data()), value.data.size() / 2);
                while (!text.empty() && text.back() == 0) text.pop_back();
                recorder = NameIs(text, "recorder");
            }
        }
        if (recorder && !sized) {
            cehal::BenchValue capacity;
            capacity.name = u"Capacity";
            capacity.type = REG_DWORD;
            capacity.data = {0x00, 0x10, 0x00, 0x00};
            capacity.line = key.line;
            key.values.push_back(capacity);
        }
        for (auto& value : key.values) {
            if (!(NameIs(value.name, "capacity") || NameIs(value.name, "backlog")) || value.type != REG_DWORD ||
                value.data.size() != 4)
                continue;
            uint32_t entries;
            std::memcpy(&entries, value.data.data(), 4);
            if (entries > 4096 && entries <= 4'000'000) {
                entries = 4096;
                std::memcpy(value.data.data(), &entries, 4);
            }
        }
    }
}

// Nodes that reach the network or the kernel's CAN interfaces (servers, links to other
// processes, SocketCAN bridges) are not built from random text: they could listen on
// or connect to ports other programs on this machine use. Their values are still parsed.
bool ReachesOut(const cehal::BenchDocument& doc) {
    for (const auto& key : doc.keys) {
        for (const auto& value : key.values) {
            if (!NameIs(value.name, "kind") || value.type != REG_SZ) continue;
            std::u16string text(reinterpret_cast<const char16_t*>(value.data.data()), value.data.size() / 2);
            while (!text.empty() && text.back() == 0) text.pop_back();
            if (NameIs(text, "socketcand") || NameIs(text, "slcan") || NameIs(text, "link") ||
                NameIs(text, "socketcan"))
                return true;
        }
    }
    return false;
}

// A recorder's file goes to the scratch folder under a fixed name; its extension
// (which picks the format) is kept when it is plain.
void Redirect(cehal::BenchDocument& doc) {
    for (auto& key : doc.keys) {
        for (auto& value : key.values) {
            if (!NameIs(value.name, "file") || value.type != REG_SZ) continue;
            std::u16string text(reinterpret_cast<const char16_t*>(value.data.data()), value.data.size() / 2);
            size_t dot = text.find_last_of(u'.');
            std::u16string ext = dot == std::u16string::npos ? u"" : text.substr(dot);
            bool plain = ext.size() <= 6;
            for (char16_t c : ext) plain = plain && ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'.' || c == 0);
            std::u16string name = u"rec" + (plain ? ext : std::u16string());
            if (name.empty() || name.back() != 0) name.push_back(0);
            value.data.assign(reinterpret_cast<const uint8_t*>(name.data()),
                              reinterpret_cast<const uint8_t*>(name.data() + name.size()));
        }
    }
}

}  // namespace

// Where recorders write; gone when the fuzzer exits, whatever they left in it.
static char gScratch[] = "/tmp/ce-fuzz-bench-XXXXXX";

static void RemoveScratch() {
    std::error_code ignored;
    std::filesystem::remove_all(gScratch, ignored);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!mkdtemp(gScratch) || chdir(gScratch) != 0) std::abort();
    std::atexit(RemoveScratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    cehal::BenchDocument doc;
    std::string error;
    if (!cehal::ParseBench(text, kFile, &doc, &error)) {
        CheckMessage(error, text, "parser");
        return 0;
    }
    for (const auto& key : doc.keys)
        FUZZ_CHECK(key.line >= 1 && key.line <= LineCount(text), "key on line %d of %d", key.line,
                   LineCount(text));
    if (ReachesOut(doc)) return 0;
    Redirect(doc);
    CapBuffers(doc);
    std::unique_ptr<hw::Bench> bench = hw::Bench::Build(doc, &error);
    if (!bench) {
        CheckMessage(error, text, "loader");
        return 0;
    }
    if (bench->Start(&error)) {
        bench->RunUntilIdle(1'000'000);
        bench->Stop();
    } else {
        CheckMessage(error, text, "start");
    }
    return 0;
}
