// The emulated bench: cards, buses and nodes built from a bench file's hardware keys.
//
// Layout below HKEY_LOCAL_MACHINE\Bench (docs/hw.md has the full list of values):
//   [...\Bench\Buses\<bus>]               "Clock"="virtual"|"realtime", "BitRate"=dword
//   [...\Bench\Buses\<bus>\Nodes\<node>]  "Kind"="echo"|"generator"|"recorder"|"faulty"|"scripted"|
//                                          "player"|"monitor"
//   [...\Bench\Cards\<card>]              "Type"="sja1000", "IoBase", "Irq", "Crystal", "Bus", "Present"
//
// Tests and front ends reach the booted bench through CurrentBench():
//   hw::Bench* bench = hw::CurrentBench();
//   bench->Bus("Main")->RunUntilIdle();                 // step a virtual-clock bus
//   bench->Card(0)->TxErrorCounter();                   // the first card's controller
//   bench->SetCardPresent(0, false);                    // the card vanishes: ports read 0xFF
//   bench->NodeAs<hw::FaultyNode>("Breaker")->DestroyNext(32);
//   bench->NodeAs<hw::Recorder>("Log")->GoodFrames();
// Names compare without regard to case, as registry names do. Everything a Bench hands
// out lives until the hardware stops (process exit).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ce_export.h"
#include "ce_hal.h"

namespace hw {

class BusNode;
class Sja1000;
class VirtualBus;

struct CardInfo {
    std::string name;
    uint16_t ioBase = 0;
    unsigned irq = 0;
    uint32_t crystalHz = 16'000'000;
    std::string bus;
};

class CEAPI Bench {
public:
    // Builds cards, buses and nodes from a parsed bench file without starting anything.
    // Answers null with "file:line: problem" in *error for a bad bench.
    static std::unique_ptr<Bench> Build(const cehal::BenchDocument& doc, std::string* error);
    ~Bench();
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    // Attaches the cards to the I/O space and their interrupt lines and starts the
    // real-time buses; on failure undoes what it did and answers false.
    bool Start(std::string* error);
    void Stop();

    const std::string& File() const { return file_; }

    size_t BusCount() const;
    VirtualBus* Bus(std::string_view name) const;  // null if there is none
    VirtualBus* Bus(size_t index) const;           // file order
    std::string BusName(size_t index) const;

    size_t CardCount() const;
    Sja1000* Card(std::string_view name) const;
    Sja1000* Card(size_t index) const;  // file order
    const CardInfo& Info(size_t index) const;

    // Pulls the card out of its slot or puts it back: while absent its ports read 0xFF
    // (writes go nowhere) and its interrupt line floats asserted; the controller stays
    // on its CAN bus with its state. False for no such card.
    bool SetCardPresent(size_t index, bool present);
    bool CardPresent(size_t index) const;

    BusNode* Node(std::string_view name) const;
    template <class T>
    T* NodeAs(std::string_view name) const {
        return dynamic_cast<T*>(Node(name));
    }

    // Steps every virtual-clock bus until it is idle (bounded per bus); false if any
    // bus still had traffic at its bound.
    bool RunUntilIdle(uint64_t maxNs = 1'000'000'000ull);

private:
    struct BusEntry;
    struct CardEntry;
    struct NodeEntry;
    Bench();

    std::string file_;
    std::vector<std::unique_ptr<BusEntry>> buses_;
    std::vector<std::unique_ptr<CardEntry>> cards_;
    std::vector<std::unique_ptr<NodeEntry>> nodes_;
    bool started_ = false;

    friend class BenchBuilder;
};

// The bench the platform booted (null before boot and after the hardware stopped).
CEAPI Bench* CurrentBench();

// A program that can step virtual clocks says so before it boots; otherwise the boot
// warns on the console about every virtual-clock bus, since nothing would ever move it.
// Including this header declares it (the inline variable below runs before main); the
// platform library itself includes it without being such a program.
CEAPI bool DeclareClockStepper();
#ifndef CE_PLATFORM_BUILD
namespace detail {
inline const bool kProgramStepsClocks = DeclareClockStepper();
}
#endif

}  // namespace hw
