// The controller's register map with the datasheet's mnemonics: register numbers are offsets
// from the card's I/O base, bits and fields are grouped under their register.
//
// The driver keeps a copy of its own (driver/core/sja1000_regs.h) with the same spelling for
// every name both use. The two are kept apart on purpose: the driver's suites run against
// this model, so a wrong value in either copy shows as a failure rather than agreeing with
// itself.
#pragma once

#include <cstdint>

namespace hw::sja {

// ---- PeliCAN register numbers ----
inline constexpr uint8_t MOD = 0;     // mode
inline constexpr uint8_t CMR = 1;     // command (write only; reads 0)
inline constexpr uint8_t SR = 2;      // status
inline constexpr uint8_t IR = 3;      // interrupt (read clears all but RI)
inline constexpr uint8_t IER = 4;     // interrupt enable
inline constexpr uint8_t BTR0 = 6;    // bus timing 0
inline constexpr uint8_t BTR1 = 7;    // bus timing 1
inline constexpr uint8_t OCR = 8;     // output control
inline constexpr uint8_t TEST = 9;    // test (not modelled: reads 0)
inline constexpr uint8_t ALC = 11;    // arbitration lost capture
inline constexpr uint8_t ECC = 12;    // error code capture
inline constexpr uint8_t EWLR = 13;   // error warning limit
inline constexpr uint8_t RXERR = 14;  // receive error counter
inline constexpr uint8_t TXERR = 15;  // transmit error counter
inline constexpr uint8_t RMC = 29;    // receive message counter
inline constexpr uint8_t RBSA = 30;   // receive buffer start address
inline constexpr uint8_t CDR = 31;    // clock divider

// Acceptance code and mask (reset mode only), most significant byte first.
inline constexpr uint8_t ACR0 = 16;
inline constexpr uint8_t AMR0 = 20;
inline constexpr uint8_t kAcceptanceBytes = 4;

// Transmit buffer (write) / receive window (read) in operating mode: a frame's bytes as the
// receive FIFO holds them (see "Frame bytes" below).
inline constexpr uint8_t FI = 16;        // frame information
inline constexpr uint8_t ID1 = 17;       // first identifier byte, both formats
inline constexpr uint8_t ID2 = 18;
inline constexpr uint8_t ID3 = 19;       // extended format only
inline constexpr uint8_t ID4 = 20;       // extended format only
inline constexpr uint8_t SFF_DATA = 19;  // first data byte, standard frame
inline constexpr uint8_t EFF_DATA = 21;  // first data byte, extended frame
inline constexpr uint8_t kMaxDataBytes = 8;
inline constexpr uint8_t kFrameBytes = 13;  // FI to the last data byte of an extended frame

// The chip decodes 7 address bits; the card's window reaches the first 32 of them. Beyond it
// lie the receive FIFO's RAM and the transmit buffer (the same bytes as FI.. in operating mode).
inline constexpr uint8_t kPortMask = 0x1F;
inline constexpr uint8_t kAddressMask = 0x7F;
inline constexpr uint8_t RX_FIFO_RAM = 32;  // 32..95
inline constexpr uint8_t kFifoBytes = 64;
inline constexpr uint8_t TX_BUFFER_RAM = 96;  // 96..108

// ---- BasicCAN register numbers (after hardware reset, until CDR.7 is set) ----
namespace basic {
inline constexpr uint8_t CR = 0;      // control
inline constexpr uint8_t CMR = 1;     // command (reads FFh)
inline constexpr uint8_t SR = 2;      // status
inline constexpr uint8_t IR = 3;      // interrupt
inline constexpr uint8_t ACR = 4;     // acceptance code (reset mode only)
inline constexpr uint8_t AMR = 5;     // acceptance mask (reset mode only)
inline constexpr uint8_t BTR0 = 6;    // bus timing 0 (reset mode only)
inline constexpr uint8_t BTR1 = 7;    // bus timing 1 (reset mode only)
inline constexpr uint8_t OCR = 8;     // output control (reset mode only)
inline constexpr uint8_t TXBUF = 10;  // transmit buffer, 10..19
inline constexpr uint8_t RXBUF = 20;  // receive buffer, 20..29
inline constexpr uint8_t UNUSED = 30; // reads FFh
inline constexpr uint8_t CDR = 31;    // clock divider
inline constexpr uint8_t kBufferBytes = 10;  // two descriptor bytes and eight data bytes
inline constexpr uint8_t kHidden = 0xFF;     // what a register out of its mode reads
}  // namespace basic

// ---- MOD ----
inline constexpr uint8_t MOD_RM = 0x01;   // reset mode
inline constexpr uint8_t MOD_LOM = 0x02;  // listen only
inline constexpr uint8_t MOD_STM = 0x04;  // self test
inline constexpr uint8_t MOD_AFM = 0x08;  // acceptance filter mode: 1 single, 0 dual
inline constexpr uint8_t MOD_SM = 0x10;   // sleep
inline constexpr uint8_t MOD_MASK = 0x1F; // the bits that exist; 7..5 read 0

// ---- CMR ----
inline constexpr uint8_t CMR_TR = 0x01;   // transmission request
inline constexpr uint8_t CMR_AT = 0x02;   // abort transmission
inline constexpr uint8_t CMR_RRB = 0x04;  // release receive buffer
inline constexpr uint8_t CMR_CDO = 0x08;  // clear data overrun
inline constexpr uint8_t CMR_SRR = 0x10;  // self reception request
inline constexpr uint8_t CMR_GTS = 0x10;  // BasicCAN: go to sleep (1) or wake up (0)

// ---- SR ----
inline constexpr uint8_t SR_RBS = 0x01;  // receive buffer status
inline constexpr uint8_t SR_DOS = 0x02;  // data overrun status
inline constexpr uint8_t SR_TBS = 0x04;  // transmit buffer status (1 = free)
inline constexpr uint8_t SR_TCS = 0x08;  // transmission complete
inline constexpr uint8_t SR_RS = 0x10;   // receive status
inline constexpr uint8_t SR_TS = 0x20;   // transmit status
inline constexpr uint8_t SR_ES = 0x40;   // error status (warning limit reached)
inline constexpr uint8_t SR_BS = 0x80;   // bus status (1 = bus-off)

// ---- IR / IER (same bit positions) ----
inline constexpr uint8_t IR_RI = 0x01;   // receive
inline constexpr uint8_t IR_TI = 0x02;   // transmit
inline constexpr uint8_t IR_EI = 0x04;   // error warning
inline constexpr uint8_t IR_DOI = 0x08;  // data overrun
inline constexpr uint8_t IR_WUI = 0x10;  // wake-up
inline constexpr uint8_t IR_EPI = 0x20;  // error passive
inline constexpr uint8_t IR_ALI = 0x40;  // arbitration lost
inline constexpr uint8_t IR_BEI = 0x80;  // bus error
// BasicCAN's IR has the first five; bits 7..5 read 1.
inline constexpr uint8_t IR_BASIC_MASK = 0x1F;
inline constexpr uint8_t IR_BASIC_ONES = 0xE0;

// ---- BTR0 / BTR1: bit timing ----
inline constexpr uint8_t BTR0_BRP_MASK = 0x3F;   // baud rate prescaler: tq = 2 (BRP + 1) / crystal
inline constexpr uint8_t BTR0_SJW_MASK = 0xC0;   // synchronisation jump width - 1
inline constexpr uint8_t BTR0_SJW_SHIFT = 6;
inline constexpr uint8_t BTR1_TSEG1_MASK = 0x0F; // time segment 1 - 1
inline constexpr uint8_t BTR1_TSEG2_MASK = 0x70; // time segment 2 - 1
inline constexpr uint8_t BTR1_TSEG2_SHIFT = 4;
inline constexpr uint8_t BTR1_SAM = 0x80;        // sample three times
inline constexpr uint32_t kDefaultCrystalHz = 16'000'000;

// The bit rate BTR0/BTR1 give at a crystal: a time quantum is 2 (BRP + 1) crystal clocks,
// and a bit the synchronisation segment's quantum plus both time segments (each field
// holds its count less one). SJW and SAM do not change the rate.
constexpr uint32_t TimingBitRate(uint32_t crystalHz, uint8_t btr0, uint8_t btr1) {
    constexpr uint32_t kClocksPerPrescale = 2, kSyncSegQuanta = 1;
    const uint32_t prescaler = (btr0 & BTR0_BRP_MASK) + 1u;
    const uint32_t tseg1 = (btr1 & BTR1_TSEG1_MASK) + 1u;
    const uint32_t tseg2 = ((btr1 & BTR1_TSEG2_MASK) >> BTR1_TSEG2_SHIFT) + 1u;
    return crystalHz / (kClocksPerPrescale * prescaler * (kSyncSegQuanta + tseg1 + tseg2));
}
static_assert(TimingBitRate(kDefaultCrystalHz, 0x00, 0x14) == 1'000'000);
static_assert(TimingBitRate(kDefaultCrystalHz, 0x00, 0x1C) == 500'000);

// ---- ALC ----
inline constexpr uint8_t ALC_BITNO_MASK = 0x1F;  // bit position where arbitration was lost

// ---- ECC: error code, direction and segment ----
inline constexpr uint8_t ECC_BIT = 0x00;
inline constexpr uint8_t ECC_FORM = 0x40;
inline constexpr uint8_t ECC_STUFF = 0x80;
inline constexpr uint8_t ECC_OTHER = 0xC0;
inline constexpr uint8_t ECC_RX = 0x20;
inline constexpr uint8_t ECC_SEG_ID28_21 = 0x02;
inline constexpr uint8_t ECC_SEG_DATA = 0x0A;
inline constexpr uint8_t ECC_SEG_ACK_SLOT = 0x19;
inline constexpr uint8_t ECC_SEG_ACK_DELIM = 0x1B;

// ---- EWLR ----
inline constexpr uint8_t EWLR_DEFAULT = 96;

// ---- RMC / RBSA ----
inline constexpr uint8_t RMC_MASK = 0x1F;
inline constexpr uint8_t RBSA_MASK = 0x3F;

// ---- CDR ----
inline constexpr uint8_t CDR_CD_MASK = 0x07;    // clock divider
inline constexpr uint8_t CDR_CLKOFF = 0x08;
inline constexpr uint8_t CDR_RESERVED = 0x10;   // reads 0
inline constexpr uint8_t CDR_RXINTEN = 0x20;
inline constexpr uint8_t CDR_CBP = 0x40;        // comparator bypass
inline constexpr uint8_t CDR_PELICAN = 0x80;    // PeliCAN mode

// ---- BasicCAN CR ----
inline constexpr uint8_t CR_RR = 0x01;   // reset request
inline constexpr uint8_t CR_RIE = 0x02;  // receive interrupt enable
inline constexpr uint8_t CR_TIE = 0x04;  // transmit interrupt enable
inline constexpr uint8_t CR_EIE = 0x08;  // error interrupt enable
inline constexpr uint8_t CR_OIE = 0x10;  // overrun interrupt enable
inline constexpr uint8_t CR_IE_MASK = 0x1E;
inline constexpr uint8_t CR_IE_SHIFT = 1;  // CR's enables sit one above the IR bits they gate
inline constexpr uint8_t CR_ALWAYS_ONE = 0x20;
inline constexpr uint8_t CR_SYNC = 0x40;  // kept as written, no effect

// ---- Frame bytes: FI, the identifier bytes, then the data ----
inline constexpr uint8_t FI_FF = 0x80;        // frame format: 1 extended
inline constexpr uint8_t FI_RTR = 0x40;       // remote frame
inline constexpr uint8_t FI_DLC_MASK = 0x0F;  // data length code
inline constexpr uint8_t kSffHeaderBytes = 3;  // FI, ID1, ID2
inline constexpr uint8_t kEffHeaderBytes = 5;  // FI, ID1..ID4
// Standard frame: ID1 = ID.10-3; ID2 = ID.2-0 in bits 7..5, RTR in bit 4.
inline constexpr uint32_t SFF_ID_SHIFT1 = 3;  // ID1 = id >> 3
inline constexpr uint32_t SFF_ID_SHIFT2 = 5;  // ID2 = id << 5 (bits 2..0 in 7..5)
inline constexpr uint32_t SFF_ID_LOW_MASK = 0x07;
inline constexpr uint8_t SFF_ID2_RTR = 0x10;
inline constexpr uint32_t SFF_ID_MASK = 0x7FF;
// Extended frame: ID1 = ID.28-21, ID2 = ID.20-13, ID3 = ID.12-5; ID4 = ID.4-0 in bits 7..3,
// RTR in bit 2.
inline constexpr uint32_t EFF_ID_SHIFT1 = 21;
inline constexpr uint32_t EFF_ID_SHIFT2 = 13;
inline constexpr uint32_t EFF_ID_SHIFT3 = 5;
inline constexpr uint32_t EFF_ID_SHIFT4 = 3;  // ID4 = id << 3 (bits 4..0 in 7..3)
inline constexpr uint32_t EFF_ID_LOW_MASK = 0x1F;
inline constexpr uint8_t EFF_ID4_RTR = 0x04;
inline constexpr uint32_t EFF_ID_MASK = 0x1FFFFFFF;
// BasicCAN: two descriptor bytes, ID.10-3, then ID.2-0 / RTR / DLC, as a standard frame's
// ID1 and ID2 with the length code in ID2's low nibble.
inline constexpr uint8_t kBasicHeaderBytes = 2;
inline constexpr uint8_t BASIC_ID2_RTR = 0x10;
inline constexpr uint8_t BASIC_ID2_DLC_MASK = 0x0F;

}  // namespace hw::sja
