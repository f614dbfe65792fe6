// The device's command language: prefixes, command codes, status bits, table types and
// memory addresses. Payload and reply lengths are noted where a primitive fixes them.
#pragma once

#include "platform/types.h"

// Control bytes.
constexpr BYTE ACK = 0x06;
constexpr BYTE NAK = 0x15;

// Prefixes: ESC for status, identity, reset, memory access and firmware; 0x1E for the rest.
constexpr BYTE ESC_PREFIX = 0x1B;
constexpr BYTE DEVICE_PREFIX = 0x1E;

// ESC commands.
constexpr BYTE EXT_SCN_STATUS_CMD = 0x03;  // in: 2 (device status)
constexpr BYTE FW_DOWNLOAD_CMD = 0x06;     // ack; out: 4 (length), image; in: 1 (ACK)
constexpr BYTE IDENTITY_CMD = 0x13;        // in: 28
constexpr BYTE FW_START_CMD = 0x16;        // ack; out: 1 (FW_START_KEY); in: 1 (ACK)
constexpr BYTE WRITE_BYTE_CMD = 0x20;      // ack; out: address (3), value (1); in: 1
constexpr BYTE WRITE_WORD_CMD = 0x21;      // ack; out: address (3), value (2); in: 1
constexpr BYTE WRITE_DWORD_CMD = 0x22;     // ack; out: address (3), value (4); in: 1
constexpr BYTE READ_BYTE_CMD = 0x23;       // ack; out: address (3); in: 1
constexpr BYTE READ_WORD_CMD = 0x24;       // ack; out: address (3); in: 2
constexpr BYTE READ_DWORD_CMD = 0x25;      // ack; out: address (3); in: 4
constexpr BYTE RESET_CMD = 0x40;           // ack

constexpr BYTE FW_START_KEY = 0x80;

// Status and scan control.
constexpr BYTE CANCEL_SCAN_CMD = 0x18;  // in: 1
constexpr BYTE STOP_SCAN_CMD = 0x28;    // in: 1
constexpr BYTE CAL_FATAL_CMD = 0x45;    // ack; after a calibration ended on a fatal error
constexpr BYTE SCAN_IMAGE_CMD = 0x47;
constexpr BYTE SCAN_PRE_IMAGE_CMD = 0x48;
constexpr BYTE SCAN_PARAM_CMD = 0x53;         // in: 42 (scan parameter block)
constexpr BYTE SCAN_ERROR_CANCEL_CMD = 0x55;  // ack; after a scan was cancelled on an error
constexpr BYTE SET_SCAN_PARAM_CMD = 0x57;     // ack; out: 42; in: 1
constexpr BYTE INIT_PREVIEW_CMD = 0x68;       // in: 1, out: 1, in: 1
constexpr BYTE CANCEL_WUP_CMD = 0x77;         // ack
constexpr BYTE PB_STATUS_CMD = 0x85;          // in: 1
constexpr BYTE DO_PIXADJ_CMD = 0x8D;          // ack
constexpr BYTE GET_ODT_STATUS_CMD = 0xA8;     // in: 10
constexpr BYTE SET_FATAL_RED_LED = 0xDE;      // ack; out: 1; in: 1

// Motor.
constexpr BYTE MOTOR_CONTROL_CMD = 0x01;  // ack; out: 12; in: 1
constexpr BYTE MOVE_MOTOR_CMD = 0x05;     // ack
constexpr BYTE MOTOR_SWITCH_CMD = 0x25;   // ack; out: 1; in: 1
constexpr BYTE GET_ORIGIN_CMD = 0x87;     // ack; out: 1; in: 10
constexpr BYTE ADF_SKIP_CMD = 0xF4;       // ack; out: 2; in: 1

// CCD, front end and image processing.
constexpr BYTE CCD_DRIVE_CMD = 0x11;         // ack; out: 1; in: 1
constexpr BYTE CCD_CMD = 0x21;               // ack; out: 26; in: 1
constexpr BYTE CCD_CMD_2 = 0x22;             // ack; out: 3; in: 1
constexpr BYTE ADC_WRITE_CMD = 0x31;         // ack; out: 12; in: 1
constexpr BYTE GRAPHIC_PROCESS_CMD = 0x41;   // ack; out: 22; in: 1
constexpr BYTE IMAGE_OFFSET_CMD = 0x42;      // ack; out: 18; in: 1
constexpr BYTE LIGHT_INT_COR_CMD = 0x43;     // ack; out: 12; in: 1
constexpr BYTE ADC_READ_CMD = 0x92;          // in: 12
constexpr BYTE ADC_PREVIEW_READ_CMD = 0x93;  // in: 12

// Offset register value of a front end reset for calibration.
constexpr WORD AFE_RESET_OFFSET = 0x0080;
constexpr BYTE EATT_READ_CMD = 0xB0;         // in: 28

// Tables, non-volatile memory and adjustment values.
constexpr BYTE WRITE_CUSTOMER_ID_CMD = 0x80;  // ack; out: 4; in: 1
constexpr BYTE READ_CUSTOMER_ID_CMD = 0x81;   // ack; in: 4
constexpr BYTE TABLE_UPLOAD_CMD = 0x83;       // ack; out: 8 (table header); in: its length
constexpr BYTE TABLE_DOWNLOAD_CMD = 0x84;     // ack; out: 8 (table header), data; in: 1
constexpr BYTE WRITE_E2PROM_CMD = 0x8E;       // ack; out: 6; in: 1
constexpr BYTE READ_E2PROM_CMD = 0x8F;        // ack; out: 2; in: 4
constexpr BYTE WRITE_MSA_CMD = 0x96;          // ack; out: 12; in: 1
constexpr BYTE READ_MSA_CMD = 0x97;           // in: 12
constexpr BYTE READ_MSA_PARAM_CMD = 0x99;     // in: 6
constexpr BYTE GAMMA_256_READ_CMD = 0xB2;     // ack; out: 1 (colour); in: 256

// Lamp and feeder.
constexpr BYTE LAMP_STATUS_CMD = 0xA1;    // in: 1
constexpr BYTE LAMP_SET_SCAN_CMD = 0xA2;  // ack; out: 1 (lamp selection); in: 1
constexpr BYTE ADF_ABS_POS_CMD = 0xF3;    // in: 2
constexpr BYTE CR_RTN_CMD = 0xFA;         // ack

// Named by the device, sent by no operation.
constexpr BYTE FB_CALI_STATUS_CMD = 0x04;
constexpr BYTE FB_CALI_CMD = 0x46;
constexpr BYTE TOTAL_STEP_CMD = 0x86;
constexpr BYTE SEND_ORIGIN_CMD = 0x88;
constexpr BYTE GET_LINEDIST_CMD = 0x8C;
constexpr BYTE INTERPRETER_STATUS_CMD = 0x93;
constexpr BYTE RAW_READ_E2PROM_CMD = 0x95;
constexpr BYTE GAMMA_256_WRITE_CMD = 0xB3;
constexpr BYTE GET_UNION_STEP_CMD = 0xB8;
constexpr BYTE ODT_SCAN_CMD = 0xCE;
constexpr BYTE ADF_LOAD_PAPER_CMD = 0xF1;
constexpr BYTE ADF_EJECT_PAPER_CMD = 0xF2;
constexpr BYTE ADF_ENDURANCE_CMD = 0xF9;
constexpr BYTE SEND_CDS_CMD = 0xFF;

// Device status, byte 0.
constexpr BYTE STATUS_FATAL = 0x80;
constexpr BYTE STATUS_BUSY_LONG = 0x40;  // poll again after WAIT_BUSY_LONG_MS
constexpr BYTE STATUS_FW_RUNNING = 0x10;
constexpr BYTE STATUS_BUSY_SHORT = 0x02;  // poll again after WAIT_BUSY_SHORT_MS
constexpr BYTE STATUS_WARMING_UP = 0x01;
// Device status, byte 1.
constexpr BYTE OPTION_EQUIP = 0x07;     // option unit field
constexpr BYTE ADF_EQUIP = 0x02;        // ... holding a document feeder
constexpr BYTE OPTION_ATTACHED = 0x03;  // any option unit
constexpr BYTE STATUS_ADF_ERROR = 0x10;
constexpr DWORD EXT_STATUS_SIZE = 2;

constexpr DWORD WAIT_BUSY_LONG_MS = 500;
constexpr DWORD WAIT_BUSY_SHORT_MS = 50;
// A device still busy after this much waiting is not coming back: the wait fails.
constexpr DWORD WAIT_READY_LIMIT_MS = 60000;

// Host status byte.
constexpr BYTE HOST_STATUS_BASE = 0x02;
constexpr BYTE HOST_STATUS_OPTION = 0x10;
constexpr BYTE HOST_STATUS_FATAL = 0x80;

// Lamp.
constexpr BYTE LAMP_STATUS = 0x03;
constexpr BYTE LAMP_WARMING_UP = 0x10;
constexpr BYTE LAMP_OFF = 0;
constexpr BYTE LAMP_FLATBED = 1;
constexpr BYTE LAMP_FILM_UNIT = 4;

// Motor selection of MOTOR_SWITCH_CMD.
constexpr BYTE MOTOR_CARRIAGE = 0;
constexpr BYTE MOTOR_FEEDER = 1;

// Tables: the table header (device/records.h) precedes the data.
constexpr DWORD TABLE_PIECE_SIZE = 65520;  // largest single write of a table download
constexpr BYTE TABLE_GAMMA = 2;
constexpr BYTE TABLE_MOTOR = 4;
constexpr BYTE TABLE_SHADING = 5;
constexpr BYTE TABLE_MEMORY = 6;

// Device memory. Memory access commands carry the low 24 bits of an address; tables the full 32.
constexpr DWORD ADDR_STEP_COUNTER = 0x37F844;  // 32-bit motor step counter
constexpr DWORD ADDR_SENSOR = 0x37F822;
constexpr DWORD ADDR_GAMMA_RED = 0x380000;
constexpr DWORD ADDR_GAMMA_GREEN = 0x382000;
constexpr DWORD ADDR_GAMMA_BLUE = 0x384000;
constexpr DWORD ADDR_MOTOR_TABLE = 0x2010000;
constexpr DWORD ADDR_SHADING_TABLE = 0x2010800;
constexpr DWORD STEP_COUNTER_FAILED = 0xFFFFFFFF;

// Usage stamp, written once per start-up into the non-volatile memory.
constexpr BYTE USAGE_STAMP_ENTRY[2] = {0x0B, 0x00};
constexpr std::int32_t USAGE_STAMP_EPOCH_SHIFT = 63072000;  // 730 days
constexpr std::int32_t USAGE_STAMP_PERIOD = 126230400;      // 1461 days

// Firmware.
constexpr DWORD FW_HEADER_SIZE = 256;
constexpr DWORD FW_IMAGE_MAX = 65537;
constexpr const char* FW_FILE_NAME = "dalmex.bin";
constexpr const char* FW_DEFAULT_DIR = "/usr/share/velta";
constexpr const char* FW_DIR_VARIABLE = "VELTA_FW_DIR";
