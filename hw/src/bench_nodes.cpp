// The node factory: a node of a bus from its key, one builder per kind. A new kind adds
// its builder here and its name to the list in BuildNodeOfKind.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "bench_builder.h"
#include "hw/frame_wire.h"
#include "hw/net/link_node.h"
#include "hw/net/slcan_node.h"
#include "hw/net/socketcan_node.h"
#include "hw/net/socketcand_node.h"
#include "hw/nodes.h"
#include "hw/player_log.h"

namespace hw {

using keys::BuildError;
using keys::Hex;
using keys::Lower;
using keys::Same;
using keys::Values;

namespace {

// The largest recorder.
constexpr uint32_t kMaxRecorderCapacity = 4'000'000;
// The most clients a server may be given: beyond, the process's descriptors decide.
constexpr uint32_t kMaxServerClients = 65536;

// A dword, or a decimal number written as a string ("0.5").
std::optional<double> Number(const Values& v, const char* name) {
    // A missing value gives nullopt, and a dword converts exactly. Any other type goes through
    // String, which throws unless it is REG_SZ.
    const cehal::BenchValue* value = v.Find(name);
    if (!value) return std::nullopt;
    if (value->type == REG_DWORD) return static_cast<double>(*v.Dword(name));
    const std::string text = v.String(name).value_or("");
    char* end = nullptr;
    // The whole text must parse. For example, "0.5" gives 0.5, while "0.5x" leaves end at 'x' and
    // fails. "" fails the empty check, and "inf" or "nan" parse but fail isfinite.
    const double number = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(number))
        throw BuildError{value->line, "\"" + std::string(name) + "\" must be a number, not \"" + text + "\""};
    return number;
}

void CheckId(const Values& v, uint32_t id, bool extended) {
    // A standard identifier allows at most 0x7FF, an extended one at most 0x1FFFFFFF. For example,
    // 0x800 fails without Extended and passes with it.
    if (id > (extended ? 0x1FFFFFFFu : 0x7FFu))
        throw BuildError{v.LineOf("Id"), "identifier " + Hex(id) + " does not fit a " + (extended ? "29" : "11") +
                                             "-bit identifier"};
}

FieldMode Mode(const Values& v, const char* name) {
    // A missing mode is fixed, and the value is compared after lowering.
    const std::string mode = Lower(v.String(name).value_or("fixed"));
    if (mode == "fixed") return FieldMode::Fixed;
    if (mode == "increment") return FieldMode::Increment;
    if (mode == "random") return FieldMode::Random;
    throw BuildError{v.LineOf(name), "unknown " + std::string(name) + " \"" + mode + "\" (fixed, increment, random)"};
}

// A log's format, named by "Format" or else by the file's extension. A player reads
// candump and ASC logs; a recorder writes pcap as well.
LogFormat LogFormatOf(const Values& v, const std::string& file, const std::string& what, bool player) {
    // A written Format wins over the extension. Pcap is a known name but is refused for a player,
    // which only reads logs.
    if (const auto named = v.String("Format")) {
        const auto format = LogFormatNamed(*named);
        if (!format || (player && *format == LogFormat::Pcap))
            throw BuildError{v.LineOf("Format"), "unknown format \"" + *named + "\"" +
                                                     (player ? " for a player (candump, asc)" : " (candump, pcap, asc)")};
        return *format;
    }
    // Without Format the path's extension decides, and the error points at File's line.
    const auto format = LogFormatOfPath(file);
    if (!format || (player && *format == LogFormat::Pcap))
        throw BuildError{v.LineOf("File"), what + ": no \"Format\" and \"" + file + "\" does not end in " +
                                               (player ? ".log or .asc" : ".log, .pcap or .asc")};
    return *format;
}

// The field a corrupting faulty node flips a bit of.
uint8_t CorruptedField(const Values& v, const std::string& what) {
    const std::string field = Lower(v.RequiredString("Field", what));
    static const std::pair<const char*, uint8_t> kFields[] = {
        {"identifier", kSegId28_21}, {"control", kSegDlc},           {"data", kSegData},
        {"crc", kSegCrc},            {"crc-delimiter", kSegCrcDelimiter}, {"ack-slot", kSegAckSlot},
        {"ack-delimiter", kSegAckDelimiter}, {"eof", kSegEof}};
    // The field name was lowered, so "CRC" matches "crc". Any name outside the table is refused.
    for (const auto& [n, seg] : kFields)
        if (field == n) return seg;
    throw BuildError{v.LineOf("Field"), "unknown field \"" + field +
                                            "\" (identifier, control, data, crc, crc-delimiter, "
                                            "ack-slot, ack-delimiter, eof)"};
}

}  // namespace

void BenchBuilder::CheckUniqueNode(const std::string& name, int line) const {
    // Node names must be unique across the whole bench, not just per bus, compared ignoring case.
    // The check covers only nodes already pushed into nodes_.
    for (auto& n : bench_->nodes_)
        if (Same(n->name, name)) throw BuildError{line, "node name \"" + name + "\" used twice"};
}

void BenchBuilder::BuildNode(const KeyDef& key) {
    const std::string busName = key.parts[2];
    const std::string name = key.parts[4];
    VirtualBus* bus = FindBus(busName);
    // Every bus has been built by now, so a missing bus really is absent from the bench.
    if (!bus) throw BuildError{key.line, "node \"" + name + "\": no bus \"" + busName + "\" in this bench"};
    CheckUniqueNode(name, key.line);
    // The kind decides which other values the key may have.
    const Values probe(key, {"Kind", "Backlog", "Id", "Extended", "Remote", "Dlc", "Data", "PeriodUs",
                             "StartUs", "Saturate", "Counter", "Capacity", "Acknowledge", "Mode",
                             "Count", "Mask", "File", "Format", "Interface", "IdMode", "DlcMode",
                             "DataMode", "Seed", "Speed", "Loop", "IntervalMs", "Output", "Port", "Address",
                             "Host", "Bus", "Field", "Bit", "Bits", "AtUs", "MaxClients", "Verbose"});
    // The probe allows every value any kind may use, so here only a name unknown to all kinds
    // fails, along with a missing Kind. Each kind's builder then applies its own narrower list.
    // Kind is lowered, so kinds match case-insensitively.
    const NodeKey node{key, name, Lower(probe.RequiredString("Kind", "node \"" + name + "\"")), probe.LineOf("Kind"),
                       bus, busName};
    auto entry = std::make_unique<Bench::NodeEntry>();
    // Fills entry->node and, for network kinds, also the start hook and its line. Every branch
    // that returns has set node, so the SetName call below is reached only with a node.
    BuildNodeOfKind(node, entry.get());
    entry->node->SetName(name);
    entry->name = name;
    entry->bus = bus;
    // Pushed last, so a node whose build throws never appears in nodes_.
    bench_->nodes_.push_back(std::move(entry));
}

void BenchBuilder::BuildNodeOfKind(const NodeKey& n, Bench::NodeEntry* entry) {
    const std::string& kind = n.kind;
    std::unique_ptr<BusNode>& node = entry->node;
    if (kind == "echo") {
        node = BuildEcho(n.key, n.name);
    } else if (kind == "generator") {
        node = BuildGenerator(n.key, n.name);
    } else if (kind == "recorder") {
        node = BuildRecorder(n.key, n.name, n.bus, n.busName);
    } else if (kind == "faulty") {
        node = BuildFaulty(n.key, n.name, n.bus);
    } else if (kind == "scripted") {
        // A scripted node takes only Acknowledge, which is on unless written as 0.
        const Values v(n.key, {"Kind", "Acknowledge"});
        node = std::make_unique<ScriptedSender>(n.bus, v.Flag("Acknowledge", true));
    } else if (kind == "player") {
        node = BuildPlayer(n.key, n.name);
    } else if (kind == "monitor") {
        node = BuildMonitor(n.key, n.name, n.bus, n.busName);
    } else if (kind == "socketcand" || kind == "slcan" || kind == "link" || kind == "socketcan") {
        BuildNetNode(n.key, kind, n.name, n.bus, n.busName, &node, &entry->start, &entry->startLine);
    } else {
        throw BuildError{n.kindLine, "unknown node kind \"" + kind + "\" for node \"" + n.name +
                                         "\" (echo, generator, recorder, faulty, scripted, player, "
                                         "monitor, socketcand, slcan, link, socketcan)"};
    }
}

std::unique_ptr<BusNode> BenchBuilder::BuildEcho(const KeyDef& key, const std::string& name) {
    const Values v(key, {"Kind", "Backlog"});
    // The default is 4096 frames, with 1 to 1000000 allowed. Reserve runs before Allocate, so the
    // bench limit is checked before memory is taken. Allocate turns bad_alloc into a BuildError at
    // Backlog's line.
    const uint32_t backlog = v.Dword("Backlog", 4096);
    if (backlog == 0 || backlog > 1'000'000) throw BuildError{v.LineOf("Backlog"), "\"Backlog\" must be 1 to 1000000"};
    Reserve(uint64_t{backlog} * sizeof(CanFrame), v.LineOf("Backlog"), "echo node \"" + name + "\"");
    return Allocate<EchoPeer>(v.LineOf("Backlog"), backlog);
}

std::unique_ptr<BusNode> BenchBuilder::BuildGenerator(const KeyDef& key, const std::string& name) {
    const Values v(key, {"Kind", "Id", "Extended", "Remote", "Dlc", "Data", "PeriodUs", "StartUs",
                         "Saturate", "Counter", "IdMode", "DlcMode", "DataMode", "Seed", "Count"});
    const std::string what = "generator \"" + name + "\"";
    GeneratorConfig c;
    // The modes are read first because they decide whether Id, Data and Dlc are required, optional
    // or forbidden.
    c.idMode = Mode(v, "IdMode");
    c.dlcMode = Mode(v, "DlcMode");
    c.dataMode = Mode(v, "DataMode");
    c.frame.extended = v.Flag("Extended", false);
    c.frame.remote = v.Flag("Remote", false);
    // A fixed Id is required. Otherwise Id is optional and defaults to 0. CheckId runs in every
    // mode.
    c.frame.id = c.idMode == FieldMode::Fixed ? v.RequiredDword("Id", what) : v.Dword("Id", 0);
    CheckId(v, c.frame.id, c.frame.extended);
    // Under random, a written Id is refused even though it has already passed CheckId.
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
    // Data shorter than 8 bytes fills only the first bytes of frame.data, and the rest keep the
    // values GeneratorConfig gave them.
    std::copy(data.begin(), data.end(), c.frame.data);
    // Dlc defaults to the data length, so 3 data bytes give Dlc 3. Codes up to 15 are accepted,
    // independent of how many data bytes were given.
    const uint32_t dlc = v.Dword("Dlc", static_cast<uint32_t>(data.size()));
    if (dlc > 15) throw BuildError{v.LineOf("Dlc"), "\"Dlc\" must be 0 to 15"};
    c.frame.dlc = static_cast<uint8_t>(dlc);
    // An incrementing length must start within 0 to 8, so Dlc 9 with DlcMode increment fails.
    if (c.dlcMode == FieldMode::Increment && dlc > 8)
        throw BuildError{v.LineOf("Dlc"), what + ": an incrementing length starts at 0 to 8"};
    c.saturate = v.Flag("Saturate", false);
    c.counter = v.Flag("Counter", false);
    if (c.counter && c.dataMode != FieldMode::Fixed)
        throw BuildError{v.LineOf("Counter"), what + ": \"Counter\" writes the data, so \"DataMode\" must be fixed"};
    const auto period = v.Dword("PeriodUs");
    // PeriodUs may be missing or 0 only when Saturate is on. For example, Saturate=0 with
    // PeriodUs=0 fails, while Saturate=1 without PeriodUs gives periodNs 0.
    if (!c.saturate && (!period || *period == 0))
        throw BuildError{v.LineOf("PeriodUs"), "generator \"" + name + "\" needs \"PeriodUs\" above 0"};
    // Microseconds become nanoseconds in 64 bits, so the largest dword, 4294967295 µs, becomes
    // about 4.29e12 ns without overflow.
    c.periodNs = uint64_t{period.value_or(0)} * 1000;
    c.startNs = uint64_t{v.Dword("StartUs", 0)} * 1000;
    return std::make_unique<PeriodicGenerator>(c);
}

std::unique_ptr<BusNode> BenchBuilder::BuildRecorder(const KeyDef& key, const std::string& name, VirtualBus* bus,
                                                     const std::string& busName) {
    const Values v(key, {"Kind", "Capacity", "Acknowledge", "File", "Format", "Interface"});
    const std::string what = "recorder \"" + name + "\"";
    // The default is 65536 frames, up to kMaxRecorderCapacity. Capacity × sizeof(RecordedFrame) is
    // reserved before the recorder is allocated.
    const uint32_t capacity = v.Dword("Capacity", 65536);
    if (capacity == 0 || capacity > kMaxRecorderCapacity)
        throw BuildError{v.LineOf("Capacity"), "\"Capacity\" must be 1 to " + std::to_string(kMaxRecorderCapacity)};
    Reserve(uint64_t{capacity} * sizeof(RecordedFrame), v.LineOf("Capacity"), what);
    auto recorder = Allocate<Recorder>(v.LineOf("Capacity"), capacity, v.Flag("Acknowledge", false));
    // Without File there is nowhere for Format or Interface to apply, so either one is refused at
    // its own line.
    if (!v.Find("File")) {
        if (v.Find("Format") || v.Find("Interface"))
            throw BuildError{v.LineOf(v.Find("Format") ? "Format" : "Interface"), what + " has no \"File\""};
        return recorder;
    }
    recorder->SetFile(OpenRecorderFile(v, what, bus, busName));
    return recorder;
}

std::unique_ptr<RecorderFile> BenchBuilder::OpenRecorderFile(const Values& v, const std::string& what,
                                                             VirtualBus* bus, const std::string& busName) {
    const std::string file = v.String("File").value_or("");
    // A File written as an empty string is refused. value_or covers only the absent case, which
    // the caller has already excluded.
    if (file.empty()) throw BuildError{v.LineOf("File"), what + ": \"File\" is empty"};
    const LogFormat format = LogFormatOf(v, file, what, false);
    LogOutput::Options options;
    options.owner = what;
    // Twice the LogOutput buffer is reserved, at whatever bufferBytes the default Options carries.
    Reserve(2 * options.bufferBytes, v.LineOf("File"), what);
    // A real-time bus's time 0 is its start; logs show the system clock's time then.
    uint64_t wallOffsetNs = 0;
    // Virtual buses keep offset 0, so their logs count from bus time 0. For a real-time bus the
    // offset is wall time minus bus time. For example, wall 1000000 ns at bus time 200 gives
    // offset 999800, so a frame at bus time 500 is logged at 1000300.
    if (bus->Clock() == BusClock::RealTime) {
        const auto wall = std::chrono::system_clock::now().time_since_epoch();
        wallOffsetNs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count()) -
                       bus->NowNs();
    }
    std::string why;
    std::unique_ptr<RecorderFile> out;
    try {
        // Interface defaults to the bench's name for the bus.
        out = RecorderFile::Open(file, format, v.String("Interface").value_or(busName), wallOffsetNs, options, &why);
    } catch (const std::bad_alloc&) {
        throw BuildError{v.LineOf("File"), what + ": not enough memory for the file's buffers"};
    }
    // Open reports failure with null and a reason, which becomes an error at File's line.
    if (!out) throw BuildError{v.LineOf("File"), what + ": " + why};
    return out;
}

std::unique_ptr<BusNode> BenchBuilder::BuildFaulty(const KeyDef& key, const std::string& name, VirtualBus* bus) {
    const Values v(key, {"Kind", "Mode", "Count", "Id", "Mask", "Extended", "Acknowledge", "Field", "Bit",
                         "Bits", "AtUs"});
    auto node = std::make_unique<FaultyNode>(v.Flag("Acknowledge", true), bus);
    const std::string what = "faulty node \"" + name + "\"";
    // A missing Mode is off, and the node is built with no fault set. Each mode reads only its own
    // values, so an allowed value that the chosen mode does not use is ignored.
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
        // Mask defaults to all 32 bits set.
        node->DestroyMatching(id, v.Dword("Mask", 0xFFFFFFFFu), extended);
    } else if (mode == "corrupt") {
        const uint8_t segment = CorruptedField(v, what);
        const auto bit = v.Dword("Bit");
        // Bit must be 0 to 63. If Bit is absent, -1 is passed to CorruptNext.
        if (bit && *bit > 63) throw BuildError{v.LineOf("Bit"), "\"Bit\" must be 0 to 63"};
        node->CorruptNext(segment, v.RequiredDword("Count", what), bit ? static_cast<int>(*bit) : -1);
    } else if (mode == "dominant") {
        const uint32_t bits = v.RequiredDword("Bits", what);
        if (bits == 0 || bits > 10'000'000) throw BuildError{v.LineOf("Bits"), "\"Bits\" must be 1 to 10000000"};
        // Bits must be 1 to 10000000. AtUs defaults to 0 and is converted to nanoseconds.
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

std::unique_ptr<BusNode> BenchBuilder::BuildPlayer(const KeyDef& key, const std::string& name) {
    const Values v(key, {"Kind", "File", "Format", "Interface", "Speed", "Loop", "StartUs", "Acknowledge"});
    const std::string what = "player \"" + name + "\"";
    const std::string file = v.RequiredString("File", what);
    if (file.empty()) throw BuildError{v.LineOf("File"), what + ": \"File\" is empty"};
    const LogFormat format = LogFormatOf(v, file, what, true);
    PlayerConfig c;
    // Speed may be a dword or a decimal string such as "0.5". Anything outside 0.001 to 1000 is
    // refused.
    c.speed = Number(v, "Speed").value_or(1.0);
    if (!(c.speed >= 0.001 && c.speed <= 1000.0))
        throw BuildError{v.LineOf("Speed"), what + ": \"Speed\" must be 0.001 to 1000"};
    c.loop = v.Flag("Loop", false);
    c.startNs = uint64_t{v.Dword("StartUs", 0)} * 1000;
    c.acknowledges = v.Flag("Acknowledge", true);
    PlayerLog log;
    PlayerLogProblem problem;
    // The log may take what the bench's other buffers left.
    const size_t room = static_cast<size_t>(
        std::min<uint64_t>((kBenchMemoryBytes - reserved_) / sizeof(PlayedFrame), SIZE_MAX / sizeof(PlayedFrame)));
    // room is the number of PlayedFrame slots left under kBenchMemoryBytes. It is capped at
    // SIZE_MAX/sizeof(PlayedFrame) so the byte count still fits size_t. ReadPlayerLog gets it as a
    // limit, and Reserve afterwards counts only the frames actually read.
    try {
        if (!ReadPlayerLog(file, format, v.String("Interface").value_or(""), room, &log, &problem)) {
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

std::unique_ptr<BusNode> BenchBuilder::BuildMonitor(const KeyDef& key, const std::string& name, VirtualBus* bus,
                                                    const std::string& busName) {
    const Values v(key, {"Kind", "IntervalMs", "Output"});
    const std::string what = "monitor \"" + name + "\"";
    // The default is 1000 ms and the maximum one hour. The interval is converted to nanoseconds
    // when the monitor is made.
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
    // A 64 KiB buffer, so 128 KiB counts against the bench limit.
    options.bufferBytes = 64 * 1024;
    Reserve(2 * options.bufferBytes, v.LineOf("Output"), what);
    std::string why;
    std::unique_ptr<LogOutput> out;
    try {
        // The console and stderr targets take no path.
        out = LogOutput::Open(target, "", options, &why);
    } catch (const std::bad_alloc&) {
        throw BuildError{v.LineOf("Output"), what + ": not enough memory for the output's buffers"};
    }
    if (!out) throw BuildError{v.LineOf("Output"), what + ": " + why};
    // The last argument tells the monitor whether its bus runs in real time.
    return std::make_unique<BusMonitor>(busName, uint64_t{intervalMs} * 1'000'000, std::move(out),
                                        bus->Clock() == BusClock::RealTime);
}

void BenchBuilder::BuildNetNode(const KeyDef& key, const std::string& kind, const std::string& name, VirtualBus* bus,
                                const std::string& busName, std::unique_ptr<BusNode>* node, StartFn* start,
                                int* startLine) {
    const std::string what = kind + " node \"" + name + "\"";
    // Every network kind reserves BusPort::kBufferBytes at the key's line before any of its values
    // are checked.
    Reserve(net::BusPort::kBufferBytes, key.line, what);
    if (kind == "socketcan") {
        // socketcan takes only Interface and Acknowledge. A failed start is reported at
        // Interface's line.
        const Values v(key, {"Kind", "Interface", "Acknowledge"});
        Starting(std::make_unique<net::SocketCanNode>(bus, name, v.RequiredString("Interface", what),
                                                      v.Flag("Acknowledge", true)),
                 what, v.LineOf("Interface"), node, start, startLine);
        return;
    }
    const bool link = kind == "link";
    // The two lists differ: link takes Host and may name a remote Bus, while slcan and socketcand
    // take Address, MaxClients and Verbose.
    const Values v(key, link ? std::initializer_list<const char*>{"Kind", "Host", "Port", "Bus", "Backlog", "Acknowledge"}
                             : std::initializer_list<const char*>{"Kind", "Address", "Port", "Backlog", "Acknowledge",
                                                                  "MaxClients", "Verbose"});
    const uint32_t port = v.RequiredDword("Port", what);
    // Port 0, meaning any free port, is accepted only for the listening kinds. Once checked, the
    // port fits the uint16_t casts below.
    if (port > 65535 || (link && port == 0))
        throw BuildError{v.LineOf("Port"), what + ": port " + std::to_string(port) + " is not 1 to 65535" +
                                               (link ? "" : " (or 0 for any free port)")};
    // The default backlog is 8192, with 1 to 1000000 allowed.
    const uint32_t backlog = v.Dword("Backlog", 8192);
    if (backlog == 0 || backlog > 1'000'000)
        throw BuildError{v.LineOf("Backlog"), "\"Backlog\" must be 1 to 1000000"};
    const bool ack = v.Flag("Acknowledge", true);
    if (link) {
        // The default is 127.0.0.1. The text must pass net::IsIPv4, and a failed start of a link
        // is reported at Host's line.
        const std::string host = v.String("Host").value_or("127.0.0.1");
        if (!net::IsIPv4(host)) throw BuildError{v.LineOf("Host"), what + ": \"" + host + "\" is not an IPv4 address"};
        // The remote bus name defaults to the local bus's name.
        net::LinkConfig c{name, host, static_cast<uint16_t>(port), v.String("Bus").value_or(busName), backlog, ack};
        Starting(std::make_unique<net::LinkNode>(bus, std::move(c)), what, v.LineOf("Host"), node, start, startLine);
        return;
    }
    const std::string address = v.String("Address").value_or("127.0.0.1");
    if (!net::IsIPv4(address))
        throw BuildError{v.LineOf("Address"), what + ": \"" + address + "\" is not an IPv4 address"};
    net::ServerConfig c{name, busName, address, static_cast<uint16_t>(port), backlog, ack};
    // MaxClients defaults to ServerConfig's own value and must be 1 to kMaxServerClients.
    c.maxClients = v.Dword("MaxClients", static_cast<uint32_t>(c.maxClients));
    if (c.maxClients == 0 || c.maxClients > kMaxServerClients)
        throw BuildError{v.LineOf("MaxClients"),
                         "\"MaxClients\" must be 1 to " + std::to_string(kMaxServerClients)};
    c.verbose = v.Flag("Verbose", false);
    // Port is required, so LineOf("Port") always finds a line. A written Address takes precedence
    // for reporting a failed start.
    const int line = v.Find("Address") ? v.LineOf("Address") : v.LineOf("Port");
    // Every other kind reaching this point is socketcand, because Classify and BuildNodeOfKind
    // admitted only these four network kinds.
    if (kind == "slcan") Starting(std::make_unique<net::SlcanNode>(bus, std::move(c)), what, line, node, start, startLine);
    else Starting(std::make_unique<net::SocketcandNode>(bus, std::move(c)), what, line, node, start, startLine);
}

}  // namespace hw
