// The bench: cards, buses and nodes as the loader built them (bench_builder.h), started
// and stopped, and the platform's entry points that boot and stop the hardware.
#include "hw/bench.h"

#include <atomic>
#include <mutex>

#include "bench_builder.h"
#include "ce_crt.h"

namespace hw {

// Holds one bench's built parts (buses, cards as chip plus slot, and nodes) and brings them up and
// down in phases. Build runs the builder and attaches nodes to their buses only once the whole
// build has succeeded. Start claims each card's 32 I/O ports and routes the chip's interrupt
// through its slot, then runs the nodes' start hooks, then starts the buses. Stop undoes this in
// the reverse order. One booted bench sits behind a mutex: StartHardware replaces it, and
// StopHardware destroys it outside the lock.
Bench::Bench() = default;

Bench::~Bench() {
    // Stopping first stops the buses and releases the card ports before any part they reference is
    // freed.
    Stop();
    // Cards are cleared while buses_ still holds the buses they are connected to.
    cards_.clear();  // each controller leaves its bus
    // This matches the Attach in Build and is done while the buses still exist.
    for (auto& n : nodes_) n->bus->Detach(n->node.get());
    nodes_.clear();
    buses_.clear();
}

std::unique_ptr<Bench> Bench::Build(const cehal::BenchDocument& doc, std::string* error) {
    try {
        auto bench = BenchBuilder(doc).Run();
        for (auto& n : bench->nodes_) n->bus->Attach(n->node.get());
        return bench;
    } catch (const keys::BuildError& e) {
        // An error carrying its own file, such as a player's log, names that file. An empty one
        // falls back to the bench document.
        if (error) *error = cehal::BenchMessage(e.file.empty() ? doc.file : e.file, e.line, e.problem);
        return nullptr;
    }
}

bool Bench::Start(std::string* error) {
    // A second Start on a running bench succeeds without doing anything.
    if (started_) return true;
    for (auto& c : cards_) {
        std::string why;
        // The builder has already kept each range within 0 to 0xFFFF and apart from the other
        // cards of this bench.
        if (!cehal::AttachPorts(c->info.ioBase, 32, c->slot.get(), &why)) {
            if (error) *error = cehal::BenchMessage(file_, c->ioBaseLine, why);
            // Stop skips cards whose attached flag is still false, so only the ports claimed so
            // far are released.
            started_ = true;  // so that Stop undoes the partial start
            Stop();
            return false;
        }
        // Set as soon as the ports are held, so that a later failure's Stop releases exactly
        // these.
        c->attached = true;
        c->slot->Wire(true);
        CardSlot* slot = c->slot.get();
        // The sink captures the slot pointer. Stop clears the sink before the slot can be
        // destroyed.
        c->chip->SetIrqSink([slot](bool asserted) { slot->ChipLine(asserted); });
    }
    for (auto& n : nodes_) {
        std::string why;
        // Kinds without a start hook are skipped. A failure is reported at the line the builder
        // recorded for that node.
        if (n->start && !n->start(&why)) {
            if (error) *error = file_ + ":" + std::to_string(n->startLine) + ": " + why;
            started_ = true;
            Stop();
            return false;
        }
    }
    // Buses start last, so no frame moves before every card is wired and every node is started.
    for (auto& b : buses_) b->bus->Start();
    started_ = true;
    return true;
}

void Bench::Stop() {
    if (!started_) return;
    // Buses stop before the card sinks and ports are removed.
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
        if (keys::Same(b->name, name)) return b->bus.get();
    return nullptr;
}

VirtualBus* Bench::Bus(size_t index) const { return index < buses_.size() ? buses_[index]->bus.get() : nullptr; }

std::string Bench::BusName(size_t index) const { return index < buses_.size() ? buses_[index]->name : std::string(); }

size_t Bench::CardCount() const { return cards_.size(); }

Sja1000* Bench::Card(std::string_view name) const {
    for (auto& c : cards_)
        if (keys::Same(c->info.name, name)) return c->chip.get();
    return nullptr;
}

Sja1000* Bench::Card(size_t index) const { return index < cards_.size() ? cards_[index]->chip.get() : nullptr; }

// Unlike the other index lookups, which return null or empty, an index past the end throws
// std::out_of_range here.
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
        if (keys::Same(n->name, name)) return n->node.get();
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

// The pointer outlives the lock and stays valid only until the next StartHardware or StopHardware.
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
    // Any earlier bench is destroyed first, so its card ports are free before the new bench claims
    // them.
    StopHardware();
    std::unique_ptr<hw::Bench> built = hw::Bench::Build(bench, error);
    // On failure, `error` holds the message and no bench is left booted, because the old one is
    // already gone.
    if (!built || !built->Start(error)) return false;
    hw::NoteUnsteppedClocks(*built);
    std::lock_guard lock(hw::g_benchMutex);
    hw::g_bench = std::move(built);
    return true;
}

void StopHardware() {
    // The bench is taken out under the lock and destroyed after the lock is released, so
    // CurrentBench callers never wait on teardown.
    std::unique_ptr<hw::Bench> bench;
    {
        std::lock_guard lock(hw::g_benchMutex);
        bench = std::move(hw::g_bench);
    }
    bench.reset();
}

}  // namespace cehal
