// The receive FIFO: a 64-byte ring of messages in the current map's layout, RMC counting
// them, RBSA where the receive window starts.
#include "hw/sja1000.h"

#include <algorithm>

#include "hw/sja1000_frame_bytes.h"

namespace hw {

using namespace sja;

uint8_t Sja1000::Encode(const CanFrame& frame, uint8_t* bytes) const {
    return Pelican() ? EncodeFrame(frame, bytes) : EncodeBasicFrame(frame, bytes);
}

FilterMode Sja1000::CurrentFilterMode() const {
    if (!Pelican()) return FilterMode::Basic;
    return (mod_ & MOD_AFM) ? FilterMode::Single : FilterMode::Dual;
}

void Sja1000::Receive(const CanFrame& frame) {
    if (!Accepts(filter_, CurrentFilterMode(), frame)) return;
    uint8_t bytes[kFrameBytes];
    const uint8_t n = Encode(frame, bytes);
    if (used_ + n > kFifoBytes) {
        // Dropped whole; only the first loss since the last CDO interrupts.
        if (!dos_) {
            dos_ = true;
            Raise(IR_DOI);
        }
        return;
    }
    for (uint8_t i = 0; i < n; ++i) ram_[(writePtr_ + i) % kFifoBytes] = bytes[i];
    writePtr_ = (writePtr_ + n) % kFifoBytes;
    used_ += n;
    ++rmc_;
}

void Sja1000::StoreShadow(const CanFrame& frame) {
    // The chip writes what it sends into the FIFO RAM at the write pointer without
    // making it a message, so an empty FIFO's window shows the last sent frame.
    uint8_t bytes[kFrameBytes];
    const uint8_t n = std::min<uint8_t>(Encode(frame, bytes), kFifoBytes - used_);
    for (uint8_t i = 0; i < n; ++i) ram_[(writePtr_ + i) % kFifoBytes] = bytes[i];
}

void Sja1000::ReleaseReceiveBuffer() {
    if (rmc_ == 0) return;  // nothing to release: the pointers stay where they are
    const uint8_t size = Pelican() ? StoredSize(ram_[rbsa_]) : StoredSizeBasic(ram_[(rbsa_ + 1) % kFifoBytes]);
    rbsa_ = (rbsa_ + size) % kFifoBytes;
    used_ -= std::min(size, used_);
    --rmc_;
    if (rmc_ > 0) UpdateIrq(true);
}

}  // namespace hw
