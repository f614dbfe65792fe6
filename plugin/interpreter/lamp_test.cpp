// Factory lamp test: a full-width strip captured with the lamp on or off, averaged and
// handed to the host one colour plane per transfer.
#include "calibration/line_statistics.h"
#include "device/commands.h"
#include "platform/shims.h"
#include "process_state.h"
#include "scanner.h"
#include "setup/tables.h"

namespace {

// The host always receives the 1200-dpi flatbed width of a plane; the image lines are
// rounded up past it, so the planes start at fixed offsets.
constexpr DWORD PLANE_BYTES = 10200;
constexpr DWORD GREEN_PLANE = 10208;
constexpr DWORD BLUE_PLANE = 20416;

constexpr WORD CAPTURE_LINES = 34;
constexpr WORD AVERAGED_LINES = 8;
constexpr WORD AVERAGED_GROUPS = 4;  // lines 32 and 33 only feed the noise filter

}  // namespace

BOOL Scanner::ESC_0xCB(LPBYTE Buffer, BYTE Mode) { return Lamp_Test_Plane(Buffer, Mode, 1); }

BOOL Scanner::ESC_0xD1(LPBYTE Buffer, BYTE Mode) { return Lamp_Test_Plane(Buffer, Mode, 0); }

BOOL Scanner::Lamp_Test_Plane(LPBYTE Buffer, BYTE Mode, BOOL Lamp_on)
{
    switch (Mode) {
    case 1:
        // No scan runs here: the lamp tests are refused while one does.
        // An image left by a test whose host never fetched the last plane.
        if (image_data) {
            FreeHeapBlock(Heap_Handle, 0, image_data);
            image_data = nullptr;
        }
        if (!WriteScanParameters()) return 0;
        if (!Lamp_Test_Scan(&image_data, Lamp_on)) return 0;
        CopyBytes(Buffer, image_data, PLANE_BYTES);
        return 1;
    case 0:
        if (!image_data) return 0;
        CopyBytes(Buffer, image_data + GREEN_PLANE, PLANE_BYTES);
        return 1;
    case 2: {
        if (!image_data) return 0;
        CopyBytes(Buffer, image_data + BLUE_PLANE, PLANE_BYTES);
        const BOOL released = FreeHeapBlock(Heap_Handle, 0, image_data);
        image_data = nullptr;
        return released ? 1 : 0;
    }
    default:
        return 1;
    }
}

namespace {

// A lamp still warming after this long has failed.
constexpr DWORD WARMUP_POLLS = 180;
constexpr DWORD WARMUP_POLL_MS = 1000;

// Polls until the lamp is warm, for three minutes at most.
[[nodiscard]] BOOL wait_lamp_warm(Scanner& scanner)
{
    BYTE status[2];
    for (DWORD poll = 0;; ++poll) {
        if (!scanner.GetExtStatus(status)) return 0;
        if (!(status[0] & STATUS_WARMING_UP)) return 1;
        if (poll + 1 == WARMUP_POLLS) return 0;
        SleepMs(WARMUP_POLL_MS);
    }
}

// The origin correction is a signed count of 1200-dpi pixels; the strip cannot start
// left of the sensor's first pixel.
DWORD corrected_start(WORD origin)
{
    if (Origin_Info.result != 1) return origin;
    const long start = static_cast<long>(origin) + static_cast<std::int16_t>(Origin_Info.X_Offset);
    return start < 0 ? 0 : static_cast<DWORD>(start);
}

}  // namespace

BOOL Scanner::Lamp_Test_Scan(LPBYTE* Buffer, BOOL Lamp_on)
{
    stScanning_Param param{};
    param.Option = ESC_CMD.bOption;

    // After a feeder page the carriage waits at the feeder window with the feeder's motor
    // selected: the test captures the strip at home.
    if (Scanner_Model == 1 && (!Adf_Return_Carriage() || !SwitchMotor(MOTOR_CARRIAGE))) return 0;
    if (!SelectLamp(param.Option)) return 0;
    if (Need_Warmup) {
        if (!wait_lamp_warm(*this)) return 0;
        Need_Warmup = 0;
        if (!SelectLamp(param.Option)) return 0;
        if (Need_Warmup) {
            if (!wait_lamp_warm(*this)) return 0;
            Need_Warmup = 0;
        }
    }
    // The calibration needs the lamp in both variants.
    if (!LampOn()) return 0;

    param.dwR_Main = 1200;
    param.dwR_Sub = 2400;
    param.ScanType = Lamp_on == 1 ? 8 : 9;
    param.ScanMode = 0;
    param.bC_Data = 0x13;
    if (!Set_Resolution_Param(&param)) return 0;
    if (!Get_Origin(0)) return 0;

    const stPixel_Layout& layout = Ccd_Pixel_Layout[param.bCCDClk_Mode];
    const DWORD pixel_start = corrected_start(layout.wOrigin);
    // Width in CCD pixels of the capture.
    WORD strip_pixels = layout.wValid;

    // Captures of all three colours at the calibrated exposure, whatever the last scan
    // left set: a preview's shutter and run-in, a single-channel reading.
    Scan_Info.Preview = 0;
    Scan_Info.Mono_Discard_0 = Scan_Info.Mono_Discard_A = 0;
    if (!Run_Calibration(param)) return 0;
    if (Lamp_on == 0) {
        if (!LampOff()) return 0;
        SleepMs(500);
    }

    strip_pixels = static_cast<WORD>((strip_pixels & 0xFFF0) + 16);
    const DWORD line = 3 * static_cast<DWORD>(strip_pixels);

    // The output image goes to the caller at once: after a later failure it stays there,
    // all zero, for the plane transfers that follow. The working lines and the capture
    // region are this call's own and are released on every path.
    LPBYTE byte_line = nullptr;
    LPWORD word_line = nullptr;
    bool captured = false;
    auto release_work = [&] {
        BOOL ok = 1;
        if (captured && DataBuffer) {
            if (!FreeRegion(DataBuffer, 0, 0)) ok = 0;
            DataBuffer = nullptr;
        }
        if (word_line && !FreeHeapBlock(Heap_Handle, 0, word_line)) ok = 0;
        if (byte_line && !FreeHeapBlock(Heap_Handle, 0, byte_line)) ok = 0;
        return ok;
    };
    *Buffer = static_cast<LPBYTE>(AllocHeapBlock(Heap_Handle, 0, line));
    if (*Buffer) byte_line = static_cast<LPBYTE>(AllocHeapBlock(Heap_Handle, 0, line));
    if (byte_line) word_line = static_cast<LPWORD>(AllocHeapBlock(Heap_Handle, 0, 2 * line));
    if (!word_line) {
        Interpreter_Error = iecNotAllocateMemory;
        release_work();
        return 0;
    }

    param.dwS_Main = pixel_start;
    param.dwS_Sub = 4;
    param.dwA_Main = strip_pixels;
    param.dwA_Sub = CAPTURE_LINES;
    param.DataLen = 8;
    param.LineCounter = CAPTURE_LINES;
    param.Threshold = 128;
    param.Gamma_Support = 0;
    param.Shading_Mode = 0;
    UserGamma_OE[0] = UserGamma_OE[1] = UserGamma_OE[2] = 10;

    if (!Program_Scan(param)) {
        release_work();
        return 0;
    }
    captured = true;
    if (!Read_Cal_Lines(&DataBuffer, CAPTURE_LINES * line, 1)) {
        // No transfer follows this capture: status requests must ask the device again.
        Scan_Info.Scan_In_Progress = 0;
        release_work();
        return 0;
    }
    Scan_Info.Scan_In_Progress = 0;
    if (!WaitReady()) {
        release_work();
        return 0;
    }

    IC_Red_threshold = IC_Green_threshold = IC_Blue_threshold = 30000;
    IC_K1 = 4;
    IC_K2 = 3;
    IC_K3 = 7;
    IC_K4 = 10;
    for (DWORD row = 0; row <= CAPTURE_LINES; ++row) {
        // The filter hands back the previous row; the final call returns the last one.
        const DWORD slot = row < CAPTURE_LINES ? row : CAPTURE_LINES - 1;
        if (!Image_Clean(DataBuffer + slot * line, strip_pixels, IC_Red_threshold, IC_Green_threshold,
                         IC_Blue_threshold, row, CAPTURE_LINES, 1, IC_K1, IC_K2, IC_K3, IC_K4)) {
            release_work();
            return 0;
        }
    }
    Drop_First_Line(DataBuffer, line, CAPTURE_LINES);

    // Each sample becomes the largest of the four 8-line means.
    for (DWORD group = 0; group < AVERAGED_GROUPS; ++group) {
        ZeroBytes(word_line, 2 * line);
        for (DWORD k = 0; k < AVERAGED_LINES; ++k)
            Add_Bytes_To_Words(word_line, DataBuffer + (group * AVERAGED_LINES + k) * line, line);
        Divide_Words_To_Bytes(byte_line, word_line, line, AVERAGED_LINES);
        Max_Bytes(*Buffer, byte_line, line);
    }
    if (!Pixels_To_Planes(*Buffer, strip_pixels)) {
        release_work();
        return 0;
    }
    return release_work();
}
