// Registers and bits of the SJA1000-type controller in PeliCAN mode, as the driver uses
// them: register numbers are offsets from the card's I/O base, names are the datasheet's
// mnemonics, bits are grouped under their register.
#pragma once

#include "ce_compat.h"
#include "windows.h"

namespace sja {

// ---- Register numbers ----
const BYTE MOD = 0;    // mode
const BYTE CMR = 1;    // command (write only; reads 0)
const BYTE SR = 2;     // status
const BYTE IR = 3;     // interrupt (read clears all but RI)
const BYTE IER = 4;    // interrupt enable
const BYTE BTR0 = 6;   // bus timing 0
const BYTE BTR1 = 7;   // bus timing 1
const BYTE OCR = 8;    // output control
const BYTE EWLR = 13;  // error warning limit
const BYTE CDR = 31;   // clock divider

// Acceptance code and mask (reset mode only), most significant byte first.
const BYTE ACR0 = 16;
const BYTE AMR0 = 20;
const BYTE kAcceptanceBytes = 4;

// Transmit buffer (write) / receive buffer (read) in operating mode.
const BYTE FI = 16;        // frame information
const BYTE ID1 = 17;       // first identifier byte, both formats
const BYTE ID2 = 18;
const BYTE ID3 = 19;       // extended format only
const BYTE ID4 = 20;       // extended format only
const BYTE SFF_DATA = 19;  // first data byte, standard frame
const BYTE EFF_DATA = 21;  // first data byte, extended frame
const BYTE kMaxDataBytes = 8;

// ---- MOD ----
const BYTE MOD_RM = 0x01;   // reset mode
const BYTE MOD_LOM = 0x02;  // listen only
const BYTE MOD_AFM = 0x08;  // acceptance filter mode: 1 single, 0 dual

// ---- CMR ----
const BYTE CMR_TR = 0x01;   // transmission request
const BYTE CMR_AT = 0x02;   // abort transmission
const BYTE CMR_RRB = 0x04;  // release receive buffer
const BYTE CMR_CDO = 0x08;  // clear data overrun
// Bits 7..5 carry no command; a command keeps what they read (0 on a datasheet
// controller, see CtrlCommand), and clears bits 4..0.
const BYTE CMR_KEEP_MASK = 0xE0;
const BYTE CMR_BIT6 = 0x40;
const BYTE CMR_BIT7 = 0x80;
// What initialisation and reset write in one go: abort, release and clear, bits 7 and 6 set.
const BYTE CMR_RESET_VALUE = CMR_BIT7 | CMR_BIT6 | CMR_CDO | CMR_RRB | CMR_AT;

// ---- SR ----
const BYTE SR_DOS = 0x02;  // data overrun status
const BYTE SR_TBS = 0x04;  // transmit buffer status (1 = free)
const BYTE SR_ES = 0x40;   // error status (warning limit reached)
const BYTE SR_BS = 0x80;   // bus status (1 = bus-off)

// ---- IR / IER (same bit positions) ----
const BYTE IR_RI = 0x01;   // receive
const BYTE IR_TI = 0x02;   // transmit
const BYTE IR_EI = 0x04;   // error warning
const BYTE IR_DOI = 0x08;  // data overrun
const BYTE IR_WUI = 0x10;  // wake-up (never enabled)
const BYTE IR_EPI = 0x20;  // error passive
const BYTE IR_ALI = 0x40;  // arbitration lost (never enabled)
const BYTE IR_BEI = 0x80;  // bus error
// The events the driver services; also the value it enables in IER.
const BYTE IR_SERVICED = IR_RI | IR_TI | IR_EI | IR_DOI | IR_EPI | IR_BEI;
// Any of these gives one error status message.
const BYTE IR_ANY_ERROR = IR_EI | IR_EPI | IR_BEI;
// Bits that only latch when enabled, and the driver never enables them: set, they mean
// no controller answers (a floating port reads all ones).
const BYTE IR_NEVER_ENABLED = static_cast<BYTE>(~IR_SERVICED);
const BYTE IER_NONE = 0x00;

// ---- OCR ----
const BYTE OCR_MODE_NORMAL = 0x02;  // OCMODE = 10
const BYTE OCR_TN0 = 0x08;          // TX0 pull-down
const BYTE OCR_TP0 = 0x10;          // TX0 pull-up
// Normal output mode, TX0 push-pull, TX1 floating: the card's wiring.
const BYTE OCR_CARD_VALUE = OCR_TP0 | OCR_TN0 | OCR_MODE_NORMAL;

// ---- EWLR ----
const BYTE EWLR_DEFAULT = 96;

// ---- CDR ----
const BYTE CDR_CD0 = 0x01;      // clock divider bit 0
const BYTE CDR_CBP = 0x40;      // comparator bypass
const BYTE CDR_PELICAN = 0x80;  // PeliCAN mode

// ---- FI (frame information) ----
const BYTE FI_FF = 0x80;        // frame format: 1 extended
const BYTE FI_RTR = 0x40;       // remote frame
const BYTE FI_DLC_MASK = 0x0F;  // data length code

// ---- Identifier packing ----
const UINT32 SFF_ID_SHIFT1 = 3;  // ID1 = id >> 3
const UINT32 SFF_ID_SHIFT2 = 5;  // ID2 = id << 5 (bits 2..0 in 7..5)
const UINT32 EFF_ID_SHIFT1 = 21;
const UINT32 EFF_ID_SHIFT2 = 13;
const UINT32 EFF_ID_SHIFT3 = 5;
const UINT32 EFF_ID_SHIFT4 = 3;  // ID4 = id << 3 (bits 4..0 in 7..3)

CE_STATIC_ASSERT(OCR_CARD_VALUE == 0x1A, OCR_CARD_VALUE_is_1Ah);
CE_STATIC_ASSERT(CMR_RESET_VALUE == 0xCE, CMR_RESET_VALUE_is_CEh);
CE_STATIC_ASSERT(IR_SERVICED == 0xAF, IR_SERVICED_is_AFh);
CE_STATIC_ASSERT(IR_NEVER_ENABLED == (IR_WUI | IR_ALI), IR_NEVER_ENABLED_is_WUI_ALI);

}  // namespace sja
