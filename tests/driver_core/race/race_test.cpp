// Race detector over the driver core's concurrent paths, built for the host with
// ThreadSanitizer: one servicing thread (the IST) against one reader of the receive queue
// and several writers sending directly and through the transmit queue, for millions of
// frames. Beside the sanitizer's verdict it checks the streams themselves: every frame
// received arrives once, in order and intact, every gap is announced by an overrun
// marker (and every marker stands for a gap), timestamps never go back, and every
// message written leaves the controller once, in each writer's order.
#include <atomic>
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
// register access is atomic, as a port access is on the real bus.
class RaceController final : public RegisterPort {
public:
    RaceController(uint32_t frames, int writers) : frames_(frames), sent_(writers) {}

    uint8_t Read(uint8_t reg) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (reg == sja::IR) {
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
    uint8_t tx_[13] = {};
    std::vector<std::vector<uint32_t>> sent_;
};

// What the reader has seen, checked entry by entry.
struct StreamCheck {
    int64_t last = -1;
    int markersSinceLast = 0;
    uint64_t lastStamp = 0;
    uint64_t frames = 0, markers = 0;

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
        if (gap && markersSinceLast == 0) Fail("frames lost without a marker before " + std::to_string(seq));
        if (!gap && markersSinceLast != 0) Fail("marker without a lost frame before " + std::to_string(seq));
        last = seq;
        markersSinceLast = 0;
        ++frames;
    }
};

struct Config {
    uint32_t rcvLength, xmtLength, frames;
    int writers;
    uint32_t perWriter;
    uint32_t readerPauseEvery;  // entries between reader stalls, so the queue overflows now and then
};

uint32_t Occupancy(const RcvQueue& q) {
    return (q.Write.load(std::memory_order_relaxed) - q.Read.load(std::memory_order_relaxed)) & (q.Length - 1);
}

CanMessage WriterMessage(int writer, uint32_t seq) {
    CanMessage m{};
    m.ID = (static_cast<uint32_t>(writer) << kWriterShift) | seq;
    m.MSGTYPE = CAN_MSGTYPE_EXTENDED;
    m.LEN = 8;
    std::memcpy(m.DATA, &seq, 4);
    return m;
}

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
        if (result == CAN_ERR_XMTQUEUEFULL) {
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
    core.Xmt.Slots = xmt.data();
    core.Xmt.Length = c.xmtLength;
    InitializeCriticalSection(&core.XmtLock);

    std::atomic<int> writersLeft{c.writers};
    std::atomic<bool> istDone{false};
    std::atomic<int> ready{0};
    const int threadCount = c.writers + 2;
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
            if (ServiceInterruptsTimed(core) == 0) std::this_thread::yield();
            // Lets the reader catch up while the queue fills, for a bounded while only, so
            // the queue still overflows now and then.
            for (int k = 0; k < 32 && Occupancy(core.Rcv) > c.rcvLength / 2; ++k) std::this_thread::yield();
            const bool xmtEmpty = core.Xmt.Read.load() == core.Xmt.Write.load();
            if (writersFinished && xmtEmpty && !core.Rcv.MarkerPending.load() && controller.Idle()) break;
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
    StreamCheck check;
    threads.emplace_back([&] {
        startTogether();
        CanMessageTimed many[16];
        uint64_t entries = 0;
        for (uint64_t n = 0;; ++n) {
            const bool finished = istDone.load();
            uint32_t got = 0;
            switch (n % 3) {
                case 0: {
                    CanMessageTimed m;
                    if (RcvQueueReadTimed(core, &m) == CAN_ERR_OK) check.Entry(m, true), got = 1;
                    break;
                }
                case 1: {
                    CanMessageTimed m{};
                    if (RcvQueueRead(core, reinterpret_cast<CanMessage*>(&m)) == CAN_ERR_OK) {
                        check.Entry(m, false), got = 1;
                    }
                    break;
                }
                default:
                    got = RcvQueueReadMany(core, many, 1 + n % 16);
                    for (uint32_t k = 0; k < got; ++k) check.Entry(many[k], true);
            }
            if (finished && got == 0) break;
            if (c.readerPauseEvery && got && (entries += got) % c.readerPauseEvery < got) {
                for (int k = 0; k < 50; ++k) std::this_thread::yield();
            }
        }
    });
    for (std::thread& t : threads) t.join();
    DeleteCriticalSection(&core.XmtLock);

    if (check.markersSinceLast == 0 && check.last != static_cast<int64_t>(c.frames) - 1) {
        Fail("last frames lost without a marker");
    }
    for (int w = 0; w < c.writers; ++w) {
        const std::vector<uint32_t>& seqs = controller.Sent()[w];
        bool inOrder = seqs.size() == c.perWriter;
        for (uint32_t i = 0; inOrder && i < seqs.size(); ++i) inOrder = seqs[i] == i;
        if (!inOrder) Fail("writer " + std::to_string(w) + " lost, duplicated or reordered messages");
    }
    std::printf("rcv %u xmt %u: %u frames, %llu delivered, %llu lost, %llu markers; %d writers x %u sent\n",
                c.rcvLength, c.xmtLength, c.frames, static_cast<unsigned long long>(check.frames),
                static_cast<unsigned long long>(c.frames - check.frames),
                static_cast<unsigned long long>(check.markers), c.writers, c.perWriter);
    return gErrors.empty();
}

}  // namespace

int main(int argc, char** argv) {
    // A scale factor for a quick local run (e.g. 0.1); the suite runs the full size.
    const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
    auto n = [scale](uint32_t v) { return static_cast<uint32_t>(v * scale) + 1; };
    const Config configs[] = {
        {128, 128, n(1'200'000), 3, n(100'000), 32768},
        {2, 2, n(100'000), 2, n(25'000), 0},
        {4, 8, n(100'000), 3, n(25'000), 64},
    };
    bool ok = true;
    for (const Config& c : configs) ok = Run(c) && ok;
    for (const std::string& e : gErrors) std::printf("FAILED: %s\n", e.c_str());
    return ok ? 0 : 1;
}
