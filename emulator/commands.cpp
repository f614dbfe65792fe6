/*
 * Describes how the bytes of every two-byte command are framed, and names a further set of codes
 * that have no framing. The emulator looks up a row by prefix and code as soon as both bytes are
 * in, then follows the row's `ack`, `out` and `flow` to decide what to send and how much to wait
 * for. Codes in the second list are not found by that lookup, so they are handled like any unknown
 * command. Both tables are constants with static storage, so the pointers and the span handed out
 * stay valid for the life of the program.
 */
#include "emulator/commands.h"

#include <algorithm>
#include <array>

namespace quorvel::emu {
namespace {

// With Flow::fixed, `out` is the number of bytes gathered before the handler runs and `in` is the
// reply length it is checked against; the ACK is not counted in `in`. WRITE_WORD has out 5: three
// address bytes and two data bytes. With the other flows the emulator takes its byte counts from
// the flow, which is why FIRMWARE_DOWNLOAD can say 0 here and still wait for a 4-byte length. The
// handlers index their payload without checking its size, so a changed `out` needs a matching
// change in Emulator::answer.
constexpr std::array kCommands = {
    // prefix, code, name, ack, out, in, flow
    CommandFraming{kEsc, 0x03, "EXT_SCN_STATUS_CMD", false, 0, 2, Flow::fixed},
    CommandFraming{kEsc, 0x06, "FIRMWARE_DOWNLOAD", true, 0, 1, Flow::firmware_upload},
    CommandFraming{kEsc, 0x13, "DEVICE_IDENTITY", false, 0, 28, Flow::fixed},
    CommandFraming{kEsc, 0x16, "FIRMWARE_START", true, 1, 1, Flow::fixed},
    CommandFraming{kEsc, 0x20, "WRITE_BYTE", true, 4, 1, Flow::fixed},
    CommandFraming{kEsc, 0x21, "WRITE_WORD", true, 5, 1, Flow::fixed},
    CommandFraming{kEsc, 0x22, "WRITE_DWORD", true, 7, 1, Flow::fixed},
    CommandFraming{kEsc, 0x23, "READ_BYTE", true, 3, 1, Flow::fixed},
    CommandFraming{kEsc, 0x24, "READ_WORD", true, 3, 2, Flow::fixed},
    CommandFraming{kEsc, 0x25, "READ_DWORD", true, 3, 4, Flow::fixed},
    CommandFraming{kEsc, 0x40, "DEVICE_RESET", true, 0, 0, Flow::fixed},

    CommandFraming{kCmd, 0x01, "MOTOR_CONTROL_CMD", true, 12, 1, Flow::fixed},
    CommandFraming{kCmd, 0x05, "MOVE_MOTOR_CMD", true, 0, 0, Flow::fixed},
    CommandFraming{kCmd, 0x11, "CCD_DRIVE_CMD", true, 1, 1, Flow::fixed},
    CommandFraming{kCmd, 0x18, "CANCEL_SCAN_CMD", false, 0, 1, Flow::fixed},
    CommandFraming{kCmd, 0x21, "CCD_CMD", true, 26, 1, Flow::fixed},
    CommandFraming{kCmd, 0x22, "CCD_CMD_2", true, 3, 1, Flow::fixed},
    CommandFraming{kCmd, 0x25, "MOTOR_SWITCH_CMD", true, 1, 1, Flow::fixed},
    CommandFraming{kCmd, 0x28, "STOP_SCAN_CMD", false, 0, 1, Flow::fixed},
    CommandFraming{kCmd, 0x31, "ADC_WRITE_CMD", true, 12, 1, Flow::fixed},
    CommandFraming{kCmd, 0x41, "GRAPHIC_PROCESS_CMD", true, 22, 1, Flow::fixed},
    CommandFraming{kCmd, 0x42, "IMAGE_OFFSET_CMD", true, 18, 1, Flow::fixed},
    CommandFraming{kCmd, 0x43, "LIGHT_INT_COR_CMD", true, 12, 1, Flow::fixed},
    CommandFraming{kCmd, 0x45, "CALIBRATION_FAILED", true, 0, 0, Flow::fixed},
    CommandFraming{kCmd, 0x47, "SCAN_IMAGE_CMD", false, 0, 0, Flow::scan_start},
    CommandFraming{kCmd, 0x48, "SCAN_PRE_IMAGE_CMD", false, 0, 0, Flow::scan_start},
    CommandFraming{kCmd, 0x53, "SCAN_PARAM_CMD", false, 0, 42, Flow::fixed},
    CommandFraming{kCmd, 0x55, "SCAN_ABORTED", true, 0, 0, Flow::fixed},
    CommandFraming{kCmd, 0x57, "SET_SCAN_PARAM_CMD", true, 42, 1, Flow::fixed},
    CommandFraming{kCmd, 0x68, "INIT_PREVIEW_CMD", false, 0, 0, Flow::init_preview},
    CommandFraming{kCmd, 0x77, "CANCEL_WUP_CMD", true, 0, 0, Flow::fixed},
    CommandFraming{kCmd, 0x80, "WRITE_CUSTOMER_ID_CMD", true, 4, 1, Flow::fixed},
    CommandFraming{kCmd, 0x81, "READ_CUSTOMER_ID_CMD", true, 0, 4, Flow::fixed},
    CommandFraming{kCmd, 0x83, "TABLE_UPLOAD_CMD", true, 8, 0, Flow::table_upload},
    CommandFraming{kCmd, 0x84, "TABLE_DOWNLOAD_CMD", true, 8, 1, Flow::table_download},
    CommandFraming{kCmd, 0x85, "PB_STATUS_CMD", false, 0, 1, Flow::fixed},
    CommandFraming{kCmd, 0x87, "GET_ORIGIN_CMD", true, 1, 10, Flow::get_origin},
    CommandFraming{kCmd, 0x8D, "DO_PIXADJ_CMD", true, 0, 0, Flow::fixed},
    CommandFraming{kCmd, 0x8E, "WRITE_E2PROM_CMD", true, 6, 1, Flow::fixed},
    CommandFraming{kCmd, 0x8F, "READ_E2PROM_CMD", true, 2, 4, Flow::fixed},
    CommandFraming{kCmd, 0x92, "ADC_READ_CMD", false, 0, 12, Flow::fixed},
    CommandFraming{kCmd, 0x93, "ADC_PREVIEW_READ_CMD", false, 0, 12, Flow::fixed},
    CommandFraming{kCmd, 0x96, "WRITE_MSA_CMD", true, 12, 1, Flow::fixed},
    CommandFraming{kCmd, 0x97, "READ_MSA_CMD", false, 0, 12, Flow::fixed},
    CommandFraming{kCmd, 0x99, "READ_MSA_PARAM_CMD", false, 0, 6, Flow::fixed},
    CommandFraming{kCmd, 0xA1, "LAMP_STATUS_CMD", false, 0, 1, Flow::fixed},
    CommandFraming{kCmd, 0xA2, "LAMP_SET_SCAN_CMD", true, 1, 1, Flow::fixed},
    CommandFraming{kCmd, 0xA8, "GET_ODT_STATUS_CMD", false, 0, 10, Flow::fixed},
    CommandFraming{kCmd, 0xB0, "EATT_READ_CMD", false, 0, 28, Flow::fixed},
    CommandFraming{kCmd, 0xB2, "GAMMA_256_READ_CMD", true, 1, 256, Flow::fixed},
    CommandFraming{kCmd, 0xDE, "SET_FATAL_RED_LED", true, 1, 1, Flow::fixed},
    CommandFraming{kCmd, 0xF3, "ADF_ABS_POS_CMD", false, 0, 2, Flow::fixed},
    CommandFraming{kCmd, 0xF4, "ADF_SKIP_CMD", true, 2, 1, Flow::fixed},
    CommandFraming{kCmd, 0xFA, "CR_RTN_CMD", true, 0, 0, Flow::fixed},
};

// Carries no prefix because the lookup accepts these codes under kCmd alone.
struct ReservedName {
    std::uint8_t code;
    const char* name;
};

// None of these codes may also appear under kCmd in kCommands; a code with framing belongs there,
// and a code listed here gets no answer.
constexpr std::array kReserved = {
    ReservedName{0x04, "FB_CALI_STATUS_CMD"}, ReservedName{0x46, "FB_CALI_CMD"},
    ReservedName{0x86, "TOTAL_STEP_CMD"},     ReservedName{0x88, "SEND_ORIGIN_CMD"},
    ReservedName{0x8C, "GET_LINEDIST_CMD"},   ReservedName{0x95, "RAW_READ_E2PROM_CMD"},
    ReservedName{0xB3, "GAMMA_256_WRITE_CMD"}, ReservedName{0xB8, "GET_UNION_STEP_CMD"},
    ReservedName{0xCE, "ODT_SCAN_CMD"},       ReservedName{0xF1, "ADF_LOAD_PAPER_CMD"},
    ReservedName{0xF2, "ADF_EJECT_PAPER_CMD"}, ReservedName{0xF9, "ADF_ENDURANCE_CMD"},
    ReservedName{0xFF, "SEND_CDS_CMD"},
};

}  // namespace

// The span views the static table without copying it, so callers may keep it.
std::span<const CommandFraming> command_table() { return kCommands; }

// Both bytes have to match, since 0x21, 0x22 and 0x25 exist under both prefixes: 0x22 is
// WRITE_DWORD after kEsc and CCD_CMD_2 after kCmd. Returns null for an unknown pair.
const CommandFraming* find_command(std::uint8_t prefix, std::uint8_t code)
{
    auto it = std::find_if(kCommands.begin(), kCommands.end(),
                           [&](const CommandFraming& c) { return c.prefix == prefix && c.code == code; });
    // `&*it` turns the iterator into a plain pointer into the table, which the emulator keeps
    // while it gathers the payload.
    return it == kCommands.end() ? nullptr : &*it;
}

// Returns null both for a foreign prefix and for a code that is not listed, so callers must test
// the result before printing it.
const char* reserved_command_name(std::uint8_t prefix, std::uint8_t code)
{
    if (prefix != kCmd) return nullptr;
    for (const auto& r : kReserved)
        if (r.code == code) return r.name;
    return nullptr;
}

}  // namespace quorvel::emu
