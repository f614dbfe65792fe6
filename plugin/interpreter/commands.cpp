// The command tables. A handler whose result the host does not see is wrapped to return 1.
#include "interpreter/commands.h"

#include <array>

#include "interpreter/protocol.h"

using namespace protocol;

namespace commands {
namespace {

using S = Shape;

// Memory transfers of ESC 0xD8: a reserved address has its own reply length.
DWORD memory_read_bytes(const Scanner& s)
{
    // The answer follows Buffer_address as it stands at the call, so address and length must be
    // set before the size is asked for.
    switch (s.Buffer_address) {
    case ORIGIN_ADDRESS: return ORIGIN_REPLY_BYTES;
    case MSA_ADDRESS: return MSA_BYTES;
    case MSA_PARAM_ADDRESS: return MSA_PARAM_BYTES;
    default: return s.Buffer_Data_Len;
    }
}

// Writing has one reserved address, MSA_ADDRESS. The other two that have a fixed length on reading
// take Buffer_Data_Len here.
DWORD memory_write_bytes(const Scanner& s)
{
    return s.Buffer_address == MSA_ADDRESS ? MSA_BYTES : s.Buffer_Data_Len;
}

// Keeps the low 16 bits of the length: with Buffer_Data_Len 0x12000 this gives 0x2000, while
// memory_read_bytes gives the full 0x12000 at an ordinary address. Reserved addresses make no
// difference here.
DWORD memory_announced(const Scanner& s) { return s.Buffer_Data_Len & 0xFFFF; }

// Depends on the global ESC_CMD and not on the scanner passed in: any non-zero bOption selects 34
// bytes, zero selects 46.
DWORD identity_table_bytes(const Scanner&) { return ESC_CMD.bOption ? 34 : 46; }

// Each row gives the code, its shape, a byte count and the handler. A count of 0 beside a size
// function, as for 'i', 0xD9 and 0xDA, means that the size is worked out at the call. Rows with a
// null handler have to be served by their shape, so test the handler before calling it. A Factory
// row also needs its row in FACTORY_TABLE, where the transfer is described. Keep codes unique:
// find returns the first match, and a second row with the same code would never be reached.
constexpr std::array ESC_TABLE = {
    // Requests.
    Entry{0x21, S::Request, 1, [](Scanner& s, LPBYTE b, DWORD) { return s.ESC_0x21(b); }},
    Entry{0x22, S::Request, 1, [](Scanner& s, LPBYTE b, DWORD) { return s.ESC_0x22(b); }},
    Entry{0x3F, S::Request, 28, [](Scanner& s, LPBYTE b, DWORD) { return s.ESC_0x3F(b); }},
    Entry{'I', S::Request, 10, [](Scanner& s, LPBYTE b, DWORD) { s.ESC_I(b); return BOOL{1}; }},
    Entry{'S', S::Request, 45, [](Scanner& s, LPBYTE b, DWORD) { return s.ESC_S(b); }},
    Entry{'f', S::Request, 42, [](Scanner& s, LPBYTE b, DWORD) { return s.ESC_f(b); }, true},
    Entry{'i', S::Request, 0, [](Scanner& s, LPBYTE b, DWORD n) { s.ESC_i(b, n); return BOOL{1}; },
          false, identity_table_bytes},
    Entry{0xC9, S::Request, 24, [](Scanner& s, LPBYTE b, DWORD) { return s.ESC_0xC9(b); }},
    Entry{0xCA, S::Request, 12, [](Scanner& s, LPBYTE b, DWORD) { return s.ESC_0xCA(b); }},
    Entry{0xD9, S::Request, 0, [](Scanner& s, LPBYTE b, DWORD) { return s.ESC_0xD9(b); },
          false, memory_read_bytes, memory_announced},
    Entry{0xDD, S::Request, 20, [](Scanner& s, LPBYTE b, DWORD) { s.ESC_0xDD(b); return BOOL{1}; }},
    // Single read.
    Entry{'F', S::SingleRead, 4, [](Scanner& s, LPBYTE b, DWORD) { return s.ESC_F(b); }},
    // Settings.
    Entry{'A', S::Setting, 8, [](Scanner& s, LPBYTE b, DWORD) { s.ESC_A(b, ESC); return BOOL{1}; }},
    Entry{'C', S::Setting, 1, [](Scanner& s, LPBYTE b, DWORD) { s.ESC_C(b); return BOOL{1}; }},
    Entry{'D', S::Setting, 1, [](Scanner& s, LPBYTE b, DWORD) { s.ESC_D(b); return BOOL{1}; }},
    Entry{'N', S::Setting, 1, [](Scanner& s, LPBYTE b, DWORD) { return s.ESC_N(b); }},
    Entry{'R', S::Setting, 4, [](Scanner& s, LPBYTE b, DWORD) { s.ESC_R(b, ESC); return BOOL{1}; }},
    Entry{'Z', S::Setting, 1, [](Scanner& s, LPBYTE b, DWORD) { s.ESC_Z(b); return BOOL{1}; }},
    Entry{'d', S::Setting, 1, [](Scanner& s, LPBYTE b, DWORD) { s.ESC_d(b, ESC); return BOOL{1}; }},
    Entry{'e', S::Setting, 1, [](Scanner& s, LPBYTE b, DWORD) { return s.ESC_e(b, ESC); }},
    Entry{'g', S::Setting, 1, [](Scanner& s, LPBYTE b, DWORD) { s.ESC_g(b); return BOOL{1}; }},
    Entry{'t', S::Setting, 1, [](Scanner& s, LPBYTE b, DWORD) { s.ESC_t(b); return BOOL{1}; }},
    Entry{'z', S::Setting, 257, [](Scanner& s, LPBYTE b, DWORD) { return s.ESC_z(b); }},
    Entry{0xCC, S::Setting, 1, [](Scanner& s, LPBYTE b, DWORD) { s.ESC_0xCC(b); return BOOL{1}; }},
    Entry{0xD8, S::Setting, 6, [](Scanner& s, LPBYTE b, DWORD) { return s.ESC_0xD8(b); }},
    Entry{0xDA, S::Setting, 0, [](Scanner& s, LPBYTE b, DWORD) { return s.ESC_0xDA(b); },
          false, memory_write_bytes},
    Entry{0xDE, S::Setting, 1, [](Scanner& s, LPBYTE b, DWORD) { return s.ESC_0xDE(b); }},
    Entry{0xE1, S::Setting, 6, [](Scanner& s, LPBYTE b, DWORD) { return s.ESC_0xE1(b); }},
    Entry{0xE5, S::Setting, 4, [](Scanner& s, LPBYTE b, DWORD) { return s.ESC_0xE5(b); }},
    Entry{0xE2, S::SettingRead, 2, [](Scanner& s, LPBYTE b, DWORD) { return s.ESC_0xE2(b); }},
    Entry{0xE6, S::SettingReply, 4, [](Scanner& s, LPBYTE b, DWORD) { return s.ESC_0xE6(b); }},
    // Immediate commands.
    Entry{'@', S::Immediate, 0,
          [](Scanner& s, LPBYTE, DWORD) { return s.WaitReady() ? s.ResetDevice() : BOOL{0}; }},
    Entry{'w', S::Immediate, 0, [](Scanner& s, LPBYTE, DWORD) { return s.ESC_w(); }},
    Entry{0xCE, S::Immediate, 0, [](Scanner&, LPBYTE, DWORD) { return BOOL{1}; }},
    Entry{0xCD, S::Accept, 0, nullptr},
    Entry{0xB1, S::ProductVersion, 0, nullptr},
    Entry{0xB2, S::ProductVersion, 0, nullptr},
    Entry{0xB3, S::ProductVersion, 0, nullptr},
    // Transfers.
    Entry{'G', S::Image, 0, nullptr},
    Entry{0xCB, S::Factory, 0, nullptr},
    Entry{0xD1, S::Factory, 0, nullptr},
    Entry{0xD2, S::Factory, 0, nullptr},
    Entry{0xD3, S::Factory, 0, nullptr},
};

// Letters are shared with ESC_TABLE but mean separate commands: 'S' is a 45-byte request there and
// a 38-byte single read here, and 'I' has 10 bytes there and 80 here. A code therefore has to be
// looked up together with its prefix.
constexpr std::array FS_TABLE = {
    Entry{'F', S::SingleRead, 16, [](Scanner& s, LPBYTE b, DWORD) { return s.FS_F(b); }, true},
    Entry{'G', S::Image, 0, nullptr},
    Entry{'I', S::SingleRead, 80, [](Scanner& s, LPBYTE b, DWORD) { return s.FS_I(b); }},
    Entry{'S', S::SingleRead, 38, [](Scanner& s, LPBYTE b, DWORD) { return s.FS_S(b); }, true},
    Entry{'W', S::Setting, 38, [](Scanner& s, LPBYTE b, DWORD) { return s.FS_W(b); }},
};

// Both lamp tests hand out planes 1, 0, 2; both gamma read-backs colours 1, 0, 2.
constexpr std::array FACTORY_TABLE = {
    Factory_Entry{0xCB, 10200, 0, {1, 2, 2}, {1, 0, 2}, &Scanner::ESC_0xCB},
    Factory_Entry{0xD1, 10200, 0, {1, 2, 2}, {1, 0, 2}, &Scanner::ESC_0xD1},
    Factory_Entry{0xD2, 256, 1, {2, 0, 2}, {0, 1, 2}, &Scanner::ESC_0xD2},
    Factory_Entry{0xD3, 8192, 1, {2, 0, 2}, {0, 1, 2}, &Scanner::ESC_0xD3},
};

// Status (ESC F, FS F) comes from the last status read; settings only store; a new scan
// start ends the running scan itself. Every factory transfer waits for the scan's end.
constexpr std::array ESC_NEEDS_IDLE_DEVICE = {BYTE{0x21}, BYTE{0x22}, BYTE{0x3F}, BYTE{'S'}, BYTE{'f'},
                                              BYTE{'@'}, BYTE{0xC9}, BYTE{0xCA}, BYTE{0xCB}, BYTE{0xD1},
                                              BYTE{0xD2}, BYTE{0xD3}, BYTE{0xD9}, BYTE{0xDA}, BYTE{0xDE},
                                              BYTE{0xE1}, BYTE{0xE2}, BYTE{0xE5}, BYTE{0xE6}};
// Listed apart from the ESC codes because the same letter can differ: 'I' needs an idle device
// after FS but not after ESC, while 'S' needs it after both.
constexpr std::array FS_NEEDS_IDLE_DEVICE = {BYTE{'I'}, BYTE{'S'}};

}  // namespace

// Only answers the question; the waiting is left to the caller. A code in neither list gives
// false, even one that no command table knows, so a new command that must wait has to be added to
// the list of its prefix.
bool needs_idle_device(BYTE prefix, BYTE code)
{
    // Generic because the two lists differ in length, 19 and 2 codes, and so are arrays of
    // different types.
    auto listed = [code](const auto& codes) {
        for (BYTE c : codes)
            if (c == code) return true;
        return false;
    };
    if (prefix == ESC) return listed(ESC_NEEDS_IDLE_DEVICE);
    return prefix == FS && listed(FS_NEEDS_IDLE_DEVICE);
}

// Returns a pointer into a constant table, which stays valid for the whole run and is not the
// caller's to free. An unknown prefix or code gives null: 'W' is found after FS but not after ESC.
const Entry* find(BYTE prefix, BYTE code)
{
    if (prefix == ESC)
        for (const Entry& e : ESC_TABLE)
            if (e.code == code) return &e;
    if (prefix == FS)
        for (const Entry& e : FS_TABLE)
            if (e.code == code) return &e;
    return nullptr;
}

// Needs no prefix, since the four factory codes occur in ESC_TABLE and not in FS_TABLE. Null means
// that the code is no factory transfer.
const Factory_Entry* find_factory(BYTE code)
{
    for (const Factory_Entry& e : FACTORY_TABLE)
        if (e.code == code) return &e;
    return nullptr;
}

// A size function takes precedence over the fixed count: 'i' has 0 in its row but yields 34 or 46.
// Such a size can change with the scanner's state, so a result from an earlier command should not
// be reused.
DWORD transfer_bytes(const Entry& e, const Scanner& s)
{
    return e.variable ? e.variable(s) : e.bytes;
}

// Can differ from transfer_bytes just for 0xD9, the one row with its own announcing function. At
// MSA_ADDRESS, for instance, the transfer is MSA_BYTES long while the announced figure still comes
// from Buffer_Data_Len. For 'S' both are 45.
DWORD announced_bytes(const Entry& e, const Scanner& s)
{
    return e.announced ? e.announced(s) : transfer_bytes(e, s);
}

}  // namespace commands
