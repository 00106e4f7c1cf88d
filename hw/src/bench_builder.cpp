/*
 * Turns a bench document's hardware keys into a Bench in a fixed order. First it gathers the keys
 * under the hardware root, merging paths that differ only in case. Then it sorts every key by
 * depth and by its second part into bus, node and card lists, or rejects it. Finally it builds all
 * buses, then nodes, then cards, because nodes and cards find their bus by name. Every check
 * throws BuildError at the line of the offending value or key, and Reserve keeps a running total
 * of node buffer bytes against kBenchMemoryBytes.
 */
#include "bench_builder.h"

#include <cstdio>
#include <map>

namespace hw {

using keys::Lower;
using keys::Same;
using keys::Hex;

namespace {

std::string Mebibytes(uint64_t bytes) {
    char buf[32];
    // One decimal place: kBenchMemoryBytes prints as "256.0 MiB", and 1536 KiB as "1.5 MiB".
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return buf;
}

}  // namespace

std::unique_ptr<Bench> BenchBuilder::Run() {
    CollectKeys();
    // The unique_ptr owns the bench and bench_ only points at it. If any step throws, the partial
    // bench is freed on unwind.
    std::unique_ptr<Bench> bench(new Bench());
    bench->file_ = doc_.file;
    bench_ = bench.get();
    // Every key is classified before anything is built, so an unknown key fails the build wherever
    // it sits in the file. Buses are also built before nodes and cards regardless of file order.
    for (const KeyDef& key : keys_) Classify(key);
    for (const KeyDef* key : busKeys_) BuildBus(*key);
    for (const KeyDef* key : nodeKeys_) BuildNode(*key);
    for (const KeyDef* key : cardKeys_) BuildCard(*key);
    return bench;
}

void BenchBuilder::CollectKeys() {
    // Maps each lowered path to its slot in keys_. For example, "X\Buses\A" and "x\BUSES\a" become
    // one KeyDef that keeps the first spelling and line. This also makes bus names unique ignoring
    // case.
    std::map<std::string, size_t> index;
    for (const cehal::BenchKey& k : doc_.keys) {
        const std::string path = keys::Narrow(k.path);
        const std::vector<std::string> parts = keys::SplitPath(path);
        // SplitPath always returns at least one part, so parts[0] exists. Keys outside the
        // hardware root are skipped.
        if (!Same(parts[0], keys::Narrow(cehal::kBenchHardwareKey))) continue;
        auto [it, fresh] = index.emplace(Lower(path), keys_.size());
        if (fresh) keys_.push_back(KeyDef{path, parts, k.line, {}});
        // Values from every repeat of a key are appended in file order, which is why Values::Find
        // takes the last match.
        for (const cehal::BenchValue& v : k.values) keys_[it->second].values.push_back(&v);
    }
}

void BenchBuilder::Classify(const KeyDef& key) {
    const auto& p = key.parts;
    // Depth decides a key's role. With one part it is the root, which may hold only DeviceCpu.
    // With two parts (Buses, Cards) or four (Buses\bus\Nodes) it is a container. With three parts
    // it is a bus or a card, and with five (Buses\bus\Nodes\node) it is a node.
    const bool buses = p.size() >= 2 && Same(p[1], "Buses");
    const bool cards = p.size() >= 2 && Same(p[1], "Cards");
    if (p.size() == 1) {
        Values(key, {"DeviceCpu"});  // the platform reads it: where the device's threads run
    } else if ((p.size() == 2 && (buses || cards)) || (p.size() == 4 && buses && Same(p[3], "Nodes"))) {
        // An empty allowed list makes the Values constructor throw on any value at all.
        Values(key, {});  // containers hold keys, not values
    } else if (p.size() == 3 && buses) {
        // These pointers into keys_ stay valid because keys_ is not resized after CollectKeys.
        busKeys_.push_back(&key);
    } else if (p.size() == 5 && buses && Same(p[3], "Nodes")) {
        nodeKeys_.push_back(&key);
    } else if (p.size() == 3 && cards) {
        cardKeys_.push_back(&key);
    } else {
        // Any other shape is refused, for example a three-part key whose second part is neither
        // Buses nor Cards.
        throw BuildError{key.line, "unknown bench key [HKEY_LOCAL_MACHINE\\" + key.path + "]"};
    }
}

// Linear, case-insensitive search over the buses built so far.
VirtualBus* BenchBuilder::FindBus(std::string_view name) const {
    for (auto& b : bench_->buses_)
        if (Same(b->name, name)) return b->bus.get();
    return nullptr;
}

void BenchBuilder::BuildBus(const KeyDef& key) {
    const std::string name = key.parts[2];
    const Values values(key, {"Clock", "BitRate"});
    // A missing Clock means realtime. The value is lowered first, so "Virtual" is also accepted.
    const std::string clock = Lower(values.String("Clock").value_or("realtime"));
    BusClock mode;
    if (clock == "virtual") mode = BusClock::Virtual;
    else if (clock == "realtime") mode = BusClock::RealTime;
    else
        throw BuildError{values.LineOf("Clock"),
                         "unknown clock \"" + clock + "\" (virtual or realtime) for bus \"" + name + "\""};
    // A missing BitRate gives 0, which goes to VirtualBus unchanged. Only rates above 1 Mbit/s are
    // refused.
    const uint32_t rate = values.Dword("BitRate", 0);
    if (rate > 1'000'000)
        throw BuildError{values.LineOf("BitRate"), "bit rate " + std::to_string(rate) + " above 1000000"};
    auto entry = std::make_unique<Bench::BusEntry>();
    entry->name = name;
    entry->bus = std::make_unique<VirtualBus>(mode, rate);
    entry->bus->SetName(name);
    bench_->buses_.push_back(std::move(entry));
}

void BenchBuilder::BuildCard(const KeyDef& key) {
    const std::string name = key.parts[2];
    const std::string what = "card \"" + name + "\"";
    const Values v(key, {"Type", "IoBase", "Irq", "Crystal", "Bus", "Present"});
    const std::string type = v.RequiredString("Type", what);
    if (!Same(type, "sja1000")) throw BuildError{v.LineOf("Type"), "unknown card type \"" + type + "\" (sja1000)"};
    auto entry = std::make_unique<Bench::CardEntry>();
    CardInfo& info = entry->info;
    info.name = name;
    const uint32_t ioBase = v.RequiredDword("IoBase", what);
    // 0x10000 - 32 = 0xFFE0 is the highest base whose 32 ports still end at 0xFFFF. Passing this
    // check also means the narrowing to uint16_t below loses nothing.
    if (ioBase > 0x10000 - 32)
        throw BuildError{v.LineOf("IoBase"), "I/O base " + Hex(ioBase) + " leaves no room for 32 ports"};
    info.ioBase = static_cast<uint16_t>(ioBase);
    // Kept so that Bench::Start can report a failed port attach at this line.
    entry->ioBaseLine = v.LineOf("IoBase");
    info.irq = v.RequiredDword("Irq", what);
    if (info.irq > 15)
        throw BuildError{v.LineOf("Irq"), "IRQ " + std::to_string(info.irq) + " is not an ISA line (0 to 15)"};
    // The default is 16 MHz, and the accepted range is 1 to 40 MHz inclusive.
    info.crystalHz = v.Dword("Crystal", 16'000'000);
    if (info.crystalHz < 1'000'000 || info.crystalHz > 40'000'000)
        throw BuildError{v.LineOf("Crystal"), "crystal " + std::to_string(info.crystalHz) + " Hz outside 1 to 40 MHz"};
    info.bus = v.RequiredString("Bus", what);
    VirtualBus* bus = FindBus(info.bus);
    if (!bus) throw BuildError{v.LineOf("Bus"), what + ": no bus \"" + info.bus + "\" in this bench"};
    // Runs before the chip is created, against earlier cards only, so each pair of cards is
    // compared once, when the later one is built.
    CheckCardFits(key, v, info);
    entry->chip = std::make_unique<Sja1000>(info.crystalHz);
    entry->chip->SetName(name);
    entry->chip->ConnectBus(bus);
    // The card counts as present unless Present is 0.
    entry->slot = std::make_unique<CardSlot>(*entry->chip, info.irq, v.Flag("Present", true));
    bench_->cards_.push_back(std::move(entry));
}

// A card shares neither its name, nor a port, nor its interrupt line with a card built
// before it.
void BenchBuilder::CheckCardFits(const KeyDef& key, const Values& v, const CardInfo& info) const {
    const std::string what = "card \"" + info.name + "\"";
    for (auto& other : bench_->cards_) {
        const CardInfo& o = other->info;
        if (Same(o.name, info.name)) throw BuildError{key.line, "card name \"" + info.name + "\" used twice"};
        // The ranges [base, base+32) overlap when each starts before the other ends. For example,
        // 0x300 and 0x310 overlap because 0x310 < 0x320 and 0x300 < 0x330. 0x300 and 0x320 do not,
        // because 0x320 < 0x320 is false. The uint16_t operands promote to int, so the +32 cannot
        // wrap.
        if (info.ioBase < o.ioBase + 32 && o.ioBase < info.ioBase + 32)
            throw BuildError{v.LineOf("IoBase"), "I/O ports " + Hex(info.ioBase) + "-" + Hex(info.ioBase + 31u) +
                                                     " of " + what + " overlap card \"" + o.name + "\" at " +
                                                     Hex(o.ioBase)};
        // Any two cards need different IRQ lines, whatever their buses.
        if (info.irq == o.irq)
            throw BuildError{v.LineOf("Irq"), "IRQ " + std::to_string(info.irq) + " of " + what +
                                                  " is already used by card \"" + o.name + "\""};
    }
}

// Every buffer a node holds is allocated as the node is built, never later on the bus
// thread, and all of them together stay within what a 32-bit process can spare.
void BenchBuilder::Reserve(uint64_t bytes, int line, const std::string& what) {
    // The total grows before it is checked. A throw ends the build, so the raised total is never
    // used afterwards.
    reserved_ += bytes;
    // The message names this request and the new total. For example, 200 MiB already reserved plus
    // 100 MiB more reports 300.0 MiB against 256.0 MiB.
    if (reserved_ > kBenchMemoryBytes)
        throw BuildError{line, what + " needs " + Mebibytes(bytes) + ", which brings the bench's buffers to " +
                                   Mebibytes(reserved_) + ", above the " + Mebibytes(kBenchMemoryBytes) +
                                   " a bench may use"};
}

}  // namespace hw
