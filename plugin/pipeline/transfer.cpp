// ESC G and FS G: the scan start, the block headers and data blocks the host pulls, and
// the end and cancel of a scan.
#include "device/commands.h"
#include "pipeline/channel_lanes.h"
#include "pipeline/conversion.h"
#include "pipeline/pipeline.h"
#include "platform/endian.h"
#include "platform/shims.h"
#include "process_state.h"
#include "scanner.h"

namespace {

constexpr BYTE HOST_ESC = 0x1B;
constexpr BYTE HOST_FS = 0x1C;
constexpr BYTE CARRIAGE_OUT = 0x08;  // sensor bit: the carriage is away from home
constexpr BYTE ADF_CARRIAGE_BACK_PAGES = 38;

// Header status bits of ESC G.
constexpr BYTE HEADER_ERROR = 0x80;
constexpr BYTE HEADER_LAST_BLOCK = 0x20;
constexpr BYTE COLOUR_RED = 0x08;
constexpr BYTE COLOUR_GREEN = 0x04;
constexpr BYTE COLOUR_BLUE = 0x0C;

// FS G block status byte.
constexpr BYTE BLOCK_CANCEL = 0x10;
constexpr BYTE BLOCK_ERROR = 0x80;

BYTE block_colour_code(BYTE colour_mode)
{
    switch (colour_mode) {
    case 0x10:
    case 0x12:
    case 0x13:
        return COLOUR_RED;
    case 0x20:
        return COLOUR_GREEN;
    case 0x30:
        return COLOUR_BLUE;
    default:
        return 0;
    }
}

void reset_transfer(Scanner& s, BOOL ESC_G_Scan)
{
    s.LastLine = 0;
    IC_Row = 0;
    Scan_Info.ColorToSendToHost = 0;
    Interpreter_Error = iecNoErr;
    Scan_Info.StepMoved = 0;
    Scan_Info.LineToReadFrBuffer = 0;
    Scan_Info.Preview = 0;
    Current_Scanning_Param.ESC_G_Scan = ESC_G_Scan;
}


bool line_sequential_line_mode() { return Scan_Info.Color_Line && Scan_Info.LineHandShake; }

bool error_header_pending(const Scanner& s)
{
    return s.Need_Warmup || s.Fatal_Error || s.ADF_Error;
}

// The step counter around calibration. Its failed read is a failed start: the device may
// still hold the reply, and what follows would be read out of step.
[[nodiscard]] BOOL read_step_counter(Scanner& s, DWORD& steps)
{
    steps = s.ReadStepCounter();
    return steps != STEP_COUNTER_FAILED;
}

}  // namespace

void copy_host_settings()
{
    stScanning_Param& p = Current_Scanning_Param;
    p.dwR_Main = ESC_CMD.dwR_Main;
    p.dwR_Sub = ESC_CMD.dwR_Sub;
    p.dwS_Main = ESC_CMD.dwS_Main;
    p.dwS_Sub = ESC_CMD.dwS_Sub;
    p.dwA_Main = ESC_CMD.dwA_Main;
    p.dwA_Sub = ESC_CMD.dwA_Sub;
    p.bC_Data = p.bC_Data_Host = ESC_CMD.bC_Data;
    p.DataLen = p.DataLen_Host = ESC_CMD.bD_Data;
    p.Threshold = ESC_CMD.bThreshold;
    p.LineCounter = ESC_CMD.bLineCounter;
    p.Option = ESC_CMD.bOption;
    p.ScanMode = ESC_CMD.bG_Data;
    p.FilmType = ESC_CMD.bN_Data;
    p.Gamma = ESC_CMD.bZ_Data;
    p.Shading_Mode = ESC_CMD.bShading;
    // The geometry sets this again; setting it here already gives a header that reports
    // an unstarted scan (lamp warming up, feeder empty) the length of this scan's mode.
    Scan_Info.LineHandShake = p.LineCounter == 0;
}

void Scanner::Free_Scan_Buffers()
{
    FreeHeapBlock(Heap_Handle, 0, Scan_Info.SmallDataBuffer);
    Scan_Info.SmallDataBuffer = nullptr;
    if (Scan_Info.ADF_DataBuffer) {
        FreeHeapBlock(Heap_Handle, 0, Scan_Info.ADF_DataBuffer);
        Scan_Info.ADF_DataBuffer = nullptr;
    }
    if (image_data) {
        FreeHeapBlock(Heap_Handle, 0, image_data);
        image_data = nullptr;
    }
    FreeRegion(DataBuffer, 0, 0);
    DataBuffer = nullptr;
    FreeHeapBlock(Heap_Handle, 0, work_line);
    work_line = nullptr;
    work_line_bytes = 0;
}

LPBYTE Scanner::Take_Work_Line(DWORD bytes)
{
    if (work_line && bytes <= work_line_bytes) return work_line;
    auto* line = static_cast<LPBYTE>(AllocHeapBlock(Heap_Handle, 0, bytes));
    if (!line) Interpreter_Error = iecNotAllocateMemory;
    return line;
}

void Scanner::Release_Work_Line(LPBYTE line)
{
    if (line != work_line) FreeHeapBlock(Heap_Handle, 0, line);
}

namespace {

// Everything a scan owns, whether it ended, failed to start or was left running.
void release_scan_memory(Scanner& s)
{
    s.Free_Scan_Buffers();
    s.Zoom_Free();
    s.L2L_Free();
    s.Image_Clean_Free();
}

// The scan's own set-up after calibration: alignment, block plan, magnification tables.
[[nodiscard]] BOOL set_up_pipeline(Scanner& s, bool feeder)
{
    stScanning_Param& p = Current_Scanning_Param;
    s.L2L_Setup(p);
    if (!(feeder ? s.Adf_Plan_Blocks(p) : s.Plan_Blocks(p))) return 0;
    if (Scan_Info.MSA_Correction == 1) {
        if (!s.Zoom_Alloc()) return 0;
        s.Zoom_Setup(p);
    }
    if (!s.L2L_Alloc()) return 0;
    // Lines that are reordered into planes or resampled take their scratch line from here.
    if (Scan_Info.Color_Line || Scan_Info.MSA_Correction == 1) {
        DWORD bytes = Scan_Info.byte_L2L_per_line;
        if (Scan_Info.byte_host_per_line > bytes) bytes = Scan_Info.byte_host_per_line;
        if (Scan_Info.byte_use_per_line > bytes) bytes = Scan_Info.byte_use_per_line;
        s.work_line = static_cast<LPBYTE>(AllocHeapBlock(Heap_Handle, 0, bytes));
        if (!s.work_line) {
            Interpreter_Error = iecNotAllocateMemory;
            return 0;
        }
        s.work_line_bytes = bytes;
    }
    // A sub-scan resolution whose line-to-step ratio does not fit the device's bytes
    // cannot be programmed.
    return s.Set_Motor_Ratio(&p);
}

}  // namespace

BOOL Scanner::Start_Scan(BOOL ESC_G_Scan)
{
    // A scan still running or a failed start may have left buffers behind; the device is
    // not told anything, the new scan simply replaces the old one.
    release_scan_memory(*this);
    Scan_Info.Scan_In_Progress = 0;

    Cancel_Request = 0;
    Error_Request = 0;
    reset_transfer(*this, ESC_G_Scan);
    copy_host_settings();
    if (!Scan_Area_Ok()) return 0;
    stScanning_Param& p = Current_Scanning_Param;

    p.bADF_Scan = Is_Adf_Scan() ? 1 : 0;
    if (p.bADF_Scan) {
        const BOOL started = ADF_Start_Scan(ESC_G_Scan);
        // A page that did not start leaves no calibration for the next page to repeat.
        if (!started) ESC_CMD_Saved = stESC_CMD{};
        return started;
    }

    Scan_Info.Preview = Detect_Preview(p);
    ADF_Error = 0;
    Scan_Info.ADF_reinit = 1;
    Scan_Info.ADF_Carriage_Back = 1;
    const bool feeder_model = Scanner_Model == 1;
    if (!feeder_model) {
        for (WORD& offset : Scan_Info.wWhiteOffset) offset = 0;
        Black_Level = stBlack_Level{};
    }
    if (!WriteScanParameters()) return 0;
    if (feeder_model && !Adf_Return_Carriage()) return 0;
    Save_Scan_Settings(ESC_CMD);
    Set_Usb_Data_Size();
    if (!Set_Resolution_Param(&p)) return 0;
    if (feeder_model) {
        BYTE status[EXT_STATUS_SIZE];
        if (!GetExtStatus(status)) return 0;
        if (!SwitchMotor(MOTOR_CARRIAGE)) return 0;
    }
    if (!SelectLamp(p.Option)) return 0;
    if (!DeviceCommand(DO_PIXADJ_CMD, 1)) return 0;
    if (Need_Warmup) return 1;

    if (!Get_Origin(0)) return 0;
    // A combination the geometry cannot sample (one-bit colour) is refused here, before
    // anything is calibrated or allocated.
    if (!Set_Scan_Geometry(&p)) return 0;
    for (BYTE& oe : UserGamma_OE) oe = 10;
    if (!read_step_counter(*this, Scan_Info.step_before)) return 0;

    const BOOL preview = Scan_Info.Preview;
    if (!preview || Preview_Calibrates()) {
        // The captures are programmed as for an image scan.
        Scan_Info.Preview = 0;
        const BOOL calibrated = Run_Calibration(p);
        const BOOL shaded = calibrated && ((p.Shading_Mode & 0x01) || Shading_Calibration(p));
        Scan_Info.Preview = preview;
        if (!calibrated) return Fatal_Error ? DeviceCommand(CAL_FATAL_CMD, 1) : 0;
        if (!shaded) return 0;
    }
    if (preview && !Read_Preview_Afe()) return 0;
    if (!read_step_counter(*this, Scan_Info.step_after)) return 0;

    p.ScanType = 7;
    BOOL started = set_up_pipeline(*this, false) && Plan_Buffers() && Program_Scan(p);
    if (started) {
        Scan_Info.first_block_scan = 1;
        started = Scan_Info.Preview ? StartPreImageScan() : StartImageScan();
    }
    if (!started) {
        release_scan_memory(*this);
        // The programming may have moved the carriage ahead; the next scan calibrates at home.
        // The start fails whatever the return answers.
        static_cast<void>(Adf_Return_Carriage());
        return 0;
    }
    return 1;
}

BOOL Scanner::ADF_Start_Scan(BOOL ESC_G_Scan)
{
    reset_transfer(*this, ESC_G_Scan);
    bADFSameGamma = 0;
    bADFSameParam = 0;
    copy_host_settings();
    if (!Scan_Area_Ok()) return 0;
    stScanning_Param& p = Current_Scanning_Param;
    p.dwS_Sub_ADF = 0;
    // 0.3 inch read past the page, where the device reports the page end.
    Transfer_Info.ExtraLineScan = p.dwR_Sub * 3 / 10;
    p.dwA_Sub_ADF = p.dwA_Sub + Transfer_Info.ExtraLineScan;

    Scan_Info.Preview = 0;
    ADF_Error = 0;
    Scan_Info.ADF_reinit = 1;
    Scan_Info.ADF_Carriage_Back = 0;
    if (!WriteScanParameters()) return 0;

    if (Is_Same_Page(ESC_CMD)) {
        Scan_Info.ADF_reinit = 0;
        if (++Scan_Info.ADF_Crgrtn_Count > ADF_CARRIAGE_BACK_PAGES) {
            Scan_Info.ADF_Carriage_Back = 1;
            Scan_Info.ADF_Crgrtn_Count = 0;
        }
    } else {
        if (!Adf_Return_Carriage()) return 0;
        Scan_Info.ADF_Crgrtn_Count = 0;
    }
    if (p.dwR_Main > 300) {
        Scan_Info.ADF_Carriage_Back = 1;
        Scan_Info.ADF_Crgrtn_Count = 0;
    }

    Save_Scan_Settings(ESC_CMD);
    Set_Usb_Data_Size();
    if (!Set_Resolution_Param(&p)) return 0;
    BYTE status[EXT_STATUS_SIZE];
    if (!GetExtStatus(status)) return 0;
    if (status[1] & STATUS_ADF_ERROR) {
        ADF_Error = 1;
        return 1;
    }
    const bool reinit = Scan_Info.ADF_reinit == 1;
    if (reinit) {
        if (!SwitchMotor(MOTOR_CARRIAGE) || !SelectLamp(p.Option) ||
            !DeviceCommand(DO_PIXADJ_CMD, 1) || !Get_Origin(0))
            return 0;
    }
    if (Need_Warmup) return 1;

    if (!Set_Scan_Geometry(&p)) return 0;
    Check_Same_Gamma();
    if (!read_step_counter(*this, Scan_Info.step_before)) return 0;
    if (reinit) {
        if (!Run_Calibration(p)) return Fatal_Error ? DeviceCommand(CAL_FATAL_CMD, 1) : 0;
        if (!(p.Shading_Mode & 0x01) && !Shading_Calibration(p)) return 0;
    }
    if (!read_step_counter(*this, Scan_Info.step_after)) return 0;

    bool move = reinit;
    if (!reinit) {
        BYTE sensor = 0;
        if (!ReadByteAt(ADDR_SENSOR, &sensor)) return 0;
        move = !(sensor & CARRIAGE_OUT);
    }
    if (move && !Adf_Move_To_Start((Scan_Info.step_after - Scan_Info.step_before) & 0x1FFFF))
        return 0;
    if (reinit && !SwitchMotor(MOTOR_FEEDER)) return 0;
    Scan_Info.ADF_Moved_Step = 0;

    p.ScanType = 7;
    BOOL started = set_up_pipeline(*this, true) && Adf_Plan_Buffers() && Program_Scan(p);
    if (started) {
        stTransfer_Info& t = Transfer_Info;
        t.CurrentReadLineFrScn = 0;
        t.CurrentSendLineToApp = 0;
        t.Include_Step = 0;
        t.Include_Line = 0;
        t.Discard_Step = 0;
        t.FillData = 0;
        t.SendStopCmd = 0;
        t.L2L_Row = 0;
        Scan_Info.first_block_scan = 1;
        started = StartImageScan();
    }
    if (!started) {
        release_scan_memory(*this);
        return 0;
    }
    return 1;
}

BOOL Scanner::End_Scan(BYTE mode)
{
    if (Scan_Info.Scan_In_Progress != 1) return 1;
    // The next scan is in line mode unless the host sets the counter again.
    ESC_CMD.bLineCounter = 0;
    if (mode == 0 && !Cancel_Device_Scan()) return 0;
    Scan_Info.Scan_In_Progress = 0;
    release_scan_memory(*this);
    return 1;
}

BOOL Scanner::Process_Host_Line(const stScanning_Param& Scanning_Param, LPBYTE host_line)
{
    if (!Process_Scan_Line(Scanning_Param, host_line)) return 0;
    const stScan_Info& s = Scan_Info;
    if (s.Mono_Discard_B == 1) {
        Extract_Color(host_line, s.pixel_to_host, s.Mono_Extract_Color, s.bit_scan);
        if (s.bit_host == 1)
            Threshold_To_Bits(s.pixel_to_host, Scanning_Param.Threshold, host_line, host_line);
    }
    if (s.Mono_Merge == 1) {
        Merge_To_Gray(Scanning_Param, s.dot_to_host, s.bit_host, host_line, host_line);
    } else if (s.Color_Line == 1) {
        if (s.bit_host == 8 && !Pixels_To_Planes(host_line, s.pixel_to_host)) return 0;
        if (s.bit_host == 16 && !Pixels_To_Planes_16(host_line, s.pixel_to_host)) return 0;
    }
    return 1;
}

namespace {

// The host line buffer: it receives raw lines too, and the magnification correction may
// resample in it.
[[nodiscard]] BOOL ensure_host_line(Scanner& s)
{
    if (s.image_data) return 1;
    DWORD bytes = Scan_Info.byte_L2L_per_line;
    if (Scan_Info.byte_host_per_line > bytes) bytes = Scan_Info.byte_host_per_line;
    s.image_data = static_cast<LPBYTE>(AllocHeapBlock(Heap_Handle, 0, bytes + LINE_SLACK_BYTES));
    if (!s.image_data) {
        Interpreter_Error = iecNotAllocateMemory;
        return 0;
    }
    return 1;
}

// Line-sequential colour in line mode: planes 1 and 2 of the line produced with plane 0
// come from the host line buffer. `plane` is the colour counter after it advanced.
void copy_kept_plane(const Scanner& s, LPBYTE Buffer, BYTE next_plane)
{
    const DWORD plane_bytes = Scan_Info.byte_host_per_line / 3;
    if (next_plane == 0) CopyBytes(Buffer, s.image_data + 2 * plane_bytes, plane_bytes);
    if (next_plane == 2) CopyBytes(Buffer, s.image_data + plane_bytes, plane_bytes);
}

// The host line made in one pass: the conversions read the pipeline's line and write the
// host's buffer, as Process_Host_Line does in the host line buffer. Line-sequential planes
// in line mode still go through that buffer, which keeps planes 1 and 2 for later requests.
[[nodiscard]] BOOL one_pass_host_line(Scanner& s, LPBYTE target, DWORD slot)
{
    const stScan_Info& si = Scan_Info;
    const stScanning_Param& p = Current_Scanning_Param;
    const bool converted = si.Mono_Merge || si.Mono_Discard_B || si.Color_Line;
    const bool planes_kept = si.Color_Line && si.LineHandShake;
    const BYTE* line = s.Pipeline_Line(p, s.image_data, converted ? L2L_Info.pbtemp : target);
    if (!line) return 0;
    if (si.Mono_Discard_0) {
        CopyBytes(target, line, slot);
        return 1;
    }
    if (!converted) return 1;
    LPBYTE work = L2L_Info.pbtemp;
    const DWORD pixels = si.pixel_to_host;
    const Channel_Moves& moves =
        si.bit_scan == 16 ? channel_kernels().samples_16 : channel_kernels().samples_8;
    if (si.Mono_Discard_B) {
        const DWORD channel = kept_channel(si.Mono_Extract_Color);
        if (si.bit_host != 1) {
            moves.extract(work, target, pixels, channel);
            return 1;
        }
        moves.extract(work, work, pixels, channel);
        return Threshold_To_Bits(pixels, p.Threshold, work, target);
    }
    if (si.Mono_Merge) {
        if (si.bit_host != 1) return Merge_To_Gray(p, si.dot_to_host, si.bit_host, work, target);
        channel_kernels().merge_gray_8(work, work, pixels);
        return Threshold_To_Bits(pixels, p.Threshold, work, target);
    }
    const DWORD plane_bytes = si.byte_host_per_line / 3;
    LPBYTE planes = planes_kept ? s.image_data : target;
    for (DWORD c = 0; c < 3; ++c) moves.extract(work, planes + c * plane_bytes, pixels, c);
    if (planes_kept) CopyBytes(target, planes, slot);
    return 1;
}

// Produces the block's lines into Buffer. A line that cannot be made leaves its slot
// zero-filled, marks the scan's last block and stops the block there.
[[nodiscard]] BOOL deliver_lines(Scanner& s, LPBYTE Buffer, bool plane_zero_only)
{
    const DWORD line = Scan_Info.byte_host_per_line;
    const DWORD slot = plane_zero_only ? line / 3 : line;
    const bool one_pass = one_pass_line();
    for (DWORD i = 0; i < Scan_Info.LineToReadFrBuffer; ++i) {
        LPBYTE target = Buffer + i * line;
        const BOOL made = one_pass
                              ? one_pass_host_line(s, target, slot)
                              : s.Process_Host_Line(Current_Scanning_Param, s.image_data);
        if (!made) {
            ZeroBytes(target, slot);
            s.LastLine = 1;
            return 0;
        }
        if (!one_pass) CopyBytes(target, s.image_data, slot);
    }
    return 1;
}

// After the last block: the device is read to its end, the host line buffer goes, and the
// scan ends normally.
[[nodiscard]] BOOL finish_block(Scanner& s, BOOL lines_ok)
{
    if (!s.LastLine) return lines_ok;
    if (lines_ok && Scan_Info.Scan_In_Progress)
        lines_ok = Drain_Scan_Lines(s, Current_Scanning_Param.bADF_Scan);
    // A line that failed leaves the device streaming the rest of the scan (unless the
    // pre-read refusal cancelled it already): it is told to stop before anything else.
    if (!lines_ok && Scan_Info.Scan_In_Progress && Interpreter_Error != iecCancelScan)
        static_cast<void>(s.Cancel_Device_Scan());  // the call fails whatever the device answers
    FreeHeapBlock(Heap_Handle, 0, s.image_data);
    s.image_data = nullptr;
    const BOOL ended = s.End_Scan(1);
    return lines_ok && ended;
}

// A data request once the scan is over: nothing is left to produce or copy. A scan the
// host's pre-read callback cancelled answers success with no data, as it always has.
[[nodiscard]] BOOL request_after_end() { return Interpreter_Error == iecCancelScan ? 1 : 0; }

}  // namespace

BOOL Scanner::ESC_G(LPBYTE Buffer, BYTE Mode)
{
    if (Mode == 0) return Start_Scan(1);
    stScan_Info& s = Scan_Info;

    if (Mode == 1) {
        if (!error_header_pending(*this) && !s.Scan_In_Progress) return 0;
        Buffer[0] = 0x02;
        if (!GetStatusByte(Buffer + 1)) return 0;
        const bool line_mode = s.LineHandShake;
        if (error_header_pending(*this)) {
            Buffer[1] |= HEADER_ERROR;
            ZeroBytes(Buffer + 2, line_mode ? 2 : 4);
            return 1;
        }
        if (s.TotalBlockToSendToHost == 0) return 0;
        if (line_mode) {
            DWORD count =
                s.TotalBlockToSendToHost == 1 ? s.ByteToSendToHostLB : s.ByteToSendToHostPB;
            if (s.Color_Line) count /= 3;
            put_le16(Buffer + 2, LowWord(count));
            s.LineToReadFrBuffer = 1;
            if (s.Color_Line) {
                const BYTE plane = s.ColorToSendToHost;
                static constexpr BYTE codes[3] = {COLOUR_RED, COLOUR_GREEN, COLOUR_BLUE};
                Buffer[1] |= codes[plane % 3];
                if (plane != 0) s.LineToReadFrBuffer = 0;
                s.ColorToSendToHost = static_cast<BYTE>((plane + 1) % 3);
                if (s.ColorToSendToHost != 0) return 1;
            }
            if (--s.TotalBlockToSendToHost == 0) {
                LastLine = 1;
                Buffer[1] |= HEADER_LAST_BLOCK;
            }
            return 1;
        }
        Buffer[1] |= block_colour_code(Current_Scanning_Param.bC_Data_Host);
        const bool last = --s.TotalBlockToSendToHost == 0;
        if (last) {
            LastLine = 1;
            Buffer[1] |= HEADER_LAST_BLOCK;
        }
        const DWORD lines = last ? s.LineToSendToHostLB : s.LineToSendToHostPB;
        const DWORD bytes = last ? s.ByteToSendToHostLB : s.ByteToSendToHostPB;
        DWORD per_line = lines ? bytes / lines : 0;
        DWORD announced = lines;
        if (s.Color_Line) {
            per_line /= 3;
            announced *= 3;
        }
        put_le16(Buffer + 2, LowWord(per_line));
        Buffer[4] = LowByte(LowWord(announced));
        Buffer[5] = 0;
        s.LineToReadFrBuffer = lines;
        return 1;
    }

    if (Mode != 2) return 1;
    if (!s.Scan_In_Progress) return request_after_end();
    if (!ensure_host_line(*this)) return 0;
    const bool planes = line_sequential_line_mode();
    if (planes) copy_kept_plane(*this, Buffer, s.ColorToSendToHost);
    if (Interpreter_Error == iecCancelScan) return 1;
    const BOOL lines_ok = deliver_lines(*this, Buffer, planes);
    return finish_block(*this, lines_ok);
}

BOOL Scanner::FS_G(LPBYTE Buffer, BYTE Mode)
{
    if (Mode == 0) return Start_Scan(0);
    stScan_Info& s = Scan_Info;

    if (Mode == 1) {
        if (!error_header_pending(*this) && !s.Scan_In_Progress) return 0;
        Buffer[0] = 0x02;
        if (!GetStatusByte(Buffer + 1)) return 0;
        if (error_header_pending(*this)) {
            Buffer[1] |= HEADER_ERROR;
            ZeroBytes(Buffer + 2, 12);
            return 1;
        }
        if (line_sequential_line_mode()) {
            put_le32(Buffer + 2, s.ByteToSendToHostPB / 3);
            put_le32(Buffer + 6, s.TotalLineToSendToHost * 3 - 1);
            put_le32(Buffer + 10, s.ByteToSendToHostLB / 3);
        } else {
            put_le32(Buffer + 2, s.ByteToSendToHostPB);
            put_le32(Buffer + 6, s.TotalBlockToSendToHost - 1);
            put_le32(Buffer + 10, s.ByteToSendToHostLB);
        }
        return 1;
    }

    if (Mode != 2) return 1;
    if (!s.Scan_In_Progress) return request_after_end();
    if (s.TotalBlockToSendToHost == 0) return 0;
    if (!ensure_host_line(*this)) return 0;

    const bool planes = line_sequential_line_mode();
    if (s.LineHandShake) {
        s.LineToReadFrBuffer = 1;
        bool counts_line = true;
        if (planes) {
            s.ColorToSendToHost = static_cast<BYTE>((s.ColorToSendToHost + 1) % 3);
            if (s.ColorToSendToHost != 1) {
                copy_kept_plane(*this, Buffer, s.ColorToSendToHost);
                s.LineToReadFrBuffer = 0;
            }
            counts_line = s.ColorToSendToHost == 0;
        }
        if (counts_line && --s.TotalBlockToSendToHost == 0) LastLine = 1;
    } else if (--s.TotalBlockToSendToHost > 0) {
        s.LineToReadFrBuffer = s.LineToSendToHostPB;
    } else {
        s.LineToReadFrBuffer = s.LineToSendToHostLB;
        LastLine = 1;
    }

    if (Interpreter_Error == iecCancelScan) return 1;
    const BOOL lines_ok = deliver_lines(*this, Buffer, planes && s.ColorToSendToHost == 1);

    const DWORD data_bytes =
        planes ? s.byte_host_per_line / 3 : s.LineToReadFrBuffer * s.byte_host_per_line;
    BYTE status = 0x00;
    if (Cancel_Request) status = BLOCK_CANCEL;
    if (Error_Request) status = BLOCK_ERROR;
    Buffer[data_bytes] = status;
    if (status == BLOCK_ERROR) {
        if (!End_Scan(0) || !DeviceCommand(SCAN_ERROR_CANCEL_CMD, 1)) return 0;
    }
    return finish_block(*this, lines_ok);
}

DWORD Scanner::Scan_Transfer_Length(BYTE Prefix, BYTE Mode)
{
    if (Mode == 1) {
        if (!error_header_pending(*this) && !Scan_Info.Scan_In_Progress) return 0;
        if (Prefix == HOST_FS) return 14;
        return Scan_Info.LineHandShake ? 4 : 6;
    }
    if (Mode != 2 || !Scan_Info.Scan_In_Progress) return 0;
    const DWORD line = Scan_Info.byte_host_per_line;
    if (Prefix == HOST_ESC) {
        if (line_sequential_line_mode()) return line / 3;
        return Scan_Info.LineToReadFrBuffer * line;
    }
    if (Prefix != HOST_FS || Scan_Info.TotalBlockToSendToHost == 0) return 0;
    // FS G decides its block inside the data request; the status byte follows it.
    if (Scan_Info.LineHandShake) return (Scan_Info.Color_Line ? line / 3 : line) + 1;
    const DWORD lines = Scan_Info.TotalBlockToSendToHost > 1 ? Scan_Info.LineToSendToHostPB
                                                             : Scan_Info.LineToSendToHostLB;
    return lines * line + 1;
}
