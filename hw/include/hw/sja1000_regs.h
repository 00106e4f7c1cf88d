// The controller's PeliCAN register map, with the datasheet's mnemonics.
#pragma once

#include <cstdint>

namespace hw::sja {

// Register addresses (offsets from the card's I/O base).
enum Reg : uint8_t {
    REG_MOD = 0,
    REG_CMR = 1,
    REG_SR = 2,
    REG_IR = 3,
    REG_IER = 4,
    REG_BTR0 = 6,
    REG_BTR1 = 7,
    REG_OCR = 8,
    REG_TEST = 9,
    REG_ALC = 11,
    REG_ECC = 12,
    REG_EWLR = 13,
    REG_RXERR = 14,
    REG_TXERR = 15,
    REG_FRAME = 16,  // operating mode: TX buffer (write) / RX window (read), 16..28
    REG_ACR0 = 16,   // reset mode: ACR0..3 at 16..19
    REG_AMR0 = 20,   // reset mode: AMR0..3 at 20..23
    REG_RMC = 29,
    REG_RBSA = 30,
    REG_CDR = 31,
};
inline constexpr uint8_t kFrameBytes = 13;  // registers 16..28
inline constexpr uint8_t kFifoBytes = 64;

// BasicCAN map (after hardware reset, until CDR bit 7 is set).
enum BasicReg : uint8_t {
    BREG_CR = 0,
    BREG_CMR = 1,
    BREG_SR = 2,
    BREG_IR = 3,
    BREG_ACR = 4,
    BREG_AMR = 5,
    BREG_TXBUF = 10,  // 10..19
    BREG_RXBUF = 20,  // 20..29
};

// MOD
inline constexpr uint8_t MOD_RM = 0x01;
inline constexpr uint8_t MOD_LOM = 0x02;
inline constexpr uint8_t MOD_STM = 0x04;
inline constexpr uint8_t MOD_AFM = 0x08;
inline constexpr uint8_t MOD_SM = 0x10;
// CMR
inline constexpr uint8_t CMR_TR = 0x01;
inline constexpr uint8_t CMR_AT = 0x02;
inline constexpr uint8_t CMR_RRB = 0x04;
inline constexpr uint8_t CMR_CDO = 0x08;
inline constexpr uint8_t CMR_SRR = 0x10;
// SR
inline constexpr uint8_t SR_RBS = 0x01;
inline constexpr uint8_t SR_DOS = 0x02;
inline constexpr uint8_t SR_TBS = 0x04;
inline constexpr uint8_t SR_TCS = 0x08;
inline constexpr uint8_t SR_RS = 0x10;
inline constexpr uint8_t SR_TS = 0x20;
inline constexpr uint8_t SR_ES = 0x40;
inline constexpr uint8_t SR_BS = 0x80;
// IR and IER (same positions)
inline constexpr uint8_t IR_RI = 0x01;
inline constexpr uint8_t IR_TI = 0x02;
inline constexpr uint8_t IR_EI = 0x04;
inline constexpr uint8_t IR_DOI = 0x08;
inline constexpr uint8_t IR_WUI = 0x10;
inline constexpr uint8_t IR_EPI = 0x20;
inline constexpr uint8_t IR_ALI = 0x40;
inline constexpr uint8_t IR_BEI = 0x80;
// CDR
inline constexpr uint8_t CDR_CD_MASK = 0x07;
inline constexpr uint8_t CDR_CLKOFF = 0x08;
inline constexpr uint8_t CDR_RESERVED = 0x10;  // reads 0
inline constexpr uint8_t CDR_RXINTEN = 0x20;
inline constexpr uint8_t CDR_CBP = 0x40;
inline constexpr uint8_t CDR_PELICAN = 0x80;
// BasicCAN CR
inline constexpr uint8_t CR_RR = 0x01;
inline constexpr uint8_t CR_RIE = 0x02;
inline constexpr uint8_t CR_TIE = 0x04;
inline constexpr uint8_t CR_EIE = 0x08;
inline constexpr uint8_t CR_OIE = 0x10;
inline constexpr uint8_t CR_IE_MASK = 0x1E;
inline constexpr uint8_t CR_ALWAYS_ONE = 0x20;
inline constexpr uint8_t CR_SYNC = 0x40;  // bit 6: kept as written, no effect
// BasicCAN CMR bit 4: go to sleep
inline constexpr uint8_t CMR_GTS = 0x10;
// Frame information byte (register 16)
inline constexpr uint8_t FI_FF = 0x80;
inline constexpr uint8_t FI_RTR = 0x40;
inline constexpr uint8_t FI_DLC_MASK = 0x0F;

// ECC: error code, direction and segment.
inline constexpr uint8_t ECC_BIT = 0x00;
inline constexpr uint8_t ECC_FORM = 0x40;
inline constexpr uint8_t ECC_STUFF = 0x80;
inline constexpr uint8_t ECC_OTHER = 0xC0;
inline constexpr uint8_t ECC_RX = 0x20;
inline constexpr uint8_t ECC_SEG_ID28_21 = 0x02;
inline constexpr uint8_t ECC_SEG_DATA = 0x0A;
inline constexpr uint8_t ECC_SEG_ACK_SLOT = 0x19;
inline constexpr uint8_t ECC_SEG_ACK_DELIM = 0x1B;

}  // namespace hw::sja
