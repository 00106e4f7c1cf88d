// The other nodes of a bench's bus. Each is thread-safe: the bus calls it under the
// bus's lock while tests and front ends call its own API from other threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus_node.h"
#include "bus_stats.h"
#include "ce_export.h"
#include "log_output.h"
#include "player_log.h"
#include "recorder_file.h"

namespace hw {

class VirtualBus;

// Acknowledges every frame and sends each received frame back unchanged, in the order
// received, only while no other node has a frame waiting (so it never collides).
//
// Backlog: a ring of `capacity` frames (default 4096); when it is full a newly
// received frame is not echoed and counts as dropped.
class CEAPI EchoPeer final : public BusNode {
public:
    explicit EchoPeer(size_t capacity = 4096);

    size_t Backlog() const;
    uint64_t Echoed() const;   // frames sent back successfully
    uint64_t Dropped() const;  // frames not echoed because the backlog was full

    uint32_t BitRate() const override { return kBusBitRate; }
    std::optional<CanFrame> PendingFrame(uint64_t nowNs) override;
    bool Acknowledges() const override { return true; }
    bool Yields() const override { return true; }
    void FrameDone(const CanFrame& frame, FrameOutcome outcome, bool sender,
                   uint64_t nowNs) override;

private:
    mutable std::mutex mu_;
    std::vector<CanFrame> ring_;  // guarded by mu_, as are the counters below
    size_t head_ = 0, count_ = 0;
    uint64_t echoed_ = 0, dropped_ = 0;
};

// Sends one frame every period (from bus time `startNs` on), or back to back in saturate
// mode, the way can-utils' cangen makes traffic: identifier, length and data each fixed,
// incrementing or random. A frame that fails is not repeated: the next one goes at its
// own time. With `counter` the first four data bytes carry a little-endian count of the
// frames sent, so receivers can see gaps and order.
enum class FieldMode : uint8_t {
    Fixed,      // as in `frame`
    Increment,  // from `frame`'s value, one up per frame: identifiers wrap at their
                // format's top, lengths go 0..8, the data bytes count as a little-endian number
    Random,     // drawn anew per frame from a generator seeded with `seed`: the same
                // seed gives the same frames; lengths 0..8
};

struct GeneratorConfig {
    CanFrame frame;
    uint64_t periodNs = 1'000'000;
    uint64_t startNs = 0;
    bool saturate = false;
    bool counter = false;
    FieldMode idMode = FieldMode::Fixed;
    FieldMode dlcMode = FieldMode::Fixed;
    FieldMode dataMode = FieldMode::Fixed;
    uint64_t seed = 1;
    uint64_t count = 0;  // frames to send (each sent once, whatever its outcome); 0: no end
};

class CEAPI PeriodicGenerator final : public BusNode {
public:
    explicit PeriodicGenerator(const GeneratorConfig& config);

    void SetEnabled(bool enabled);
    uint64_t Sent() const;    // frames that went through
    uint64_t Failed() const;  // attempts that ended in an error
    bool Finished() const;    // `count` frames went out

    uint32_t BitRate() const override;
    std::optional<CanFrame> PendingFrame(uint64_t nowNs) override;
    bool Acknowledges() const override { return true; }
    void FrameDone(const CanFrame& frame, FrameOutcome outcome, bool sender,
                   uint64_t nowNs) override;
    uint64_t NextChangeNs(uint64_t nowNs) const override;

private:
    CanFrame NextFrameLocked() const;
    void PrepareLocked();
    uint64_t RandomLocked();

    const GeneratorConfig config_;
    mutable std::mutex mu_;
    bool enabled_ = true;     // guarded by mu_, as are the fields below
    uint64_t nextDueNs_;
    uint32_t sequence_ = 0;
    uint64_t sent_ = 0, failed_ = 0;
    uint64_t made_ = 0;       // frames done with (sent or failed)
    uint64_t random_;         // the random generator's state
    CanFrame frame_;          // the frame offered until it is done with
};

// Keeps every frame seen on the bus with its bus time: frames sent by other nodes,
// successful or not (the outcome tells). Does not acknowledge unless told to, so that
// it never changes what it watches. With a file it also writes every frame, error frame
// and controller event there as it happens (see recorder_file.h).
//
// Capacity: `capacity` frames (default 65536), allocated at construction; when full the
// oldest is dropped.
struct RecordedFrame {
    CanFrame frame;
    uint64_t startNs = 0;  // start of frame
    uint64_t endNs = 0;    // end of frame (or of its error frame)
    FrameOutcome outcome = FrameOutcome::Success;
};

class CEAPI Recorder final : public BusNode {
public:
    explicit Recorder(size_t capacity = 65536, bool acknowledges = false);

    std::vector<RecordedFrame> Frames() const;  // oldest first
    // Only the frames that ended successfully.
    std::vector<CanFrame> GoodFrames() const;
    size_t Count() const;
    uint64_t Dropped() const;
    void Clear();
    // Waits (real time) until at least `count` frames are held; false on time-out.
    bool WaitForCount(size_t count, unsigned timeoutMs) const;

    // Set before the recorder is attached to a bus.
    void SetFile(std::unique_ptr<RecorderFile> file) { file_ = std::move(file); }
    RecorderFile* File() const { return file_.get(); }
    // Waits until the file holds everything recorded so far (true without a file).
    bool Flush(unsigned timeoutMs = 5000) const;

    uint32_t BitRate() const override { return kBusBitRate; }
    std::optional<CanFrame> PendingFrame(uint64_t) override { return std::nullopt; }
    bool Acknowledges() const override { return acknowledges_; }
    bool SendsActiveErrorFlags() const override { return false; }
    void FrameStarted(const CanFrame& frame, bool sender, uint64_t nowNs) override;
    void FrameDone(const CanFrame& frame, FrameOutcome outcome, bool sender,
                   uint64_t nowNs) override;
    void ObserveFrame(const FrameEvent& event) override;
    void ObserveController(const ControllerEvent& event) override;

private:
    const size_t capacity_;
    const bool acknowledges_;
    std::unique_ptr<RecorderFile> file_;  // the bus thread only, once attached
    mutable std::mutex mu_;
    mutable std::condition_variable grew_;
    std::vector<RecordedFrame> ring_;  // guarded by mu_, as are the fields below
    size_t head_ = 0, count_ = 0;
    uint64_t dropped_ = 0;
    uint64_t startNs_ = 0;
};

// Destroys frames on purpose (error frames), to push other nodes into error states.
// Each destroyed frame costs its sender 8 on the transmit error counter and every
// other receiver 1 on its receive error counter; it is then retried as usual.
enum class FaultMode {
    Off,       // a well-behaved node
    Count,     // destroy the next N frames, then Off
    Matching,  // destroy frames whose identifier matches (id & mask) == (pattern & mask)
    Always,    // destroy every frame
};

// Besides destroying frames, the node carries the bus's other faults:
// - CorruptNext: the next N frames that have a given field (a FrameSegment: identifier
//   parts, control bits, data, CRC, delimiters, end of frame) get one bit of it flipped on
//   the wire, so every node samples it inverted (see CorruptionBit for which bit); each
//   side detects what the chip would, with the type and field the datasheet's error code
//   table gives.
// - HoldDominant: the bus reads dominant for N bit times, at once or from a bus time (a
//   stuck transceiver); every node meets errors and the counting rules for dominant bits
//   after error flags, then the bus recovers. In the first two bits of intermission it is
//   an overload condition instead: an overload frame, no error.
// - OverloadAfter: an overload frame after each of the next N frames; it delays the next
//   frame by its length and changes no counter.
class CEAPI FaultyNode final : public BusNode {
public:
    // `bus` (optional) is woken when a hold is requested.
    explicit FaultyNode(bool acknowledges = true, VirtualBus* bus = nullptr);

    void DestroyNext(unsigned frames);
    void DestroyMatching(uint32_t id, uint32_t mask, bool extended);
    void DestroyAlways();
    void Stop();  // destroys nothing more (other faults stay as requested)
    FaultMode Mode() const;
    uint64_t Destroyed() const;

    // `bit` >= 0: the field's bit at that position instead of the chosen one.
    void CorruptNext(uint8_t segment, unsigned frames, int bit = -1);
    uint64_t Corrupted() const;  // frames corrupted so far
    void HoldDominant(uint64_t bits, uint64_t atNs = 0);
    uint64_t Holds() const;      // holds carried out
    void OverloadAfter(unsigned frames);
    uint64_t Overloads() const;  // overload frames sent

    uint32_t BitRate() const override { return kBusBitRate; }
    std::optional<CanFrame> PendingFrame(uint64_t) override { return std::nullopt; }
    bool Acknowledges() const override { return acknowledges_; }
    void FrameDone(const CanFrame&, FrameOutcome, bool, uint64_t) override {}
    bool DestroysFrame(const CanFrame& frame, uint64_t nowNs) override;
    std::optional<uint32_t> FlipsBit(const CanFrame& frame, const FrameWire& wire, uint64_t nowNs) override;
    uint64_t DominantHoldDueNs() const override;
    uint64_t TakeDominantHold(uint64_t nowNs) override;
    bool RequestsOverload(const CanFrame& frame, uint64_t nowNs) override;
    uint64_t NextChangeNs(uint64_t nowNs) const override { return DominantHoldDueNs(); }

private:
    const bool acknowledges_;
    VirtualBus* const bus_;
    mutable std::mutex mu_;
    FaultMode mode_ = FaultMode::Off;  // guarded by mu_, as are the fields below
    unsigned remaining_ = 0;
    uint32_t id_ = 0, mask_ = 0;
    bool extended_ = false;
    uint64_t destroyed_ = 0;
    uint8_t corruptSegment_ = 0;
    unsigned corruptRemaining_ = 0;
    int corruptBit_ = -1;
    uint64_t corrupted_ = 0;
    uint64_t holdBits_ = 0, holdAtNs_ = kNever, holds_ = 0;
    unsigned overloadRemaining_ = 0;
    uint64_t overloads_ = 0;
};

// Sends frames a test queues, in order, retrying each until it succeeds (or once, with
// retries off); keeps what it received and the outcome of every attempt.
class CEAPI ScriptedSender final : public BusNode {
public:
    struct Attempt {
        CanFrame frame;
        FrameOutcome outcome;
        uint64_t endNs;
    };

    // `bus` (optional) is woken when a frame is queued.
    explicit ScriptedSender(VirtualBus* bus = nullptr, bool acknowledges = true);

    void Send(const CanFrame& frame);
    void SetRetry(bool retry);
    void SetBitRate(uint32_t bitRate);  // default kBusBitRate
    size_t Queued() const;
    std::vector<Attempt> Attempts() const;
    std::vector<CanFrame> Received() const;  // frames received successfully

    uint32_t BitRate() const override;
    std::optional<CanFrame> PendingFrame(uint64_t nowNs) override;
    bool Acknowledges() const override { return acknowledges_; }
    void FrameDone(const CanFrame& frame, FrameOutcome outcome, bool sender,
                   uint64_t nowNs) override;

private:
    VirtualBus* const bus_;
    const bool acknowledges_;
    mutable std::mutex mu_;
    std::vector<CanFrame> queue_;  // guarded by mu_, as are the fields below
    size_t next_ = 0;
    bool retry_ = true;
    uint32_t bitRate_ = kBusBitRate;
    std::vector<Attempt> attempts_;
    std::vector<CanFrame> received_;
};

// Plays a log back onto the bus as a node of it: each frame arbitrates, needs an
// acknowledgement and is retried after an error, like a controller's, so a driver
// receives the traffic as it would from the network the log was taken on. The first
// frame is due `startNs` after the player's first look at the bus (bus time 0 on a
// virtual clock stepped from the start; the bus thread's start on a real-time one), each
// further one at its offset in the log divided by `speed`. A frame that cannot start on
// time (the bus busy, arbitration lost, a retry) goes as soon as the bus allows and
// counts as late with its delay. With `loop` the log starts over after its last frame,
// the next pass's first frame due at the last one's time.
struct PlayerConfig {
    std::vector<PlayedFrame> frames;  // from ReadPlayerLog
    double speed = 1.0;
    bool loop = false;
    uint64_t startNs = 0;
    bool acknowledges = true;
};

class CEAPI LogPlayer final : public BusNode {
public:
    explicit LogPlayer(PlayerConfig config);

    size_t FrameCount() const { return frames_.size(); }
    uint64_t Sent() const;        // frames that went through
    uint64_t Failed() const;      // attempts that ended in an error (each retried)
    uint64_t Late() const;        // frames that started after their time
    uint64_t DelayNs() const;     // how late they started, added up
    uint64_t MaxDelayNs() const;  // the latest start
    uint64_t Passes() const;      // passes over the whole log completed
    bool Finished() const;        // every frame went (never with loop)
    // Bus time the frame with index `i` of the current pass is due; kNever before the
    // player first looked at the bus.
    uint64_t DueNs(size_t i) const;

    uint32_t BitRate() const override { return kBusBitRate; }
    std::optional<CanFrame> PendingFrame(uint64_t nowNs) override;
    bool Acknowledges() const override { return acknowledges_; }
    void FrameStarted(const CanFrame& frame, bool sender, uint64_t nowNs) override;
    void FrameDone(const CanFrame& frame, FrameOutcome outcome, bool sender, uint64_t nowNs) override;
    uint64_t NextChangeNs(uint64_t nowNs) const override;

private:
    static std::vector<PlayedFrame> Scaled(std::vector<PlayedFrame> frames, double speed);
    void StartLocked(uint64_t nowNs) const;
    uint64_t DueLocked(size_t i) const;

    const std::vector<PlayedFrame> frames_;  // offsets divided by the speed
    const bool loop_;
    const uint64_t startNs_;
    const bool acknowledges_;
    mutable std::mutex mu_;
    mutable bool started_ = false;  // guarded by mu_, as are the fields below
    mutable uint64_t originNs_ = 0;
    size_t next_ = 0;
    uint64_t passes_ = 0;
    uint64_t startedNs_ = 0;  // start of frame of the attempt on the bus
    uint64_t sent_ = 0, failed_ = 0, late_ = 0, delayNs_ = 0, maxDelayNs_ = 0;
};

// Watches the bus and, once per interval of bus time, prints what it carried in the
// manner of can-utils' canbusload (see FormatMonitorLine), keeping the figures of the
// last interval for tests. The figures are those of VirtualBus::Statistics(), gathered
// from the same events: intervals end at multiples of `intervalNs` from bus time 0; a
// frame counts whole in the interval it ends in (one ending at an interval's end is in it).
//
// With `wakeAtIntervals` (a real-time bus) the node asks the bus to wake at each
// interval's end, so a quiet bus still prints; on a virtual clock intervals end as its
// time passes them, and the node never keeps the bus from being idle.
class CEAPI BusMonitor final : public BusNode {
public:
    // `out` null: figures only.
    BusMonitor(std::string busName, uint64_t intervalNs, std::unique_ptr<LogOutput> out, bool wakeAtIntervals);

    BusFigures LastInterval() const;  // the last interval that ended (all zero before)
    uint64_t Intervals() const;       // intervals ended so far
    LogOutput* Output() const { return out_.get(); }
    // Waits until every line so far was printed (true without an output).
    bool Flush(unsigned timeoutMs = 5000) const;

    uint32_t BitRate() const override { return kBusBitRate; }
    std::optional<CanFrame> PendingFrame(uint64_t) override { return std::nullopt; }
    bool Acknowledges() const override { return false; }
    bool SendsActiveErrorFlags() const override { return false; }
    void FrameDone(const CanFrame&, FrameOutcome, bool, uint64_t) override {}
    void IdleTime(uint64_t fromNs, uint64_t toNs, uint64_t bitTimeNs) override;
    uint64_t NextChangeNs(uint64_t nowNs) const override;
    void ObserveFrame(const FrameEvent& event) override;
    void ObserveController(const ControllerEvent& event) override;

private:
    // Ends every interval that ends before `nowNs` (or at it, with `inclusive`).
    void EndIntervalsLocked(uint64_t nowNs, bool inclusive);

    const std::string busName_;
    const uint64_t intervalNs_;
    const std::unique_ptr<LogOutput> out_;
    const bool wake_;
    mutable std::mutex mu_;
    BusStatistics current_;  // guarded by mu_, as are the fields below
    BusFigures last_;
    uint64_t endNs_;         // end of the current interval
    uint64_t intervals_ = 0;
    uint32_t bitRate_ = 0;   // the last frame's, or the bus's bit time's
};

// The monitor's line for one interval, with its newline, into `out` (`size` bytes, at
// least 2; controllers that do not fit are left out, the rest cut); answers its length:
//
//   (12.000000) Main@1000k   8403   999963  99.9%  std 8403 ext 0 rtr 0 err 0  Card1 error-active 0/0
//
// the end of the interval in bus seconds, the bus and its rate, the frames that ended
// well, their bits on the wire (stuff bits and error frames included), the load, the
// frames by kind and the error frames, then each controller with its state and
// TXERR/RXERR. `bitRate` 0 prints the rate as "?".
CEAPI size_t FormatMonitorLine(std::string_view busName, uint32_t bitRate, const BusFigures& figures, char* out,
                         size_t size);

}  // namespace hw
