// The bench loader: cards, buses and nodes from the hardware keys of a bench file, and
// the platform's entry points that start and stop them.
#include "hw/bench.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "ce_crt.h"
#include "hw/frame_wire.h"
#include "hw/net/link_node.h"
#include "hw/net/slcan_node.h"
#include "hw/net/socketcan_node.h"
#include "hw/net/socketcand_node.h"
#include "hw/nodes.h"
#include "hw/player_log.h"
#include "hw/sja1000.h"
#include "hw/virtual_bus.h"

namespace hw {

struct Bench::BusEntry {
    std::string name;
    std::unique_ptr<VirtualBus> bus;
};

// The card's place on the ISA bus. While the card is present its ports and its interrupt
// line reach the controller; without it the ports float (read all ones, writes go
// nowhere) and so does the line, which then reads asserted, as on a bus whose card was
// pulled or lost power. The controller itself stays on its CAN bus, untouched.
class CardSlot final : public cehal::PortDevice {
public:
    CardSlot(Sja1000& chip, unsigned irq, bool present) : chip_(chip), irq_(irq), present_(present) {}

    uint8_t PortRead(uint16_t offset) override { return present_ ? chip_.PortRead(offset) : 0xFF; }
    void PortWrite(uint16_t offset, uint8_t value) override {
        if (present_) chip_.PortWrite(offset, value);
    }

    // The controller's interrupt output (called with the controller's lock held).
    void ChipLine(bool asserted) {
        std::lock_guard lock(mutex_);
        chipLevel_ = asserted;
        if (wired_ && present_) cehal::SetIrqLevel(irq_, asserted);
    }
    void SetPresent(bool present) {
        std::lock_guard lock(mutex_);
        present_ = present;
        if (wired_) cehal::SetIrqLevel(irq_, present ? chipLevel_ : true);
    }
    bool Present() const { return present_; }
    // Plugged into the interrupt controller (between Start and Stop).
    void Wire(bool wired) {
        std::lock_guard lock(mutex_);
        wired_ = wired;
        cehal::SetIrqLevel(irq_, wired && (present_ ? chipLevel_ : true));
    }

private:
    Sja1000& chip_;
    const unsigned irq_;
    std::atomic<bool> present_;
    std::mutex mutex_;  // the line's state below
    bool chipLevel_ = false;
    bool wired_ = false;
};

struct Bench::CardEntry {
    CardInfo info;
    int ioBaseLine = 0;
    std::unique_ptr<Sja1000> chip;
    std::unique_ptr<CardSlot> slot;
    bool attached = false;
};

struct Bench::NodeEntry {
    std::string name;
    VirtualBus* bus = nullptr;
    std::unique_ptr<BusNode> node;
    // Nodes that open sockets do so when the bench starts; a failure names this line.
    std::function<bool(std::string*)> start;
    int startLine = 0;
};

namespace {

// What the nodes of one bench may hold in buffers together, and the largest recorder.
constexpr uint64_t kBenchMemoryBytes = 256ull * 1024 * 1024;
constexpr uint32_t kMaxRecorderCapacity = 4'000'000;

struct BuildError {
    int line;
    std::string problem;
    std::string file = {};  // another file than the bench (a player's log)
};

std::string Narrow(const std::u16string& s) {
    std::string out;
    out.reserve(s.size());
    for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool Same(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = path.find('\\', start);
        parts.push_back(path.substr(start, at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return parts;
}

std::string Hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

// One key of the bench with its values (a key written twice in the file is one key).
struct KeyDef {
    std::string path;  // as written
    std::vector<std::string> parts;
    int line = 0;
    std::vector<const cehal::BenchValue*> values;
};

// Typed access to a key's values, each checked against the names the key may have.
class Values {
public:
    Values(const KeyDef& key, std::initializer_list<const char*> allowed) : key_(key) {
        for (const cehal::BenchValue* v : key.values) {
            const std::string name = Narrow(v->name);
            bool known = false;
            for (const char* a : allowed) known |= Same(name, a);
            if (!known) throw BuildError{v->line, "unknown value \"" + name + "\" in [" + key.path + "]"};
        }
    }

    const cehal::BenchValue* Find(const char* name) const {
        const cehal::BenchValue* found = nullptr;
        for (const cehal::BenchValue* v : key_.values)
            if (Same(Narrow(v->name), name)) found = v;  // the last one written counts
        return found;
    }

    int LineOf(const char* name) const {
        const cehal::BenchValue* v = Find(name);
        return v ? v->line : key_.line;
    }

    std::optional<uint32_t> Dword(const char* name) const {
        const cehal::BenchValue* v = Find(name);
        if (!v) return std::nullopt;
        if (v->type != REG_DWORD || v->data.size() != 4)
            throw BuildError{v->line, "\"" + std::string(name) + "\" must be a dword"};
        uint32_t value;
        std::memcpy(&value, v->data.data(), 4);
        return value;
    }

    uint32_t Dword(const char* name, uint32_t fallback) const { return Dword(name).value_or(fallback); }

    uint32_t RequiredDword(const char* name, const std::string& what) const {
        auto v = Dword(name);
        if (!v) throw BuildError{key_.line, what + " has no \"" + name + "\""};
        return *v;
    }

    bool Flag(const char* name, bool fallback) const {
        auto v = Dword(name);
        if (!v) return fallback;
        if (*v > 1) throw BuildError{LineOf(name), "\"" + std::string(name) + "\" must be 0 or 1"};
        return *v == 1;
    }

    std::optional<std::string> String(const char* name) const {
        const cehal::BenchValue* v = Find(name);
        if (!v) return std::nullopt;
        if (v->type != REG_SZ) throw BuildError{v->line, "\"" + std::string(name) + "\" must be a string"};
        std::u16string text;
        for (size_t i = 0; i + 1 < v->data.size(); i += 2) {
            const char16_t c = static_cast<char16_t>(v->data[i] | v->data[i + 1] << 8);
            if (c == 0) break;
            text.push_back(c);
        }
        return Narrow(text);
    }

    std::string RequiredString(const char* name, const std::string& what) const {
        auto v = String(name);
        if (!v) throw BuildError{key_.line, what + " has no \"" + name + "\""};
        return *v;
    }

    std::optional<std::vector<uint8_t>> Binary(const char* name) const {
        const cehal::BenchValue* v = Find(name);
        if (!v) return std::nullopt;
        if (v->type != REG_BINARY) throw BuildError{v->line, "\"" + std::string(name) + "\" must be hex bytes"};
        return v->data;
    }

private:
    const KeyDef& key_;
};

}  // namespace

// Turns the hardware keys into a Bench; throws BuildError on the first problem.
class BenchBuilder {
public:
    explicit BenchBuilder(const cehal::BenchDocument& doc) : doc_(doc) {}

    std::unique_ptr<Bench> Run() {
        CollectKeys();
        std::unique_ptr<Bench> bench(new Bench());
        bench->file_ = doc_.file;
        bench_ = bench.get();
        for (const KeyDef& key : keys_) Classify(key);
        for (const KeyDef* key : busKeys_) BuildBus(*key);
        for (const KeyDef* key : nodeKeys_) BuildNode(*key);
        for (const KeyDef* key : cardKeys_) BuildCard(*key);
        return bench;
    }

private:
    void CollectKeys() {
        std::map<std::string, size_t> index;
        for (const cehal::BenchKey& k : doc_.keys) {
            const std::string path = Narrow(k.path);
            const std::vector<std::string> parts = SplitPath(path);
            if (!Same(parts[0], Narrow(cehal::kBenchHardwareKey))) continue;
            auto [it, fresh] = index.emplace(Lower(path), keys_.size());
            if (fresh) keys_.push_back(KeyDef{path, parts, k.line, {}});
            for (const cehal::BenchValue& v : k.values) keys_[it->second].values.push_back(&v);
        }
    }

    void Classify(const KeyDef& key) {
        const auto& p = key.parts;
        const bool buses = p.size() >= 2 && Same(p[1], "Buses");
        const bool cards = p.size() >= 2 && Same(p[1], "Cards");
        if (p.size() == 1 || (p.size() == 2 && (buses || cards)) ||
            (p.size() == 4 && buses && Same(p[3], "Nodes"))) {
            Values(key, {});  // containers hold keys, not values
        } else if (p.size() == 3 && buses) {
            busKeys_.push_back(&key);
        } else if (p.size() == 5 && buses && Same(p[3], "Nodes")) {
            nodeKeys_.push_back(&key);
        } else if (p.size() == 3 && cards) {
            cardKeys_.push_back(&key);
        } else {
            throw BuildError{key.line, "unknown bench key [HKEY_LOCAL_MACHINE\\" + key.path + "]"};
        }
    }

    VirtualBus* FindBus(std::string_view name) const {
        for (auto& b : bench_->buses_)
            if (Same(b->name, name)) return b->bus.get();
        return nullptr;
    }

    void BuildBus(const KeyDef& key) {
        const std::string name = key.parts[2];
        const Values values(key, {"Clock", "BitRate"});
        const std::string clock = Lower(values.String("Clock").value_or("realtime"));
        BusClock mode;
        if (clock == "virtual") mode = BusClock::Virtual;
        else if (clock == "realtime") mode = BusClock::RealTime;
        else
            throw BuildError{values.LineOf("Clock"),
                             "unknown clock \"" + clock + "\" (virtual or realtime) for bus \"" + name + "\""};
        const uint32_t rate = values.Dword("BitRate", 0);
        if (rate > 1'000'000)
            throw BuildError{values.LineOf("BitRate"), "bit rate " + std::to_string(rate) + " above 1000000"};
        auto entry = std::make_unique<Bench::BusEntry>();
        entry->name = name;
        entry->bus = std::make_unique<VirtualBus>(mode, rate);
        entry->bus->SetName(name);
        bench_->buses_.push_back(std::move(entry));
    }

    void CheckUniqueNode(const std::string& name, int line) const {
        for (auto& n : bench_->nodes_)
            if (Same(n->name, name)) throw BuildError{line, "node name \"" + name + "\" used twice"};
    }

    void BuildNode(const KeyDef& key) {
        const std::string busName = key.parts[2];
        const std::string name = key.parts[4];
        VirtualBus* bus = FindBus(busName);
        if (!bus) throw BuildError{key.line, "node \"" + name + "\": no bus \"" + busName + "\" in this bench"};
        CheckUniqueNode(name, key.line);
        // The kind decides which other values the key may have.
        const Values probe(key, {"Kind", "Backlog", "Id", "Extended", "Remote", "Dlc", "Data", "PeriodUs",
                                 "StartUs", "Saturate", "Counter", "Capacity", "Acknowledge", "Mode",
                                 "Count", "Mask", "File", "Format", "Interface", "IdMode", "DlcMode",
                                 "DataMode", "Seed", "Speed", "Loop", "IntervalMs", "Output", "Port", "Address",
                                 "Host", "Bus", "Field", "Bit", "Bits", "AtUs"});
        const std::string kind = Lower(probe.RequiredString("Kind", "node \"" + name + "\""));
        std::unique_ptr<BusNode> node;
        std::function<bool(std::string*)> start;
        int startLine = 0;
        if (kind == "echo") {
            const Values v(key, {"Kind", "Backlog"});
            const uint32_t backlog = v.Dword("Backlog", 4096);
            if (backlog == 0 || backlog > 1'000'000)
                throw BuildError{v.LineOf("Backlog"), "\"Backlog\" must be 1 to 1000000"};
            Reserve(uint64_t{backlog} * sizeof(CanFrame), v.LineOf("Backlog"), "echo node \"" + name + "\"");
            node = Allocate<EchoPeer>(v.LineOf("Backlog"), backlog);
        } else if (kind == "generator") {
            node = BuildGenerator(key, name);
        } else if (kind == "recorder") {
            node = BuildRecorder(key, name, bus, busName);
        } else if (kind == "faulty") {
            node = BuildFaulty(key, name, bus);
        } else if (kind == "scripted") {
            const Values v(key, {"Kind", "Acknowledge"});
            node = std::make_unique<ScriptedSender>(bus, v.Flag("Acknowledge", true));
        } else if (kind == "player") {
            node = BuildPlayer(key, name);
        } else if (kind == "monitor") {
            node = BuildMonitor(key, name, bus, busName);
        } else if (kind == "socketcand" || kind == "slcan" || kind == "link" || kind == "socketcan") {
            BuildNetNode(key, kind, name, bus, busName, &node, &start, &startLine);
        } else {
            throw BuildError{probe.LineOf("Kind"), "unknown node kind \"" + kind + "\" for node \"" + name +
                                                       "\" (echo, generator, recorder, faulty, scripted, player, "
                                                       "monitor, socketcand, slcan, link, socketcan)"};
        }
        node->SetName(name);
        auto entry = std::make_unique<Bench::NodeEntry>();
        entry->name = name;
        entry->bus = bus;
        entry->node = std::move(node);
        entry->start = std::move(start);
        entry->startLine = startLine;
        bench_->nodes_.push_back(std::move(entry));
    }

    // Every buffer a node holds is allocated as the node is built, never later on the bus
    // thread, and all of them together stay within what a 32-bit process can spare.
    void Reserve(uint64_t bytes, int line, const std::string& what) {
        reserved_ += bytes;
        if (reserved_ > kBenchMemoryBytes)
            throw BuildError{line, what + " needs " + Mebibytes(bytes) + ", which brings the bench's buffers to " +
                                       Mebibytes(reserved_) + ", above the " + Mebibytes(kBenchMemoryBytes) +
                                       " a bench may use"};
    }

    template <class T, class... Args>
    static std::unique_ptr<T> Allocate(int line, Args&&... args) {
        try {
            return std::make_unique<T>(std::forward<Args>(args)...);
        } catch (const std::bad_alloc&) {
            throw BuildError{line, "not enough memory for the node's buffers"};
        }
    }

    static std::string Mebibytes(uint64_t bytes) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
        return buf;
    }

    std::unique_ptr<BusNode> BuildRecorder(const KeyDef& key, const std::string& name, VirtualBus* bus,
                                           const std::string& busName) {
        const Values v(key, {"Kind", "Capacity", "Acknowledge", "File", "Format", "Interface"});
        const std::string what = "recorder \"" + name + "\"";
        const uint32_t capacity = v.Dword("Capacity", 65536);
        if (capacity == 0 || capacity > kMaxRecorderCapacity)
            throw BuildError{v.LineOf("Capacity"), "\"Capacity\" must be 1 to " + std::to_string(kMaxRecorderCapacity)};
        Reserve(uint64_t{capacity} * sizeof(RecordedFrame), v.LineOf("Capacity"), what);
        auto recorder = Allocate<Recorder>(v.LineOf("Capacity"), capacity, v.Flag("Acknowledge", false));
        const auto file = v.String("File");
        if (!file) {
            if (v.Find("Format") || v.Find("Interface"))
                throw BuildError{v.LineOf(v.Find("Format") ? "Format" : "Interface"), what + " has no \"File\""};
            return recorder;
        }
        if (file->empty()) throw BuildError{v.LineOf("File"), what + ": \"File\" is empty"};
        std::optional<LogFormat> format;
        if (const auto named = v.String("Format")) {
            format = LogFormatNamed(*named);
            if (!format)
                throw BuildError{v.LineOf("Format"), "unknown format \"" + *named + "\" (candump, pcap, asc)"};
        } else {
            format = LogFormatOfPath(*file);
            if (!format)
                throw BuildError{v.LineOf("File"), what + ": no \"Format\" and \"" + *file +
                                                       "\" does not end in .log, .pcap or .asc"};
        }
        LogOutput::Options options;
        options.owner = what;
        Reserve(2 * options.bufferBytes, v.LineOf("File"), what);
        // A real-time bus's time 0 is its start; logs show the system clock's time then.
        uint64_t wallOffsetNs = 0;
        if (bus->Clock() == BusClock::RealTime) {
            const auto wall = std::chrono::system_clock::now().time_since_epoch();
            wallOffsetNs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count()) -
                           bus->NowNs();
        }
        std::string why;
        std::unique_ptr<RecorderFile> out;
        try {
            out = RecorderFile::Open(*file, *format, v.String("Interface").value_or(busName), wallOffsetNs, options, &why);
        } catch (const std::bad_alloc&) {
            throw BuildError{v.LineOf("File"), what + ": not enough memory for the file's buffers"};
        }
        if (!out) throw BuildError{v.LineOf("File"), what + ": " + why};
        recorder->SetFile(std::move(out));
        return recorder;
    }

    // Network nodes open their sockets when the bench starts (Bench::Start), so that a
    // bench can be built and looked at without taking ports; a port in use then fails
    // the boot at the node's line.
    template <class Node>
    static void Starting(std::unique_ptr<Node> built, const std::string& what, int line,
                         std::unique_ptr<BusNode>* node, std::function<bool(std::string*)>* start, int* startLine) {
        Node* raw = built.get();
        *node = std::move(built);
        *start = [raw, what](std::string* why) {
            if (raw->Start(why)) return true;
            *why = what + ": " + *why;
            return false;
        };
        *startLine = line;
    }

    void BuildNetNode(const KeyDef& key, const std::string& kind, const std::string& name, VirtualBus* bus,
                      const std::string& busName, std::unique_ptr<BusNode>* node,
                      std::function<bool(std::string*)>* start, int* startLine) {
        const std::string what = kind + " node \"" + name + "\"";
        Reserve(net::BusPort::kBufferBytes, key.line, what);
        if (kind == "socketcan") {
            const Values v(key, {"Kind", "Interface", "Acknowledge"});
            Starting(std::make_unique<net::SocketCanNode>(bus, name, v.RequiredString("Interface", what),
                                                          v.Flag("Acknowledge", true)),
                     what, v.LineOf("Interface"), node, start, startLine);
            return;
        }
        const bool link = kind == "link";
        const Values v(key, link ? std::initializer_list<const char*>{"Kind", "Host", "Port", "Bus", "Backlog", "Acknowledge"}
                                 : std::initializer_list<const char*>{"Kind", "Address", "Port", "Backlog", "Acknowledge"});
        const uint32_t port = v.RequiredDword("Port", what);
        if (port > 65535 || (link && port == 0))
            throw BuildError{v.LineOf("Port"), what + ": port " + std::to_string(port) + " is not 1 to 65535" +
                                                   (link ? "" : " (or 0 for any free port)")};
        const uint32_t backlog = v.Dword("Backlog", 8192);
        if (backlog == 0 || backlog > 1'000'000)
            throw BuildError{v.LineOf("Backlog"), "\"Backlog\" must be 1 to 1000000"};
        const bool ack = v.Flag("Acknowledge", true);
        if (link) {
            const std::string host = v.String("Host").value_or("127.0.0.1");
            if (!net::IsIPv4(host)) throw BuildError{v.LineOf("Host"), what + ": \"" + host + "\" is not an IPv4 address"};
            net::LinkConfig c{name, host, static_cast<uint16_t>(port), v.String("Bus").value_or(busName), backlog, ack};
            Starting(std::make_unique<net::LinkNode>(bus, std::move(c)), what, v.LineOf("Host"), node, start, startLine);
            return;
        }
        const std::string address = v.String("Address").value_or("127.0.0.1");
        if (!net::IsIPv4(address))
            throw BuildError{v.LineOf("Address"), what + ": \"" + address + "\" is not an IPv4 address"};
        net::ServerConfig c{name, busName, address, static_cast<uint16_t>(port), backlog, ack};
        const int line = v.Find("Address") ? v.LineOf("Address") : v.LineOf("Port");
        if (kind == "slcan") Starting(std::make_unique<net::SlcanNode>(bus, std::move(c)), what, line, node, start, startLine);
        else Starting(std::make_unique<net::SocketcandNode>(bus, std::move(c)), what, line, node, start, startLine);
    }

    // A dword, or a decimal number written as a string ("0.5").
    static std::optional<double> Number(const Values& v, const char* name) {
        const cehal::BenchValue* value = v.Find(name);
        if (!value) return std::nullopt;
        if (value->type == REG_DWORD) return static_cast<double>(*v.Dword(name));
        const std::string text = v.String(name).value_or("");
        char* end = nullptr;
        const double number = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !std::isfinite(number))
            throw BuildError{value->line, "\"" + std::string(name) + "\" must be a number, not \"" + text + "\""};
        return number;
    }

    std::unique_ptr<BusNode> BuildPlayer(const KeyDef& key, const std::string& name) {
        const Values v(key, {"Kind", "File", "Format", "Interface", "Speed", "Loop", "StartUs", "Acknowledge"});
        const std::string what = "player \"" + name + "\"";
        const std::string file = v.RequiredString("File", what);
        if (file.empty()) throw BuildError{v.LineOf("File"), what + ": \"File\" is empty"};
        std::optional<LogFormat> format;
        if (const auto named = v.String("Format")) {
            format = LogFormatNamed(*named);
            if (!format || *format == LogFormat::Pcap)
                throw BuildError{v.LineOf("Format"), "unknown format \"" + *named + "\" for a player (candump, asc)"};
        } else {
            format = LogFormatOfPath(file);
            if (!format || *format == LogFormat::Pcap)
                throw BuildError{v.LineOf("File"),
                                 what + ": no \"Format\" and \"" + file + "\" does not end in .log or .asc"};
        }
        PlayerConfig c;
        c.speed = Number(v, "Speed").value_or(1.0);
        if (!(c.speed >= 0.001 && c.speed <= 1000.0))
            throw BuildError{v.LineOf("Speed"), what + ": \"Speed\" must be 0.001 to 1000"};
        c.loop = v.Flag("Loop", false);
        c.startNs = uint64_t{v.Dword("StartUs", 0)} * 1000;
        c.acknowledges = v.Flag("Acknowledge", true);
        PlayerLog log;
        PlayerLogProblem problem;
        const size_t room = static_cast<size_t>(
            std::min<uint64_t>((kBenchMemoryBytes - reserved_) / sizeof(PlayedFrame), SIZE_MAX / sizeof(PlayedFrame)));
        try {
            if (!ReadPlayerLog(file, *format, v.String("Interface").value_or(""), room, &log, &problem)) {
                if (problem.line == 0) throw BuildError{v.LineOf("File"), what + ": " + problem.problem};
                throw BuildError{problem.line, what + ": " + problem.problem, file};
            }
        } catch (const std::bad_alloc&) {
            throw BuildError{v.LineOf("File"), what + ": not enough memory for the log"};
        }
        Reserve(log.frames.size() * sizeof(PlayedFrame), v.LineOf("File"), what);
        c.frames = std::move(log.frames);
        return std::make_unique<LogPlayer>(std::move(c));
    }

    std::unique_ptr<BusNode> BuildMonitor(const KeyDef& key, const std::string& name, VirtualBus* bus,
                                          const std::string& busName) {
        const Values v(key, {"Kind", "IntervalMs", "Output"});
        const std::string what = "monitor \"" + name + "\"";
        const uint32_t intervalMs = v.Dword("IntervalMs", 1000);
        if (intervalMs == 0 || intervalMs > 3'600'000)
            throw BuildError{v.LineOf("IntervalMs"), what + ": \"IntervalMs\" must be 1 to 3600000"};
        const std::string output = Lower(v.String("Output").value_or("console"));
        LogOutput::Target target;
        if (output == "console") target = LogOutput::Target::Console;
        else if (output == "stderr") target = LogOutput::Target::Stderr;
        else throw BuildError{v.LineOf("Output"), what + ": unknown output \"" + output + "\" (console, stderr)"};
        LogOutput::Options options;
        options.owner = what;
        options.bufferBytes = 64 * 1024;
        Reserve(2 * options.bufferBytes, v.LineOf("Output"), what);
        std::string why;
        std::unique_ptr<LogOutput> out;
        try {
            out = LogOutput::Open(target, "", options, &why);
        } catch (const std::bad_alloc&) {
            throw BuildError{v.LineOf("Output"), what + ": not enough memory for the output's buffers"};
        }
        if (!out) throw BuildError{v.LineOf("Output"), what + ": " + why};
        return std::make_unique<BusMonitor>(busName, uint64_t{intervalMs} * 1'000'000, std::move(out),
                                            bus->Clock() == BusClock::RealTime);
    }

    static void CheckId(const Values& v, uint32_t id, bool extended) {
        if (id > (extended ? 0x1FFFFFFFu : 0x7FFu))
            throw BuildError{v.LineOf("Id"), "identifier " + Hex(id) + " does not fit a " +
                                                 (extended ? "29" : "11") + "-bit identifier"};
    }

    static FieldMode Mode(const Values& v, const char* name) {
        const std::string mode = Lower(v.String(name).value_or("fixed"));
        if (mode == "fixed") return FieldMode::Fixed;
        if (mode == "increment") return FieldMode::Increment;
        if (mode == "random") return FieldMode::Random;
        throw BuildError{v.LineOf(name), "unknown " + std::string(name) + " \"" + mode + "\" (fixed, increment, random)"};
    }

    std::unique_ptr<BusNode> BuildGenerator(const KeyDef& key, const std::string& name) {
        const Values v(key, {"Kind", "Id", "Extended", "Remote", "Dlc", "Data", "PeriodUs", "StartUs",
                             "Saturate", "Counter", "IdMode", "DlcMode", "DataMode", "Seed", "Count"});
        const std::string what = "generator \"" + name + "\"";
        GeneratorConfig c;
        c.idMode = Mode(v, "IdMode");
        c.dlcMode = Mode(v, "DlcMode");
        c.dataMode = Mode(v, "DataMode");
        c.frame.extended = v.Flag("Extended", false);
        c.frame.remote = v.Flag("Remote", false);
        c.frame.id = c.idMode == FieldMode::Fixed ? v.RequiredDword("Id", what) : v.Dword("Id", 0);
        CheckId(v, c.frame.id, c.frame.extended);
        if (c.idMode == FieldMode::Random && v.Find("Id"))
            throw BuildError{v.LineOf("Id"), what + ": \"Id\" has no use with \"IdMode\"=\"random\""};
        if (c.dataMode == FieldMode::Random && v.Find("Data"))
            throw BuildError{v.LineOf("Data"), what + ": \"Data\" has no use with \"DataMode\"=\"random\""};
        if (c.dlcMode == FieldMode::Random && v.Find("Dlc"))
            throw BuildError{v.LineOf("Dlc"), what + ": \"Dlc\" has no use with \"DlcMode\"=\"random\""};
        c.seed = v.Dword("Seed", 1);
        c.count = v.Dword("Count", 0);
        const std::vector<uint8_t> data = v.Binary("Data").value_or(std::vector<uint8_t>{});
        if (data.size() > 8) throw BuildError{v.LineOf("Data"), "\"Data\" holds more than 8 bytes"};
        std::copy(data.begin(), data.end(), c.frame.data);
        const uint32_t dlc = v.Dword("Dlc", static_cast<uint32_t>(data.size()));
        if (dlc > 15) throw BuildError{v.LineOf("Dlc"), "\"Dlc\" must be 0 to 15"};
        c.frame.dlc = static_cast<uint8_t>(dlc);
        if (c.dlcMode == FieldMode::Increment && dlc > 8)
            throw BuildError{v.LineOf("Dlc"), what + ": an incrementing length starts at 0 to 8"};
        c.saturate = v.Flag("Saturate", false);
        c.counter = v.Flag("Counter", false);
        if (c.counter && c.dataMode != FieldMode::Fixed)
            throw BuildError{v.LineOf("Counter"), what + ": \"Counter\" writes the data, so \"DataMode\" must be fixed"};
        const auto period = v.Dword("PeriodUs");
        if (!c.saturate && (!period || *period == 0))
            throw BuildError{v.LineOf("PeriodUs"), "generator \"" + name + "\" needs \"PeriodUs\" above 0"};
        c.periodNs = uint64_t{period.value_or(0)} * 1000;
        c.startNs = uint64_t{v.Dword("StartUs", 0)} * 1000;
        return std::make_unique<PeriodicGenerator>(c);
    }

    std::unique_ptr<BusNode> BuildFaulty(const KeyDef& key, const std::string& name, VirtualBus* bus) {
        const Values v(key, {"Kind", "Mode", "Count", "Id", "Mask", "Extended", "Acknowledge", "Field", "Bit",
                             "Bits", "AtUs"});
        auto node = std::make_unique<FaultyNode>(v.Flag("Acknowledge", true), bus);
        const std::string what = "faulty node \"" + name + "\"";
        const std::string mode = Lower(v.String("Mode").value_or("off"));
        if (mode == "off") {
        } else if (mode == "always") {
            node->DestroyAlways();
        } else if (mode == "count") {
            node->DestroyNext(v.RequiredDword("Count", what));
        } else if (mode == "matching") {
            const bool extended = v.Flag("Extended", false);
            const uint32_t id = v.RequiredDword("Id", what);
            CheckId(v, id, extended);
            node->DestroyMatching(id, v.Dword("Mask", 0xFFFFFFFFu), extended);
        } else if (mode == "corrupt") {
            const std::string field = Lower(v.RequiredString("Field", what));
            static const std::pair<const char*, uint8_t> kFields[] = {
                {"identifier", kSegId28_21}, {"control", kSegDlc},           {"data", kSegData},
                {"crc", kSegCrc},            {"crc-delimiter", kSegCrcDelimiter}, {"ack-slot", kSegAckSlot},
                {"ack-delimiter", kSegAckDelimiter}, {"eof", kSegEof}};
            const uint8_t* segment = nullptr;
            for (const auto& [n, seg] : kFields)
                if (field == n) segment = &seg;
            if (!segment)
                throw BuildError{v.LineOf("Field"), "unknown field \"" + field +
                                                        "\" (identifier, control, data, crc, crc-delimiter, "
                                                        "ack-slot, ack-delimiter, eof)"};
            const auto bit = v.Dword("Bit");
            if (bit && *bit > 63) throw BuildError{v.LineOf("Bit"), "\"Bit\" must be 0 to 63"};
            node->CorruptNext(*segment, v.RequiredDword("Count", what), bit ? static_cast<int>(*bit) : -1);
        } else if (mode == "dominant") {
            const uint32_t bits = v.RequiredDword("Bits", what);
            if (bits == 0 || bits > 10'000'000)
                throw BuildError{v.LineOf("Bits"), "\"Bits\" must be 1 to 10000000"};
            node->HoldDominant(bits, uint64_t{v.Dword("AtUs", 0)} * 1000);
        } else if (mode == "overload") {
            node->OverloadAfter(v.RequiredDword("Count", what));
        } else {
            throw BuildError{v.LineOf("Mode"), "unknown mode \"" + mode +
                                                   "\" for faulty node (off, always, count, matching, corrupt, "
                                                   "dominant, overload)"};
        }
        return node;
    }

    void BuildCard(const KeyDef& key) {
        const std::string name = key.parts[2];
        const std::string what = "card \"" + name + "\"";
        const Values v(key, {"Type", "IoBase", "Irq", "Crystal", "Bus", "Present"});
        const std::string type = v.RequiredString("Type", what);
        if (!Same(type, "sja1000"))
            throw BuildError{v.LineOf("Type"), "unknown card type \"" + type + "\" (sja1000)"};
        auto entry = std::make_unique<Bench::CardEntry>();
        CardInfo& info = entry->info;
        info.name = name;
        const uint32_t ioBase = v.RequiredDword("IoBase", what);
        if (ioBase > 0x10000 - 32)
            throw BuildError{v.LineOf("IoBase"), "I/O base " + Hex(ioBase) + " leaves no room for 32 ports"};
        info.ioBase = static_cast<uint16_t>(ioBase);
        entry->ioBaseLine = v.LineOf("IoBase");
        info.irq = v.RequiredDword("Irq", what);
        if (info.irq > 15) throw BuildError{v.LineOf("Irq"), "IRQ " + std::to_string(info.irq) + " is not an ISA line (0 to 15)"};
        info.crystalHz = v.Dword("Crystal", 16'000'000);
        if (info.crystalHz < 1'000'000 || info.crystalHz > 40'000'000)
            throw BuildError{v.LineOf("Crystal"), "crystal " + std::to_string(info.crystalHz) + " Hz outside 1 to 40 MHz"};
        info.bus = v.RequiredString("Bus", what);
        VirtualBus* bus = FindBus(info.bus);
        if (!bus) throw BuildError{v.LineOf("Bus"), what + ": no bus \"" + info.bus + "\" in this bench"};
        for (auto& other : bench_->cards_) {
            const CardInfo& o = other->info;
            if (Same(o.name, name)) throw BuildError{key.line, "card name \"" + name + "\" used twice"};
            if (info.ioBase < o.ioBase + 32 && o.ioBase < info.ioBase + 32)
                throw BuildError{v.LineOf("IoBase"), "I/O ports " + Hex(info.ioBase) + "-" + Hex(info.ioBase + 31u) +
                                                         " of " + what + " overlap card \"" + o.name + "\" at " +
                                                         Hex(o.ioBase)};
            if (info.irq == o.irq)
                throw BuildError{v.LineOf("Irq"), "IRQ " + std::to_string(info.irq) + " of " + what +
                                                      " is already used by card \"" + o.name + "\""};
        }
        entry->chip = std::make_unique<Sja1000>(info.crystalHz);
        entry->chip->SetName(name);
        entry->chip->ConnectBus(bus);
        entry->slot = std::make_unique<CardSlot>(*entry->chip, info.irq, v.Flag("Present", true));
        bench_->cards_.push_back(std::move(entry));
    }

    const cehal::BenchDocument& doc_;
    Bench* bench_ = nullptr;
    std::vector<KeyDef> keys_;
    std::vector<const KeyDef*> busKeys_, nodeKeys_, cardKeys_;
    uint64_t reserved_ = 0;  // bytes of node buffers so far
};

Bench::Bench() = default;

Bench::~Bench() {
    Stop();
    cards_.clear();  // each controller leaves its bus
    for (auto& n : nodes_) n->bus->Detach(n->node.get());
    nodes_.clear();
    buses_.clear();
}

std::unique_ptr<Bench> Bench::Build(const cehal::BenchDocument& doc, std::string* error) {
    try {
        auto bench = BenchBuilder(doc).Run();
        for (auto& n : bench->nodes_) n->bus->Attach(n->node.get());
        return bench;
    } catch (const BuildError& e) {
        if (error) *error = cehal::BenchMessage(e.file.empty() ? doc.file : e.file, e.line, e.problem);
        return nullptr;
    }
}

bool Bench::Start(std::string* error) {
    if (started_) return true;
    for (auto& c : cards_) {
        std::string why;
        if (!cehal::AttachPorts(c->info.ioBase, 32, c->slot.get(), &why)) {
            if (error) *error = cehal::BenchMessage(file_, c->ioBaseLine, why);
            started_ = true;  // so that Stop undoes the partial start
            Stop();
            return false;
        }
        c->attached = true;
        c->slot->Wire(true);
        CardSlot* slot = c->slot.get();
        c->chip->SetIrqSink([slot](bool asserted) { slot->ChipLine(asserted); });
    }
    for (auto& n : nodes_) {
        std::string why;
        if (n->start && !n->start(&why)) {
            if (error) *error = file_ + ":" + std::to_string(n->startLine) + ": " + why;
            started_ = true;
            Stop();
            return false;
        }
    }
    for (auto& b : buses_) b->bus->Start();
    started_ = true;
    return true;
}

void Bench::Stop() {
    if (!started_) return;
    for (auto& b : buses_) b->bus->Stop();
    for (auto& c : cards_) {
        if (!c->attached) continue;
        c->chip->SetIrqSink(nullptr);
        c->slot->Wire(false);
        cehal::DetachPorts(c->info.ioBase);
        c->attached = false;
    }
    started_ = false;
}

size_t Bench::BusCount() const { return buses_.size(); }

VirtualBus* Bench::Bus(std::string_view name) const {
    for (auto& b : buses_)
        if (Same(b->name, name)) return b->bus.get();
    return nullptr;
}

VirtualBus* Bench::Bus(size_t index) const { return index < buses_.size() ? buses_[index]->bus.get() : nullptr; }

std::string Bench::BusName(size_t index) const { return index < buses_.size() ? buses_[index]->name : std::string(); }

size_t Bench::CardCount() const { return cards_.size(); }

Sja1000* Bench::Card(std::string_view name) const {
    for (auto& c : cards_)
        if (Same(c->info.name, name)) return c->chip.get();
    return nullptr;
}

Sja1000* Bench::Card(size_t index) const { return index < cards_.size() ? cards_[index]->chip.get() : nullptr; }

const CardInfo& Bench::Info(size_t index) const { return cards_.at(index)->info; }

bool Bench::SetCardPresent(size_t index, bool present) {
    if (index >= cards_.size()) return false;
    cards_[index]->slot->SetPresent(present);
    return true;
}

bool Bench::CardPresent(size_t index) const {
    return index < cards_.size() && cards_[index]->slot->Present();
}

BusNode* Bench::Node(std::string_view name) const {
    for (auto& n : nodes_)
        if (Same(n->name, name)) return n->node.get();
    return nullptr;
}

bool Bench::RunUntilIdle(uint64_t maxNs) {
    bool idle = true;
    for (auto& b : buses_)
        if (b->bus->Clock() == BusClock::Virtual) idle &= b->bus->RunUntilIdle(maxNs);
    return idle;
}

// ---------------------------------------------------------------------------------
// The booted bench

namespace {
std::mutex g_benchMutex;
std::unique_ptr<Bench> g_bench;  // guarded by g_benchMutex
std::atomic<bool> g_programStepsClocks{false};

// A virtual clock moves only when the program steps it: in a program that cannot, the
// bus never carries a frame, and nothing else would tell the user why.
void NoteUnsteppedClocks(const Bench& bench) {
    if (g_programStepsClocks.load()) return;
    for (size_t i = 0; i < bench.BusCount(); ++i) {
        if (bench.Bus(i)->Clock() != BusClock::Virtual) continue;
        CePrintf("%s: bus \"%s\" runs on a virtual clock and nothing in this program steps it: "
                 "no frame will move on it (programs need a bench whose buses have \"Clock\"=\"realtime\")\n",
                 bench.File().c_str(), bench.BusName(i).c_str());
    }
}
}  // namespace

Bench* CurrentBench() {
    std::lock_guard lock(g_benchMutex);
    return g_bench.get();
}

bool DeclareClockStepper() {
    g_programStepsClocks.store(true);
    return true;
}

}  // namespace hw

namespace cehal {

bool StartHardware(const BenchDocument& bench, std::string* error) {
    StopHardware();
    std::unique_ptr<hw::Bench> built = hw::Bench::Build(bench, error);
    if (!built || !built->Start(error)) return false;
    hw::NoteUnsteppedClocks(*built);
    std::lock_guard lock(hw::g_benchMutex);
    hw::g_bench = std::move(built);
    return true;
}

void StopHardware() {
    std::unique_ptr<hw::Bench> bench;
    {
        std::lock_guard lock(hw::g_benchMutex);
        bench = std::move(hw::g_bench);
    }
    bench.reset();
}

}  // namespace cehal
