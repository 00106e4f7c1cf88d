// Race detector over the driver core's concurrent paths, built for the host with
// ThreadSanitizer: one servicing thread (the IST) against one reader of the receive queue
// and several writers sending directly and through the transmit queue, for millions of
// frames, and in two runs a client thread that resets and re-initialises the controller
// meanwhile (in the second with a transmit queue of three messages, emptied by resets that
// mostly come while the IST is inside a pass). Beside the sanitizer's verdict it checks the streams themselves: every frame
// received arrives once, in order and intact, every gap is announced by an overrun
// marker or lies across a reset (and every marker stands for a gap), timestamps never go
// back, and every message written leaves the controller at most once, in each writer's
// order (exactly once when nothing resets the controller); nothing touches the transmit
// buffer or requests a transmission while the controller is being reset.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "can_core.h"
#include "sja1000_regs.h"

namespace {

std::mutex gErrorMutex;
std::vector<std::string> gErrors;

void Fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(gErrorMutex);
    if (gErrors.size() < 20) gErrors.push_back(what);
}

constexpr uint32_t kWriterShift = 20;  // extended identifier: writer above, sequence below

// A controller for the detector: an endless receive buffer of numbered standard frames,
// and a transmit buffer whose transmission completes when the IST next reads IR. Each
// register access is atomic, as a port access is on the real bus. In reset mode (which
// the controller reset enters) it answers the register test, raises no interrupt and
// drops a transmission in progress; only the resetting thread may then write registers.
class RaceController final : public RegisterPort {
public:
    RaceController(uint32_t frames, int writers) : frames_(frames), sent_(writers) {}

    uint8_t Read(uint8_t reg) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (reg == sja::MOD) return mod_;
        if (InReset()) {
            if (reg == sja::SR) return sja::SR_TBS;
            return reg == sja::IR ? 0 : regs_[reg & 31];
        }
        if (reg == sja::IR) {
            if (ier_ == 0) return 0;
            uint8_t ir = next_ < frames_ && burstLeft_ > 0 ? sja::IR_RI : 0;
            if (inFlight_) {
                inFlight_ = false;
                ir |= sja::IR_TI;
            }
            if (ir == 0) burstLeft_ = kBurst;  // the pass ends; the next burst is on the bus
            return ir;
        }
        if (reg == sja::SR) return inFlight_ ? 0 : sja::SR_TBS;
        if (reg >= sja::FI && reg <= 28 && next_ < frames_) return RxByte(next_, reg);
        return 0;
    }

    void Write(uint8_t reg, uint8_t value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (reg == sja::MOD) {
            if ((value & sja::MOD_RM) && !InReset()) inFlight_ = false;  // the request is dropped
            mod_ = value;
            return;
        }
        if (InReset()) {
            if (std::this_thread::get_id() != resetter_) Fail("register written by another thread during a reset");
            if (reg == sja::CMR && (value & sja::CMR_TR)) Fail("transmission requested in reset mode");
            if (reg == sja::IER) ier_ = value;
            if (reg != sja::CMR) regs_[reg & 31] = value;
            return;
        }
        if (reg == sja::IER) ier_ = value;
        if (reg >= sja::FI && reg <= 28) {
            if (inFlight_) Fail("write into a busy transmit buffer");
            tx_[reg - sja::FI] = value;
            return;
        }
        if (reg != sja::CMR) return;
        if (value & sja::CMR_RRB) {
            if (next_ >= frames_ || burstLeft_ == 0) Fail("release with an empty receive buffer");
            ++next_;
            --burstLeft_;
        }
        if (value & sja::CMR_TR) {
            if (inFlight_) Fail("transmission request while busy");
            RecordTransmission();
            inFlight_ = true;
        }
    }

    void SetResetter(std::thread::id id) {
        std::lock_guard<std::mutex> lock(mutex_);
        resetter_ = id;
    }
    bool Idle() {
        std::lock_guard<std::mutex> lock(mutex_);
        return next_ >= frames_ && !inFlight_;
    }
    const std::vector<std::vector<uint32_t>>& Sent() const { return sent_; }

    static uint8_t RxByte(uint32_t k, uint8_t reg) {
        switch (reg) {
            case sja::FI: return 0x08;
            case sja::ID1: return static_cast<uint8_t>((k & 0x7FF) >> 3);
            case sja::ID2: return static_cast<uint8_t>((k & 0x7) << 5);
            default: break;
        }
        const int i = reg - sja::SFF_DATA;
        if (i < 4) return static_cast<uint8_t>(k >> (8 * i));
        if (i < 8) return static_cast<uint8_t>(~k >> (8 * (i - 4)));
        return 0;
    }

private:
    bool InReset() const { return mod_ & sja::MOD_RM; }

    void RecordTransmission() {
        if (tx_[0] != (sja::FI_FF | 8)) {
            Fail("unexpected frame information");
            return;
        }
        const uint32_t id = (uint32_t{tx_[1]} << 21) | (uint32_t{tx_[2]} << 13) | (uint32_t{tx_[3]} << 5) |
                            (tx_[4] >> 3);
        const uint32_t writer = id >> kWriterShift;
        const uint32_t seq = id & ((1u << kWriterShift) - 1);
        uint32_t data = 0;
        for (int i = 0; i < 4; ++i) data |= uint32_t{tx_[5 + i]} << (8 * i);
        if (writer >= sent_.size() || data != seq) {
            Fail("corrupted transmission");
            return;
        }
        sent_[writer].push_back(seq);
    }

    // Frames arrive in bursts: one pass sees at most kBurst of them.
    static constexpr uint32_t kBurst = 24;

    std::mutex mutex_;
    uint32_t frames_;
    uint32_t next_ = 0;
    uint32_t burstLeft_ = kBurst;
    bool inFlight_ = false;
    uint8_t mod_ = 0;            // operating mode: the detector starts as after an init
    uint8_t ier_ = sja::IR_SERVICED;
    uint8_t regs_[32] = {};      // what reset mode holds (register test, acceptance, timing)
    std::thread::id resetter_;
    uint8_t tx_[13] = {};
    std::vector<std::vector<uint32_t>> sent_;
};

// What the reader has seen, checked entry by entry.
struct StreamCheck {
    int64_t last = -1;
    int markersSinceLast = 0;
    uint64_t lastStamp = 0;
    uint64_t frames = 0, markers = 0;
    bool resetSinceLast = false;  // a reset may have dropped frames since the last entry

    void Entry(const CanMessageTimed& m, bool stamped) {
        if (stamped) {
            if (m.TIMESTAMP < lastStamp) Fail("timestamp went back");
            lastStamp = m.TIMESTAMP;
        }
        if (m.ID == CAN_ID_RCVQUEUEOVERRUN) {
            static const uint8_t head[4] = {0, 0, 0, 0x40};
            if (m.MSGTYPE != CAN_MSGTYPE_STATUS || m.LEN != 4 || std::memcmp(m.DATA, head, 4) != 0) {
                Fail("malformed overrun marker");
            }
            ++markers;
            ++markersSinceLast;
            return;
        }
        uint32_t seq = 0, inverse = 0;
        for (int i = 0; i < 4; ++i) {
            seq |= uint32_t{m.DATA[i]} << (8 * i);
            inverse |= uint32_t{m.DATA[4 + i]} << (8 * i);
        }
        if (m.MSGTYPE != 0 || m.LEN != 8 || inverse != ~seq || m.ID != (seq & 0x7FF)) {
            Fail("torn or corrupted frame " + std::to_string(seq));
        }
        if (static_cast<int64_t>(seq) <= last) Fail("frame duplicated or reordered " + std::to_string(seq));
        const bool gap = static_cast<int64_t>(seq) != last + 1;
        if (gap && markersSinceLast == 0 && !resetSinceLast) {
            Fail("frames lost without a marker before " + std::to_string(seq));
        }
        if (!gap && markersSinceLast != 0) Fail("marker without a lost frame before " + std::to_string(seq));
        last = seq;
        markersSinceLast = 0;
        resetSinceLast = false;
        ++frames;
    }
};

struct Config {
    uint32_t rcvLength, xmtLength, frames;
    int writers;
    uint32_t perWriter;
    uint32_t readerPauseEvery;  // entries between reader stalls, so the queue overflows now and then
    uint32_t resetEveryUs;      // a client thread resets and re-initialises the controller (0: never)
};

uint32_t Occupancy(const RcvQueue& q) {
    return (q.Write.LoadRelaxed() - q.Read.LoadRelaxed()) & (q.Length - 1);
}

CanMessage WriterMessage(int writer, uint32_t seq) {
    CanMessage m{};
    m.ID = (static_cast<uint32_t>(writer) << kWriterShift) | seq;
    m.MSGTYPE = CAN_MSGTYPE_EXTENDED;
    m.LEN = 8;
    std::memcpy(m.DATA, &seq, 4);
    return m;
}

// Sends each message until it is taken: refused while a reset leaves the controller
// stopped (CAN_ERR_RESOURCE) or the queue is full.
void Writer(CanCore& core, int writer, uint32_t count) {
    uint32_t i = 0;
    CanMessage batch[7];
    while (i < count) {
        const uint32_t want = 1 + (i % 7) < count - i ? 1 + (i % 7) : count - i;
        DWORD result;
        uint32_t taken = 0;
        if (want == 1) {
            result = XmtSend(core, WriterMessage(writer, i));
            taken = result == CAN_ERR_OK ? 1 : 0;
        } else {
            for (uint32_t k = 0; k < want; ++k) batch[k] = WriterMessage(writer, i + k);
            result = XmtSendMany(core, batch, want, &taken);
        }
        i += taken;
        if (result == CAN_ERR_XMTQUEUEFULL || result == CAN_ERR_RESOURCE) {
            std::this_thread::yield();
        } else if (result != CAN_ERR_OK) {
            Fail("unexpected send result");
            return;
        }
    }
}

bool Run(const Config& c) {
    RaceController controller(c.frames, c.writers);
    std::vector<CanMessageTimed> rcv(c.rcvLength);
    std::vector<CanMessage> xmt(c.xmtLength);
    CanCore core;
    core.Regs = &controller;
    core.Rcv.Slots = rcv.data();
    core.Rcv.Length = c.rcvLength;
    CoreInitializeLocks(core);
    {
        CoreLockHeld held(core.XmtLock);  // as every access to the transmit queue
        core.Xmt.Slots = xmt.data();
        core.Xmt.Length = c.xmtLength;
    }
    core.Running.StoreRelease(1);  // as after an init; the controller starts in operating mode

    std::atomic<int> writersLeft{c.writers};
    std::atomic<bool> istDone{false};
    std::atomic<int> ready{0};
    // Resets begun and ended: the reader allows a gap where one may have come between.
    std::atomic<uint64_t> resetsBegun{0}, resetsEnded{0};
    uint64_t resets = 0;
    // Whether the IST is inside a pass, and how many resets began while it was: the reset
    // must then wait for the pass (ServiceLock), and the transmit queue's indices, which the
    // reset sets without the IST's knowledge, are plain data that the sanitizer watches.
    std::atomic<bool> istInPass{false};
    uint64_t resetsDuringPass = 0;
    const int threadCount = c.writers + 2 + (c.resetEveryUs ? 1 : 0);
    // Every thread starts its work together, so the IST does not run ahead of a reader
    // that is still being created.
    auto startTogether = [&] {
        ready.fetch_add(1);
        while (ready.load() < threadCount) std::this_thread::yield();
    };
    std::vector<std::thread> threads;

    threads.emplace_back([&] {
        startTogether();
        for (;;) {
            const bool writersFinished = writersLeft.load() == 0;
            istInPass.store(true);
            const uint32_t news = ServiceInterruptsTimed(core);
            istInPass.store(false);
            if (news == 0) std::this_thread::yield();
            // Lets the reader catch up while the queue fills, for a bounded while only, so
            // the queue still overflows now and then.
            for (int k = 0; k < 32 && Occupancy(core.Rcv) > c.rcvLength / 2; ++k) std::this_thread::yield();
            bool xmtEmpty;
            {
                CoreLockHeld held(core.XmtLock);
                xmtEmpty = core.Xmt.Read == core.Xmt.Write;
            }
            if (writersFinished && xmtEmpty && !core.Rcv.MarkerPending.LoadAcquire() && controller.Idle()) break;
        }
        istDone.store(true);
    });
    for (int w = 0; w < c.writers; ++w) {
        threads.emplace_back([&, w] {
            startTogether();
            Writer(core, w, c.perWriter);
            writersLeft.fetch_sub(1);
        });
    }
    if (c.resetEveryUs) {
        threads.emplace_back([&] {
            controller.SetResetter(std::this_thread::get_id());
            startTogether();
            // A close code now and then (the controller then stays stopped until the init).
            for (uint64_t n = 0; writersLeft.load() != 0; ++n) {
                std::this_thread::sleep_for(std::chrono::microseconds(c.resetEveryUs));
                resetsBegun.fetch_add(1);
                if (istInPass.load()) ++resetsDuringPass;
                if (n % 4 == 3) CtrlReset(core);
                if (CtrlInit(core, 0x0014) != CAN_ERR_OK) Fail("init failed on a working controller");
                resetsEnded.fetch_add(1);
                ++resets;
            }
        });
    }
    StreamCheck check;
    uint64_t endedAtLast = 0;
    threads.emplace_back([&] {
        startTogether();
        CanMessageTimed many[16];
        uint64_t entries = 0;
        for (uint64_t n = 0;; ++n) {
            const bool finished = istDone.load();
            const uint64_t endedBefore = resetsEnded.load();
            uint32_t got = 0;
            bool stamped = true;
            switch (n % 3) {
                case 0: got = RcvQueueReadTimed(core, &many[0]) == CAN_ERR_OK ? 1 : 0; break;
                case 1:
                    many[0] = CanMessageTimed{};
                    got = RcvQueueRead(core, reinterpret_cast<CanMessage*>(&many[0])) == CAN_ERR_OK ? 1 : 0;
                    stamped = false;
                    break;
                default: got = RcvQueueReadMany(core, many, 1 + n % 16);
            }
            if (got) {
                // A reset not yet ended when the last entry was read, or begun since, may
                // have dropped what lies between that entry and these.
                if (resetsBegun.load() != endedAtLast) check.resetSinceLast = true;
                for (uint32_t k = 0; k < got; ++k) check.Entry(many[k], stamped);
                endedAtLast = endedBefore;
            }
            if (finished && got == 0) break;
            if (c.readerPauseEvery && got && (entries += got) % c.readerPauseEvery < got) {
                for (int k = 0; k < 50; ++k) std::this_thread::yield();
            }
        }
    });
    for (std::thread& t : threads) t.join();
    CoreDeleteLocks(core);

    if (resetsBegun.load() != endedAtLast) check.resetSinceLast = true;
    if (check.markersSinceLast == 0 && !check.resetSinceLast && check.last != static_cast<int64_t>(c.frames) - 1) {
        Fail("last frames lost without a marker");
    }
    uint64_t dropped = 0;
    for (int w = 0; w < c.writers; ++w) {
        const std::vector<uint32_t>& seqs = controller.Sent()[w];
        // With resets, queued messages are dropped; what leaves still leaves once, in order.
        bool inOrder = resets != 0 || seqs.size() == c.perWriter;
        for (uint32_t i = 0; inOrder && i < seqs.size(); ++i) {
            inOrder = resets != 0 ? (i == 0 || seqs[i] > seqs[i - 1]) : seqs[i] == i;
        }
        if (!inOrder) Fail("writer " + std::to_string(w) + " lost, duplicated or reordered messages");
        dropped += c.perWriter - seqs.size();
    }
    if (c.resetEveryUs && resets == 0) Fail("the controller was never reset");
    if (c.resetEveryUs && resetsDuringPass == 0) Fail("no reset came while the IST was inside a pass");
    std::printf("rcv %u xmt %u: %u frames, %llu delivered, %llu lost, %llu markers; %d writers x %u sent, "
                "%llu dropped by %llu resets (%llu during a pass)\n",
                c.rcvLength, c.xmtLength, c.frames, static_cast<unsigned long long>(check.frames),
                static_cast<unsigned long long>(c.frames - check.frames),
                static_cast<unsigned long long>(check.markers), c.writers, c.perWriter,
                static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(resets),
                static_cast<unsigned long long>(resetsDuringPass));
    return gErrors.empty();
}

}  // namespace

int main(int argc, char** argv) {
    // A scale factor for a quick local run (e.g. 0.1); the suite runs the full size.
    const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
    auto n = [scale](uint32_t v) { return static_cast<uint32_t>(v * scale) + 1; };
    const Config configs[] = {
        {128, 128, n(1'200'000), 3, n(100'000), 32768, 0},
        {2, 2, n(100'000), 2, n(25'000), 0, 0},
        {4, 8, n(100'000), 3, n(25'000), 64, 0},
        {64, 16, n(300'000), 2, n(60'000), 4096, 200},
        // Resets while the IST runs: a queue of three messages, always full, emptied by a
        // reset every 50 us while writers fill it and the IST takes from it.
        {16, 4, n(150'000), 3, n(30'000), 0, 50},
    };
    bool ok = true;
    for (const Config& c : configs) ok = Run(c) && ok;
    for (const std::string& e : gErrors) std::printf("FAILED: %s\n", e.c_str());
    return ok ? 0 : 1;
}
