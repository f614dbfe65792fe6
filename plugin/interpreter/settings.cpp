// Setting commands: each handler checks its parameters, stores what it accepts in ESC_CMD
// and leaves ACK or NAK in ACK_TYPE for the host's result read.
#include <algorithm>
#include <cstdint>

#include "device/records.h"
#include "interpreter/protocol.h"
#include "interpreter/settings.h"
#include "interpreter/tables.h"
#include "platform/endian.h"
#include "platform/shims.h"
#include "process_state.h"
#include "scanner.h"

using namespace protocol;
using namespace scanner_tables;

namespace {

constexpr BYTE FEEDER_MODEL = 1;
constexpr BYTE OPTION_FLATBED = 0;
constexpr BYTE OPTION_FEEDER = 1;
constexpr BYTE WARMUP_CANCEL_ASKED = 0x80;
constexpr BYTE GAMMA_FACTOR = 10;

bool feeder_attached(const Scanner& s) { return s.Scanner_Model == FEEDER_MODEL; }

bool feeder_selected(const Scanner& s)
{
    return feeder_attached(s) && ESC_CMD.bOption == OPTION_FEEDER;
}

template <typename List>
bool listed(const List& list, DWORD value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool main_resolution_ok(const Scanner& s, DWORD main)
{
    if (ESC_CMD.bOption == OPTION_FLATBED) return listed(FLATBED_MAIN_DPI, main);
    return feeder_selected(s) && listed(FEEDER_MAIN_DPI, main);
}

// 0 would pass as a multiple of 75, and the scan set-up divides by it. Above the highest
// listed resolution the alignment rings outgrow memory and their 16-bit sizes.
bool sub_resolution_ok(const Scanner& s, DWORD sub)
{
    const DWORD highest = feeder_selected(s) ? FEEDER_SUB_DPI.back() : FLATBED_SUB_DPI.back();
    return sub != 0 && sub <= highest && (sub == 100 || sub == 200 || sub % 75 == 0);
}

DWORD saturate(std::uint64_t value)
{
    return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(value);
}

bool is_colour(BYTE c) { return c == 0x12 || c == 0x13; }

struct Area_Limits {
    DWORD m_max_area, s_max_area, actual_m_max_area, actual_s_max_area;
};

// The four limits for the current resolution, option, colour and depth.
Area_Limits area_limits(const Scanner& s, BYTE Prefix)
{
    const DWORD length = feeder_selected(s) ? FEEDER_HUNDREDTHS : FLATBED_HUNDREDTHS;

    const DWORD m = saturate(std::uint64_t{ESC_CMD.dwR_Main} * LINE_HUNDREDTHS / 100);
    DWORD main_max;
    if (Prefix == FS) {
        main_max = LowWord(m);
    } else if (ESC_CMD.bD_Data < 8) {
        main_max = std::min(m, WIDTH_CAP_1_BYTE) & ~DWORD{7};
    } else if (ESC_CMD.bD_Data < 16) {
        main_max = std::min(m, is_colour(ESC_CMD.bC_Data) ? WIDTH_CAP_3_BYTES : WIDTH_CAP_1_BYTE);
    } else {
        main_max = std::min(m, is_colour(ESC_CMD.bC_Data) ? WIDTH_CAP_6_BYTES : WIDTH_CAP_2_BYTES);
    }
    // floor(R x length / 100 + R / 75), in exact integer form: floor(R (3 length + 4) / 300).
    const DWORD sub = saturate(std::uint64_t{ESC_CMD.dwR_Sub} * (3 * length + 4) / 300);
    return {std::min(main_max, MAX_AREA_WIDTH), Prefix == FS ? sub : std::min(sub, SUB_CAP_16_BIT),
            m, sub};
}

void compute_area_limits(Scanner& s, BYTE Prefix)
{
    const Area_Limits l = area_limits(s, Prefix);
    s.m_max_area = l.m_max_area;
    s.s_max_area = l.s_max_area;
    s.actual_m_max_area = l.actual_m_max_area;
    s.actual_s_max_area = l.actual_s_max_area;
}

}  // namespace

void Scanner::Set_Max_Area(BYTE Prefix)
{
    ESC_CMD.dwS_Main = 0;
    ESC_CMD.dwS_Sub = 0;
    compute_area_limits(*this, Prefix);
    ESC_CMD.dwA_Main = m_max_area;
    ESC_CMD.dwA_Sub = s_max_area;
}

void Scanner::Init_Area_Limits()
{
    // Before the host sets a resolution the area is checked against the one the device
    // block holds, if it is one we accept; the loaded area itself stays as it is.
    m_max_area = s_max_area = actual_m_max_area = actual_s_max_area = 0;
    if (main_resolution_ok(*this, ESC_CMD.dwR_Main) && sub_resolution_ok(*this, ESC_CMD.dwR_Sub))
        compute_area_limits(*this, ESC);
}

BYTE Check_Scan_Area(DWORD Skip, DWORD Length, DWORD Max_Area, WORD Min_Step,
                     DWORD Actual_Max_Area)
{
    if (Min_Step == 0) return 0;
    const std::uint64_t skip = Skip;
    return Min_Step <= Length && Length <= Max_Area && skip + Min_Step <= Actual_Max_Area &&
           skip + Length <= Actual_Max_Area && Length % Min_Step == 0;
}

BOOL Scanner::Scan_Area_Ok()
{
    // The device's own parameter block reaches a scan unchecked when no host set an area;
    // the 32-bit command's limits, which take any width, decide for it.
    if (!main_resolution_ok(*this, ESC_CMD.dwR_Main) || !sub_resolution_ok(*this, ESC_CMD.dwR_Sub))
        return 0;
    const Area_Limits l = area_limits(*this, FS);
    const stESC_CMD& c = ESC_CMD;
    return Check_Scan_Area(c.dwS_Main, c.dwA_Main, l.m_max_area, 1, l.actual_m_max_area) &&
           Check_Scan_Area(c.dwS_Sub, c.dwA_Sub, l.s_max_area, 1, l.actual_s_max_area);
}

void Scanner::ESC_R(LPBYTE Buffer, BYTE Prefix)
{
    const DWORD main = Prefix == FS ? get_le32(Buffer) : get_le16(Buffer);
    const DWORD sub = Prefix == FS ? get_le32(Buffer + 4) : get_le16(Buffer + 2);
    ACK_TYPE = NAK;
    if (!main_resolution_ok(*this, main) || !sub_resolution_ok(*this, sub)) return;
    ESC_CMD.dwR_Main = main;
    ESC_CMD.dwR_Sub = sub;
    Set_Max_Area(Prefix);
    ACK_TYPE = ACK;
}

void Scanner::ESC_A(LPBYTE Buffer, BYTE Prefix)
{
    DWORD skip_main, skip_sub, width, length;
    WORD step;
    if (Prefix == FS) {
        skip_main = get_le32(Buffer);
        skip_sub = get_le32(Buffer + 4);
        width = get_le32(Buffer + 8);
        length = get_le32(Buffer + 12);
        step = ESC_CMD.bD_Data == 1 ? 8 : 1;
    } else {
        skip_main = get_le16(Buffer);
        skip_sub = get_le16(Buffer + 2);
        width = get_le16(Buffer + 4);
        length = get_le16(Buffer + 6);
        step = 8;
    }
    const bool ok = Check_Scan_Area(skip_main, width, m_max_area, step, actual_m_max_area) &&
                    width <= MAX_AREA_WIDTH &&
                    Check_Scan_Area(skip_sub, length, s_max_area, 1, actual_s_max_area);
    if (!ok) {
        ACK_TYPE = NAK;
        return;
    }
    ESC_CMD.dwS_Main = skip_main;
    ESC_CMD.dwS_Sub = skip_sub;
    ESC_CMD.dwA_Main = width;
    ESC_CMD.dwA_Sub = length;
    Area_Line_Count = length;
    ACK_TYPE = ACK;
}

void Scanner::ESC_C(LPBYTE Buffer)
{
    const BYTE c = Buffer[0];
    const bool ok = c == 0x00 || c == 0x10 || c == 0x12 || c == 0x13 || c == 0x20 || c == 0x30;
    if (ok) ESC_CMD.bC_Data = c;
    ACK_TYPE = ok ? ACK : NAK;
}

void Scanner::ESC_D(LPBYTE Buffer)
{
    const BYTE d = Buffer[0];
    // One-bit output exists only for the monochrome codes.
    const bool ok = d == 8 || d == 16 || (d == 1 && (ESC_CMD.bC_Data & 0x0F) == 0);
    if (ok) ESC_CMD.bD_Data = d;
    ACK_TYPE = ok ? ACK : NAK;
}

void Scanner::ESC_d(LPBYTE Buffer, BYTE)
{
    // Line-sequential colour sends three planes per line: whole lines only.
    const bool ok = ESC_CMD.bC_Data != 0x12 || Buffer[0] % 3 == 0;
    if (ok) ESC_CMD.bLineCounter = Buffer[0];
    ACK_TYPE = ok ? ACK : NAK;
}

void Scanner::ESC_g(LPBYTE Buffer)
{
    const bool ok = Buffer[0] == 0 || Buffer[0] == 1;
    if (ok) ESC_CMD.bG_Data = 0;
    ACK_TYPE = ok ? ACK : NAK;
}

BOOL Scanner::ESC_N(LPBYTE Buffer)
{
    const bool ok = Buffer[0] == 0;
    if (ok) ESC_CMD.bN_Data = 0;
    ACK_TYPE = ok ? ACK : NAK;
    return 1;
}

void Scanner::ESC_t(LPBYTE Buffer)
{
    ESC_CMD.bThreshold = Buffer[0];
    ACK_TYPE = ACK;
}

void Scanner::ESC_Z(LPBYTE Buffer)
{
    const bool ok = Buffer[0] == 3 || Buffer[0] == 4;
    if (ok) ESC_CMD.bZ_Data = Buffer[0];
    ACK_TYPE = ok ? ACK : NAK;
}

void Scanner::ESC_0xCC(LPBYTE Buffer)
{
    ESC_CMD.bShading = Buffer[0];
    ACK_TYPE = ACK;
}

BOOL Scanner::ESC_z(LPBYTE Buffer)
{
    ACK_TYPE = ACK;
    int first, last;
    switch (Buffer[0]) {
    case 'R': case 'r': first = last = 0; break;
    case 'G': case 'g': first = last = 1; break;
    case 'B': case 'b': first = last = 2; break;
    case 'M': case 'm': first = 0; last = 2; break;
    default: ACK_TYPE = NAK; return 1;
    }
    for (int c = first; c <= last; ++c) {
        CopyBytes(GammaTable[c], Buffer + 1, sizeof GammaTable[c]);
        UserGamma_OE[c] = GAMMA_FACTOR;
    }
    return 1;
}

BOOL Scanner::ESC_e(LPBYTE Buffer, BYTE Prefix)
{
    ACK_TYPE = ACK;
    const BYTE option = Buffer[0];
    if (option == OPTION_FLATBED || (option == OPTION_FEEDER && feeder_attached(*this))) {
        ESC_CMD.dwR_Main = 100;
        ESC_CMD.dwR_Sub = 100;
        ESC_CMD.bOption = option;
        Set_Max_Area(Prefix);
    } else if (option == OPTION_FEEDER) {
        ACK_TYPE = NAK;
        ESC_CMD.bOption = OPTION_FLATBED;
    } else {
        ACK_TYPE = NAK;
    }

    // A lamp that is scanning has warmed up: nothing to cut short, and no exchange may
    // break into the capture.
    if (!(Cancel_Warmup & WARMUP_CANCEL_ASKED) || Scan_Info.Scan_In_Progress) {
        Cancel_Warmup = 0;
        return 1;
    }
    // The host asked to skip the warm-up: cut it short when the lamp that is warming up
    // is the one of the source just chosen.
    BYTE lamp = 0;
    if (!ReadLampStatus(&lamp)) return 0;
    const BYTE l = lamp & 0x03;
    const bool film_lamp = l == 1 || l == 3;
    if (!feeder_attached(*this) && ((film_lamp && ESC_CMD.bOption == 1) ||
                                    (!film_lamp && ESC_CMD.bOption == 0))) {
        if (!DeviceCommand(CANCEL_WUP_CMD, 1)) return 0;
    }
    Cancel_Warmup = 0;
    return 1;
}

BOOL Scanner::ESC_w()
{
    Cancel_Warmup |= WARMUP_CANCEL_ASKED;
    return 1;
}

BOOL Scanner::FS_W(LPBYTE Buffer)
{
    ACK_TYPE = ACK;
    // The option resets resolution and area, the resolution resets the area, and the area
    // check depends on the depth: this order, stopping at the first refusal.
    // The block has the layout of the device's scan parameter block.
    using namespace scan_param;
    const BOOL lamp_ok = ESC_e(Buffer + OPTION, FS);
    if (ACK_TYPE == ACK) ESC_C(Buffer + C_DATA);
    if (ACK_TYPE == ACK) ESC_D(Buffer + D_DATA);
    static_assert(R_SUB == R_MAIN + 4 && S_SUB == S_MAIN + 4 && A_MAIN == S_MAIN + 8 &&
                  A_SUB == S_MAIN + 12);  // as the 32-bit ESC R and ESC A read them
    if (ACK_TYPE == ACK) ESC_R(Buffer + R_MAIN, FS);
    if (ACK_TYPE == ACK) ESC_A(Buffer + S_MAIN, FS);
    if (ACK_TYPE == ACK) ESC_g(Buffer + G_DATA);
    if (ACK_TYPE == ACK) ESC_d(Buffer + LINE_COUNTER, FS);
    if (ACK_TYPE == ACK) ESC_Z(Buffer + Z_DATA);
    if (ACK_TYPE == ACK) ESC_t(Buffer + THRESHOLD);
    if (ACK_TYPE == ACK) ESC_N(Buffer + N_DATA);
    // A failed lamp exchange is reported like ESC e reports it, not swallowed.
    return ACK_TYPE == ACK && lamp_ok;
}
