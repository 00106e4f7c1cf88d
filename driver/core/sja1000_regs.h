// Registers and bits of the SJA1000-type controller in PeliCAN mode, as the driver uses
// them: register numbers are offsets from the card's I/O base, names are the datasheet's
// mnemonics, bits are grouped under their register.
#pragma once

#include <cstdint>

namespace sja {

// ---- Register numbers ----
inline constexpr uint8_t MOD = 0;    // mode
inline constexpr uint8_t CMR = 1;    // command (write only; reads 0)
inline constexpr uint8_t SR = 2;     // status
inline constexpr uint8_t IR = 3;     // interrupt (read clears all but RI)
inline constexpr uint8_t IER = 4;    // interrupt enable
inline constexpr uint8_t BTR0 = 6;   // bus timing 0
inline constexpr uint8_t BTR1 = 7;   // bus timing 1
inline constexpr uint8_t OCR = 8;    // output control
inline constexpr uint8_t EWLR = 13;  // error warning limit
inline constexpr uint8_t CDR = 31;   // clock divider

// Acceptance code and mask (reset mode only), most significant byte first.
inline constexpr uint8_t ACR0 = 16;
inline constexpr uint8_t AMR0 = 20;
inline constexpr uint8_t kAcceptanceBytes = 4;

// Transmit buffer (write) / receive buffer (read) in operating mode.
inline constexpr uint8_t FI = 16;        // frame information
inline constexpr uint8_t ID1 = 17;       // first identifier byte, both formats
inline constexpr uint8_t ID2 = 18;
inline constexpr uint8_t ID3 = 19;       // extended format only
inline constexpr uint8_t ID4 = 20;       // extended format only
inline constexpr uint8_t SFF_DATA = 19;  // first data byte, standard frame
inline constexpr uint8_t EFF_DATA = 21;  // first data byte, extended frame
inline constexpr uint8_t kMaxDataBytes = 8;

// ---- MOD ----
inline constexpr uint8_t MOD_RM = 0x01;   // reset mode
inline constexpr uint8_t MOD_LOM = 0x02;  // listen only
inline constexpr uint8_t MOD_AFM = 0x08;  // acceptance filter mode: 1 single, 0 dual

// ---- CMR ----
inline constexpr uint8_t CMR_TR = 0x01;   // transmission request
inline constexpr uint8_t CMR_AT = 0x02;   // abort transmission
inline constexpr uint8_t CMR_RRB = 0x04;  // release receive buffer
inline constexpr uint8_t CMR_CDO = 0x08;  // clear data overrun
// Bits 7..5 carry no command; a command keeps what they read, and clears bits 4..0.
inline constexpr uint8_t CMR_KEEP_MASK = 0xE0;
inline constexpr uint8_t CMR_BIT6 = 0x40;
inline constexpr uint8_t CMR_BIT7 = 0x80;
// What initialisation and reset write in one go: abort, release and clear, bits 7 and 6 set.
inline constexpr uint8_t CMR_RESET_VALUE = CMR_BIT7 | CMR_BIT6 | CMR_CDO | CMR_RRB | CMR_AT;

// ---- SR ----
inline constexpr uint8_t SR_DOS = 0x02;  // data overrun status
inline constexpr uint8_t SR_TBS = 0x04;  // transmit buffer status (1 = free)
inline constexpr uint8_t SR_ES = 0x40;   // error status (warning limit reached)
inline constexpr uint8_t SR_BS = 0x80;   // bus status (1 = bus-off)

// ---- IR / IER (same bit positions) ----
inline constexpr uint8_t IR_RI = 0x01;   // receive
inline constexpr uint8_t IR_TI = 0x02;   // transmit
inline constexpr uint8_t IR_EI = 0x04;   // error warning
inline constexpr uint8_t IR_DOI = 0x08;  // data overrun
inline constexpr uint8_t IR_WUI = 0x10;  // wake-up (never enabled)
inline constexpr uint8_t IR_EPI = 0x20;  // error passive
inline constexpr uint8_t IR_ALI = 0x40;  // arbitration lost (never enabled)
inline constexpr uint8_t IR_BEI = 0x80;  // bus error
// The events the driver services; also the value it enables in IER.
inline constexpr uint8_t IR_SERVICED = IR_RI | IR_TI | IR_EI | IR_DOI | IR_EPI | IR_BEI;
// Any of these gives one error status message.
inline constexpr uint8_t IR_ANY_ERROR = IR_EI | IR_EPI | IR_BEI;
// Bits that only latch when enabled, and the driver never enables them: set, they mean
// no controller answers (a floating port reads all ones).
inline constexpr uint8_t IR_NEVER_ENABLED = static_cast<uint8_t>(~IR_SERVICED);
inline constexpr uint8_t IER_NONE = 0x00;

// ---- OCR ----
inline constexpr uint8_t OCR_MODE_NORMAL = 0x02;  // OCMODE = 10
inline constexpr uint8_t OCR_TN0 = 0x08;          // TX0 pull-down
inline constexpr uint8_t OCR_TP0 = 0x10;          // TX0 pull-up
// Normal output mode, TX0 push-pull, TX1 floating: the card's wiring.
inline constexpr uint8_t OCR_CARD_VALUE = OCR_TP0 | OCR_TN0 | OCR_MODE_NORMAL;

// ---- EWLR ----
inline constexpr uint8_t EWLR_DEFAULT = 96;

// ---- CDR ----
inline constexpr uint8_t CDR_CD0 = 0x01;      // clock divider bit 0
inline constexpr uint8_t CDR_CBP = 0x40;      // comparator bypass
inline constexpr uint8_t CDR_PELICAN = 0x80;  // PeliCAN mode

// ---- FI (frame information) ----
inline constexpr uint8_t FI_FF = 0x80;        // frame format: 1 extended
inline constexpr uint8_t FI_RTR = 0x40;       // remote frame
inline constexpr uint8_t FI_DLC_MASK = 0x0F;  // data length code

// ---- Identifier packing ----
inline constexpr uint32_t SFF_ID_SHIFT1 = 3;  // ID1 = id >> 3
inline constexpr uint32_t SFF_ID_SHIFT2 = 5;  // ID2 = id << 5 (bits 2..0 in 7..5)
inline constexpr uint32_t EFF_ID_SHIFT1 = 21;
inline constexpr uint32_t EFF_ID_SHIFT2 = 13;
inline constexpr uint32_t EFF_ID_SHIFT3 = 5;
inline constexpr uint32_t EFF_ID_SHIFT4 = 3;  // ID4 = id << 3 (bits 4..0 in 7..3)

static_assert(OCR_CARD_VALUE == 0x1A);
static_assert(CMR_RESET_VALUE == 0xCE);
static_assert(IR_SERVICED == 0xAF);
static_assert(IR_NEVER_ENABLED == (IR_WUI | IR_ALI));

}  // namespace sja
