// The other nodes of a bench's bus. Each is thread-safe: the bus calls it under the
// bus's lock while tests and front ends call its own API from other threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "bus_node.h"
#include "recorder_file.h"

namespace hw {

class VirtualBus;

// Acknowledges every frame and sends each received frame back unchanged, in the order
// received, only while no other node has a frame waiting (so it never collides).
//
// Backlog: a ring of `capacity` frames (default 4096); when it is full a newly
// received frame is not echoed and counts as dropped.
class EchoPeer final : public BusNode {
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

// Sends one frame with a given identifier and data pattern every period (from bus time
// `startNs` on), or back to back in saturate mode. A frame that fails is not repeated:
// the next one goes at its own time. With `counter` the first four data bytes carry a
// little-endian count of the frames sent, so receivers can see gaps and order.
struct GeneratorConfig {
    CanFrame frame;
    uint64_t periodNs = 1'000'000;
    uint64_t startNs = 0;
    bool saturate = false;
    bool counter = false;
};

class PeriodicGenerator final : public BusNode {
public:
    explicit PeriodicGenerator(const GeneratorConfig& config);

    void SetEnabled(bool enabled);
    uint64_t Sent() const;    // frames that went through
    uint64_t Failed() const;  // attempts that ended in an error

    uint32_t BitRate() const override;
    std::optional<CanFrame> PendingFrame(uint64_t nowNs) override;
    bool Acknowledges() const override { return true; }
    void FrameDone(const CanFrame& frame, FrameOutcome outcome, bool sender,
                   uint64_t nowNs) override;
    uint64_t NextChangeNs(uint64_t nowNs) const override;

private:
    CanFrame NextFrameLocked() const;

    const GeneratorConfig config_;
    mutable std::mutex mu_;
    bool enabled_ = true;     // guarded by mu_, as are the fields below
    uint64_t nextDueNs_;
    uint32_t sequence_ = 0;
    uint64_t sent_ = 0, failed_ = 0;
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

class Recorder final : public BusNode {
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

class FaultyNode final : public BusNode {
public:
    explicit FaultyNode(bool acknowledges = true);

    void DestroyNext(unsigned frames);
    void DestroyMatching(uint32_t id, uint32_t mask, bool extended);
    void DestroyAlways();
    void Stop();
    FaultMode Mode() const;
    uint64_t Destroyed() const;

    uint32_t BitRate() const override { return kBusBitRate; }
    std::optional<CanFrame> PendingFrame(uint64_t) override { return std::nullopt; }
    bool Acknowledges() const override { return acknowledges_; }
    void FrameDone(const CanFrame&, FrameOutcome, bool, uint64_t) override {}
    bool DestroysFrame(const CanFrame& frame, uint64_t nowNs) override;

private:
    const bool acknowledges_;
    mutable std::mutex mu_;
    FaultMode mode_ = FaultMode::Off;  // guarded by mu_, as are the fields below
    unsigned remaining_ = 0;
    uint32_t id_ = 0, mask_ = 0;
    bool extended_ = false;
    uint64_t destroyed_ = 0;
};

// Sends frames a test queues, in order, retrying each until it succeeds (or once, with
// retries off); keeps what it received and the outcome of every attempt.
class ScriptedSender final : public BusNode {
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

}  // namespace hw
