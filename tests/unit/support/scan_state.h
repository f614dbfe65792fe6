// The plug-in's state as a case needs it, set by what it stands for (host settings, a block
// plan, a calibrated front end...) rather than field by field in each test. Each helper
// writes only what it names; what a case leaves out keeps the fixture's zero.
#pragma once

#include <cstdint>

#include "api/interpreter.h"
#include "platform/shims.h"

// ---- Host settings and the interpreter's values ----

// Host settings of a scan, as the setting commands leave them in ESC_CMD.
inline void set_host_settings(const stESC_CMD& settings) { ESC_CMD = settings; }

// What a host chooses for a scan; host_settings() makes the settings record of it. What a
// case leaves out is 24-bit colour (0x13, 8 bits) from the flatbed, and 0 elsewhere.
struct HostChoice {
    BYTE source = 0;  // 0 flatbed, 1 feeder
    BYTE colour = 0x13;
    BYTE depth = 8;
    DWORD main_dpi = 0;
    DWORD sub_dpi = 0;
    DWORD x = 0;  // area offset and size, pixels and lines at the resolutions
    DWORD y = 0;
    DWORD width = 0;
    DWORD length = 0;
    BYTE line_counter = 0;
};
inline stESC_CMD host_settings(const HostChoice& choice)
{
    stESC_CMD settings{};
    settings.bOption = choice.source;
    settings.bC_Data = choice.colour;
    settings.bD_Data = choice.depth;
    settings.dwR_Main = choice.main_dpi;
    settings.dwR_Sub = choice.sub_dpi;
    settings.dwS_Main = choice.x;
    settings.dwS_Sub = choice.y;
    settings.dwA_Main = choice.width;
    settings.dwA_Sub = choice.length;
    settings.bLineCounter = choice.line_counter;
    return settings;
}

// The source the host chose (ESC e): 0 flatbed, 1 feeder.
inline void set_source(BYTE source) { ESC_CMD.bOption = source; }

// The host's lines per block (0 line mode) as ESC d leaves it, its shading byte (ESC 0xCC)
// and its scan mode byte (ESC g).
inline void set_line_counter(BYTE lines) { ESC_CMD.bLineCounter = lines; }
inline void set_shading_byte(BYTE shading) { ESC_CMD.bShading = shading; }
inline void set_scan_mode_byte(BYTE mode) { ESC_CMD.bG_Data = mode; }

// The settings of the previous feeder page.
inline void set_previous_page_settings(const stESC_CMD& settings) { ESC_CMD_Saved = settings; }

// The interpreter's last error, as an allocation failure or a refused pre-read leaves it.
inline void set_interpreter_error(emInterpreterErrorCode error) { Interpreter_Error = error; }

// The length in lines of the last area the host had accepted.
inline void set_accepted_area_lines(DWORD lines) { Area_Line_Count = lines; }

// ---- The scan: its record, its state as a whole, whether it runs, what a start clears ----

// The scanning record of the scan in progress.
inline void set_scanning_param(const stScanning_Param& param) { Current_Scanning_Param = param; }

// The whole scan state, for a fixture that stages a scan start field by field in its own
// copy (start from the current one to keep what earlier steps left).
inline void set_scan_state(const stScan_Info& state) { Scan_Info = state; }

// Whether the device is streaming a scan (status requests then answer from what the
// plug-in holds).
inline void set_scan_running(bool running) { Scan_Info.Scan_In_Progress = running; }

// A quick preview, which skips calibration and moves at its own speed.
inline void set_preview(bool preview) { Scan_Info.Preview = preview; }

// A scan that reads a single channel of the CCD.
inline void set_single_channel(bool single) { Scan_Info.Mono_Discard_0 = single; }

// What a scan start clears of the previous scan's transfer: the filter's row, the plane
// and the lines announced, the preview.
inline void clear_transfer_progress()
{
    IC_Row = 0;
    Scan_Info.ColorToSendToHost = 0;
    Scan_Info.LineToReadFrBuffer = 0;
    Scan_Info.Preview = 0;
}

// The device streaming a scan whose reader has not read its first block yet.
inline void set_reading_from_first_block()
{
    Scan_Info.first_block_scan = 1;
    Scan_Info.Scan_In_Progress = 1;
}

// ---- Geometry and line widths ----

// The widths of a line through the pipeline as the pixel accounting leaves them.
struct LineWidths {
    BYTE bits = 8;           // bit_scan: per raw sample
    DWORD l2l_pixels = 0;    // pixel_to_L2L: through the row alignment
    DWORD used_pixels = 0;   // pixel_to_use: after the alignment
    DWORD used_bytes = 0;    // byte_use_per_line
    DWORD used_dots = 0;     // dot_to_use: samples after the alignment
};
inline void set_line_widths(const LineWidths& widths)
{
    Scan_Info.bit_scan = widths.bits;
    Scan_Info.pixel_to_L2L = widths.l2l_pixels;
    Scan_Info.pixel_to_use = widths.used_pixels;
    Scan_Info.byte_use_per_line = widths.used_bytes;
    Scan_Info.dot_to_use = widths.used_dots;
}

// The strip of the CCD a scan reads and the part of it the scan uses, in pixels and in
// samples (dots).
struct CcdWindow {
    DWORD first_pixel;  // pixel_start
    DWORD scan_pixels;  // pixel_to_scan_in_CCD
    DWORD scan_dots;
    DWORD use_pixels;   // pixel_to_use_in_CCD
    DWORD use_dots;
};
inline void set_ccd_window(const CcdWindow& window)
{
    Scan_Info.pixel_start = window.first_pixel;
    Scan_Info.pixel_to_scan_in_CCD = window.scan_pixels;
    Scan_Info.dot_to_scan_in_CCD = window.scan_dots;
    Scan_Info.pixel_to_use_in_CCD = window.use_pixels;
    Scan_Info.dot_to_use_in_CCD = window.use_dots;
}

// Bytes of a raw line as the alignment stores it.
inline void set_aligned_line_bytes(DWORD bytes) { Scan_Info.byte_L2L_per_line = bytes; }

// Lines the scan hands the host in all.
inline void set_host_lines(DWORD lines) { Scan_Info.TotalLineToSendToHost = lines; }

// The scan's line time in microseconds, as the resolution table gives it, and the step by
// which the geometry may raise it.
inline void set_line_time(DWORD microseconds) { Scan_Info.Acc_Time = microseconds; }
inline void set_line_time(DWORD microseconds, DWORD raise_step)
{
    Scan_Info.Acc_Time = microseconds;
    Scan_Info.AccTMultpl = raise_step;
}

// ---- Calibration results ----

// What the front-end and light calibration leave: the register block, the LED exposure and
// the black levels per channel and half.
inline void set_calibrated_front_end(const stAfe_Setting& afe, DWORD led_shutter,
                                     const stBlack_Level& black)
{
    Afe_Setting = afe;
    Led_Shutter_Time = led_shutter;
    Black_Level = black;
}

// The front end's register block alone, as the device last reported it.
inline void set_front_end(const stAfe_Setting& afe) { Afe_Setting = afe; }

// What the shading calibration leaves: black and shading coefficients and the white offsets.
inline void set_shading_coefficients(BYTE tbc, BYTE tbshc)
{
    Scan_Info.bTBC = tbc;
    Scan_Info.bTBSHC = tbshc;
}
inline void set_shading_result(BYTE tbc, BYTE tbshc, const WORD (&white_offsets)[3])
{
    set_shading_coefficients(tbc, tbshc);
    for (int c = 0; c < 3; ++c) Scan_Info.wWhiteOffset[c] = white_offsets[c];
}

// The device averaging of a calibration capture (x 100000).
inline void set_capture_averaging(DWORD factor) { Scan_Info.ALOC_HW_Ave_factor = factor; }

// ---- Motion ----

// The step counter read before and after the carriage moved to the scan's start.
inline void set_carriage_steps(DWORD before, DWORD after)
{
    Scan_Info.step_before = before;
    Scan_Info.step_after = after;
}

// The motor's drive mode: 0 full steps, 1 half steps, 2 constant sixteenth steps.
inline void set_motor_drive(BYTE mode) { Motor_Speed.Motor_Drive_mode = mode; }

// The motor move as programmed so far (steps in all, before reading, ramps, config).
inline void set_motor_move(const stMotor_Control& move) { Motor_Control = move; }

// Steps the carriage skips before the scan's first line, and the steps a move already made.
inline void set_skip_steps(DWORD to_skip, DWORD moved = 0)
{
    Scan_Info.StepToSkip = to_skip;
    Scan_Info.StepMoved = moved;
}

// ---- Block plans and the reader ----

// The device blocks of a flatbed scan: lines in all, per block and in the last block.
struct DeviceBlocks {
    DWORD blocks = 0;
    DWORD lines = 0;
    WORD block_lines = 0;
    WORD last_block_lines = 0;
};
inline void set_flatbed_blocks(const DeviceBlocks& plan)
{
    Scan_Info.TotalBlockToReadFrScn = plan.blocks;
    Scan_Info.TotalLineToReadFrScn = plan.lines;
    Scan_Info.LineToReadFrScnPB = plan.block_lines;
    Scan_Info.LineToReadFrScnLB = plan.last_block_lines;
}

// What the block plan and the resolution table leave for the buffer plan.
struct RawLines {
    DWORD scan_lines;    // raw lines of the scan (TotalLineToReadFrScn)
    DWORD page_lines;    // raw lines of the feeder page
    DWORD raw_bytes;     // byte_scan_per_line
    DWORD stored_bytes;  // byte_L2L_per_line
    DWORD line_time;     // Acc_Time, microseconds
};
inline void set_raw_lines(const RawLines& lines)
{
    Scan_Info.TotalLineToReadFrScn = lines.scan_lines;
    Transfer_Info.TotalLineToReadFrScn = lines.page_lines;
    Scan_Info.byte_scan_per_line = lines.raw_bytes;
    Scan_Info.byte_L2L_per_line = lines.stored_bytes;
    Scan_Info.Acc_Time = lines.line_time;
}

struct ReaderPlan {
    DWORD raw_bytes;      // byte_scan_per_line
    DWORD stored_bytes;   // byte_L2L_per_line
    DWORD total_lines;    // TotalLineToReadFrScn
    WORD block_lines;     // LineToReadFrScnPB
    DWORD buffer_blocks;  // DataBuffer capacity in device blocks
    DWORD extra_lines = 0;
};

// Sets the reader's plan and allocates its two buffers as a scan start would.
inline void stage_reader(const ReaderPlan& plan)
{
    Scan_Info.byte_scan_per_line = plan.raw_bytes;
    Scan_Info.byte_L2L_per_line = plan.stored_bytes;
    Scan_Info.TotalLineToReadFrScn = plan.total_lines;
    Scan_Info.LineToReadFrScnPB = plan.block_lines;
    Scan_Info.LineCanStoreInBuffer = plan.block_lines * plan.buffer_blocks;
    Scan_Info.ExtraLine = plan.extra_lines;
    Scan_Info.LineLeftInBuffer = 0;
    Scan_Info.first_block_scan = 1;
    Scan_Info.SmallDataBuffer = static_cast<LPBYTE>(
        AllocHeapBlock(Heap_Handle, 0, plan.block_lines * plan.raw_bytes + 8));
    TheScanner->DataBuffer = static_cast<LPBYTE>(
        AllocRegion(nullptr, plan.block_lines * plan.buffer_blocks * plan.stored_bytes, 0, 0));
}

// The reader's block buffer alone, as the buffer planning allocates it.
inline void stage_block_buffer(DWORD bytes)
{
    Scan_Info.SmallDataBuffer = static_cast<LPBYTE>(AllocHeapBlock(Heap_Handle, 0, bytes));
}

// Lines the reader still holds in DataBuffer.
inline void set_lines_left_in_buffer(DWORD lines) { Scan_Info.LineLeftInBuffer = lines; }

// Releases the buffers of a block plan: the reader's, the feeder's and DataBuffer.
inline void release_reader_buffers()
{
    if (Scan_Info.SmallDataBuffer) FreeHeapBlock(Heap_Handle, 0, Scan_Info.SmallDataBuffer);
    if (Scan_Info.ADF_DataBuffer) FreeHeapBlock(Heap_Handle, 0, Scan_Info.ADF_DataBuffer);
    if (TheScanner->DataBuffer) FreeRegion(TheScanner->DataBuffer, 0, 0);
    Scan_Info.SmallDataBuffer = Scan_Info.ADF_DataBuffer = nullptr;
    TheScanner->DataBuffer = nullptr;
}

// ---- Host transfer ----

// The blocks a running scan announces to the host.
struct HostBlocks {
    DWORD blocks = 0;            // still to send
    DWORD lines = 0;             // of the whole scan
    WORD block_lines = 0;        // per block
    WORD last_block_lines = 0;
    DWORD block_bytes = 0;       // per block
    DWORD last_block_bytes = 0;
    bool line_mode = false;      // one line per transfer
    bool line_sequential = false;  // one plane per transfer
};

// A scan in progress that sends the host these blocks.
inline void stage_host_blocks(const HostBlocks& plan)
{
    stScan_Info& s = Scan_Info;
    s.Scan_In_Progress = 1;
    s.TotalBlockToSendToHost = plan.blocks;
    s.TotalLineToSendToHost = plan.lines;
    s.LineToSendToHostPB = plan.block_lines;
    s.LineToSendToHostLB = plan.last_block_lines;
    s.ByteToSendToHostPB = plan.block_bytes;
    s.ByteToSendToHostLB = plan.last_block_bytes;
    s.LineHandShake = plan.line_mode;
    s.Color_Line = plan.line_sequential;
}

// Whether the scan (running or refused) hands the host one line per transfer.
inline void set_line_mode(bool line_mode) { Scan_Info.LineHandShake = line_mode; }

// What the host line looks like: one line per transfer or blocks, planes or pixels, bytes.
inline void set_host_line(bool line_mode, bool line_sequential, DWORD bytes)
{
    Scan_Info.LineHandShake = line_mode;
    Scan_Info.Color_Line = line_sequential;
    Scan_Info.byte_host_per_line = bytes;
}

// Blocks still to send, and the lines the last header announced for the data request.
inline void set_host_blocks_left(DWORD blocks) { Scan_Info.TotalBlockToSendToHost = blocks; }
inline void set_lines_announced(DWORD lines) { Scan_Info.LineToReadFrBuffer = lines; }

// Counts of lines to read and to send that a scan never reaches: the reader and the
// filter run on without an end.
inline void set_endless_scan()
{
    Scan_Info.TotalLineToSendToHost = 0x7FFFFFF0;
    Scan_Info.TotalLineToReadFrScn = 0xFFFFFFF0;
    Transfer_Info.TotalLineToReadFrScn = 0xFFFFFFF0;
    Transfer_Info.TotalLineToSendToApp = 0x7FFFFFF0;
}

// ---- Alignment, noise filter, magnification ----

// Lines the colour rows lie apart, as the alignment set-up leaves them.
inline void set_row_distance_lines(WORD lines) { L2L_Info.Total_L2L_Line_no = lines; }

// Lines the first and the third row lie behind the last, which size the alignment's rings.
inline void set_alignment_rings(WORD first_row, WORD third_row)
{
    L2L_Info.L1_to_L6 = first_row;
    L2L_Info.L3_to_L6 = third_row;
}

// A fresh alignment plan with that distance and nothing dropped yet.
inline void set_alignment_plan(WORD row_distance_lines)
{
    L2L_Info = stL2L_Info{};
    L2L_Info.Total_L2L_Line_no = row_distance_lines;
}

// The noise filter on or off for a scan whose filter parameters are set.
inline void set_noise_filter_on(bool on)
{
    Scan_Info.ImageClean2_VL = Scan_Info.ImageClean2_Noise = on;
}

// The noise filter on, with its parameters (K1..K4) and the thresholds of every channel.
inline void set_noise_filter(const BYTE (&k)[4], DWORD threshold)
{
    Scan_Info.ImageClean2_VL = 1;
    Scan_Info.ImageClean2_Noise = 1;
    IC_K1 = k[0];
    IC_K2 = k[1];
    IC_K3 = k[2];
    IC_K4 = k[3];
    IC_Red_threshold = IC_Green_threshold = IC_Blue_threshold = threshold;
}

// A device that reports this magnification (x 10000) for every channel, the correction on.
inline void set_magnification(DWORD factor)
{
    for (DWORD& channel : Zoom_Info.Ch) channel = factor;
    Scan_Info.MSA_Correction = 1;
}

// One channel's magnification (0 red, 1 green, 2 blue), and the correction alone.
inline void set_channel_magnification(int channel, DWORD factor) { Zoom_Info.Ch[channel] = factor; }
inline void set_magnification_correction(bool on) { Scan_Info.MSA_Correction = on; }

// A device that holds (or, with `held` false, does not hold) an origin correction of this
// many 1200-dpi pixels across.
inline void set_origin_correction(WORD x_offset, bool held = true)
{
    Origin_Info.result = held ? 1 : 0;
    Origin_Info.X_Offset = x_offset;
}

// The magnification plan: every channel's raw width and first raw pixel, and the host width.
inline void set_zoom_plan(DWORD raw_size, DWORD final_size, DWORD pad)
{
    for (int i = 0; i < 3; ++i) {
        Zoom_Info.RawSize[i] = raw_size;
        Zoom_Info.PadPix[i] = pad;
    }
    Zoom_Info.FinalSize = final_size;
}

// Output pixel `pixel` of the resampling tables placed by hand: its source position (15
// fractional bits), that position's pixel and the byte offset of its left sample.
inline void set_resampling_position(DWORD pixel, std::int32_t position, std::int32_t floor,
                                    DWORD byte)
{
    Zoom_Info.NewPixCtr[pixel] = position;
    Zoom_Info.FloorNewPixCtr[pixel] = floor;
    Zoom_Info.BufferNum[pixel] = byte;
}

// ---- Document feeder ----

// Where a feeder page stands: positioning still to do, and the carriage back after it.
inline void set_feeder_page(bool reinit, bool carriage_back)
{
    Scan_Info.ADF_reinit = reinit;
    Scan_Info.ADF_Carriage_Back = carriage_back;
}

// Lengths of the feeder motor's ramps up and down.
inline void set_feeder_ramps(BYTE up, BYTE down)
{
    Adf_Acc_Count = up;
    Adf_Dec_Count = down;
}

// 0x80 while a feeder page runs slow; the motor speed rule rewrites it.
inline void set_feeder_low_speed(BYTE flag) { Adf_Low_Speed = flag; }

// Carriage returns the feeder has counted since the device started.
inline void set_feeder_returns(BYTE count) { Scan_Info.ADF_Crgrtn_Count = count; }

// The same for a feeder page.
inline void set_feeder_blocks(const DeviceBlocks& plan)
{
    Transfer_Info.TotalBlockToReadFrScn = plan.blocks;
    Transfer_Info.TotalLineToReadFrScn = plan.lines;
    Transfer_Info.LineToReadFrScnPB = plan.block_lines;
    Transfer_Info.LineToReadFrScnLB = plan.last_block_lines;
}

// The line counters of a feeder page as its block planning leaves them; the rest of the
// page's record is zero.
struct FeederPageLines {
    DWORD to_read = 0;      // TotalLineToReadFrScn: raw lines the device sends
    DWORD to_send = 0;      // TotalLineToSendToApp: raw lines the page uses
    WORD block_lines = 0;   // LineToReadFrScnPB
    BYTE motor_sn = 0;      // lines : motor steps of the page
    BYTE motor_rn = 0;
};
inline void set_feeder_page_lines(const FeederPageLines& page)
{
    Transfer_Info = stTransfer_Info{};
    Transfer_Info.TotalLineToReadFrScn = page.to_read;
    Transfer_Info.TotalLineToSendToApp = page.to_send;
    Transfer_Info.LineToReadFrScnPB = page.block_lines;
    Transfer_Info.ADF_Motor_Sn = page.motor_sn;
    Transfer_Info.ADF_Motor_Rn = page.motor_rn;
}

// The feeder reader's staging buffer, as the feeder scan start allocates it.
inline void stage_feeder_buffer(DWORD bytes)
{
    Scan_Info.ADF_DataBuffer = static_cast<LPBYTE>(AllocHeapBlock(Heap_Handle, 0, bytes));
}

// What a feeder page's start clears of the page before: lines read and sent, the page end
// found, the stop sent.
inline void clear_feeder_page_progress()
{
    stTransfer_Info& t = Transfer_Info;
    t.CurrentReadLineFrScn = t.CurrentSendLineToApp = 0;
    t.Include_Step = t.Include_Line = t.Discard_Step = 0;
    t.FillData = 0;
    t.SendStopCmd = 0;
    t.L2L_Row = 0;
}

// Lines a feeder page is read beyond its length.
inline void set_feeder_extra_lines(DWORD lines) { Transfer_Info.ExtraLineScan = lines; }
