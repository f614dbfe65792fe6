// The host commands the interpreter accepts: for each, the shape of its transaction, the
// bytes each of its calls transfers and the handler it runs.
#pragma once

#include "scanner.h"

namespace commands {

enum class Shape : BYTE {
    Request,         // W command; R header (stage 1); R data, handler (stage 2)
    SingleRead,      // W command; R reply, handler (stage 1)
    Setting,         // W command; R ACK (4); W parameters, handler (1); R ACK_TYPE (5)
    SettingRead,     // as Setting, but the last read returns the EEPROM bytes (stage 2)
    SettingReply,    // W command; R ACK (4); R reply, handler (1)
    Immediate,       // W command, handler; R ACK (4)
    Accept,          // W command; nothing follows
    ProductVersion,  // refused with a message
    Image,           // ESC G and FS G
    Factory,         // three colour planes, each with a header
};

// Runs the handler of the stage; its result is what the host call returns.
using Handler = BOOL (*)(Scanner& s, LPBYTE Buffer, DWORD Count);
// Bytes a call transfers, when the command's state decides it.
using Length = DWORD (*)(const Scanner& s);

struct Entry {
    BYTE code;
    Shape shape;
    DWORD bytes;           // parameter, reply or data bytes of the handler's call
    Handler run;
    bool wait_ready = false;      // wait until the device is ready before the first read
    Length variable = nullptr;    // overrides bytes when set
    Length announced = nullptr;   // header length field, when it differs from the data bytes
};

// The three-plane transfers.
struct Factory_Entry {
    BYTE code;
    WORD bytes;              // data bytes of each plane
    BYTE first_color;        // FT_Color at the command
    BYTE next_color[3];      // FT_Color after the host's acknowledgement
    BYTE plane[3];           // handler mode per FT_Color
    BOOL (Scanner::*handler)(LPBYTE Buffer, BYTE Mode);
};

const Entry* find(BYTE prefix, BYTE code);
const Factory_Entry* find_factory(BYTE code);

// Commands whose exchanges would break into a capture the device is streaming: refused
// until the scan ends.
bool needs_idle_device(BYTE prefix, BYTE code);

// Data bytes of the entry's handler call, and the length its reply header announces.
DWORD transfer_bytes(const Entry& e, const Scanner& s);
DWORD announced_bytes(const Entry& e, const Scanner& s);

}  // namespace commands
