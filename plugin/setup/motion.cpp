// Motor motion: the scan speed and drive mode, the move description of a scan, the skip
// before the first line, the step-period ramps and the separate carriage and paper moves.
#include <cmath>

#include "device/commands.h"
#include "platform/endian.h"
#include "platform/shims.h"
#include "scanner.h"
#include "setup/motion.h"
#include "setup/motor_tables.h"

namespace {

constexpr BYTE MOTOR_FULL_STEP = 0x00;       // micro-step code 0 in bits 1-3
constexpr BYTE MOTOR_HALF_STEP = 0x02;       // code 1
constexpr BYTE MOTOR_SIXTEENTH_STEP = 0x08;  // code 4
constexpr BYTE MOTOR_HOLD = 0x10;
constexpr BYTE MOTOR_BACKWARD = 0x20;

constexpr double START_PPS = 400.0;  // every ramp starts at 400 steps per second
constexpr DWORD RUN_IN_STEPS = 128;  // room for the ramp before the first line

DWORD sum_of(const WORD* table, DWORD n)
{
    DWORD sum = 0;
    for (DWORD i = 0; i < n; ++i) sum += table[i];
    return sum;
}

}  // namespace

// Constant acceleration A (steps/s^2) from the speed W: step i + 1 is reached at
//   D(i) = (sqrt(W^2 + 2 (i + 1) A) - W) / A   seconds,
// and the table holds the differences of D, the periods of the single steps. A is chosen so
// that the speed climbs from 400 to V over the ramp's 2n half steps,
//   A = 2 (V^2 - 400^2) / (2n + sqrt((2n - 3)^2 + (V / 400)^2 - 1) - 3),
// and W = 400 - A / 800 starts the ramp half a 400 steps/s period early, so that the first
// period is that of 400 steps per second.
void Acc_Ramp(double V, DWORD n, DWORD k, LPWORD Acc_Table)
{
    const double U = 2.0 * (V * V - START_PPS * START_PPS);
    const double g = 2.0 * n;
    const double f = 2.0 * n - 3.0;
    const double m = f * f + (V / START_PPS) * (V / START_PPS) - 1.0;
    const double A = U / (g + std::sqrt(m) - 3.0);
    const double W = START_PPS - A / 800.0;

    double previous = 0.0;
    for (DWORD i = 0; i < n; ++i) {
        const double d = (std::sqrt(W * W + 2.0 * (i + 1) * A) - W) / A;
        const double period = (d - previous) * 1000000.0 / k;
        Acc_Table[i] = static_cast<WORD>(static_cast<DWORD>(period));
        previous = d;
    }
}

DWORD Scanner::Speed_From_Acc_Time(const stScanning_Param& Scanning_Param, DWORD Acc_Time)
{
    // bTgRn / bTgSn motor steps per line of Acc_Time microseconds.
    const DWORD speed = (Scanning_Param.bTgRn * 1000000u) / (Scanning_Param.bTgSn * Acc_Time);
    Adf_Low_Speed = 0;
    if (Scanning_Param.bADF_Scan) {
        Motor_Speed.Motor_Drive_mode = 1;
        if (speed <= 409) Adf_Low_Speed = 0x80;
    } else {
        Motor_Speed.Motor_Drive_mode = speed > 1500 ? 0 : speed > 800 ? 1 : 2;
    }
    return speed;
}

BOOL Scanner::Set_Motor_Speed(const stScanning_Param& Scanning_Param)
{
    const DWORD acc_time = Scan_Info.Acc_Time;
    Adf_Acc_Count = 0;
    Adf_Dec_Count = 0;
    Ccd_Drive.Shift_Time = acc_time;
    Ccd_Drive.Config = 0x2A;
    if (!Scanning_Param.bADF_Scan) {
        Motor_Speed.u_step_period = acc_time >> 4;
        Motor_Speed.Speed_in_PPS = Speed_From_Acc_Time(Scanning_Param, acc_time);
    } else {
        const DWORD r = Scanning_Param.dwR_Sub;
        Motor_Speed.u_step_period = r <= 200   ? acc_time >> 2
                                    : r <= 400 ? acc_time >> 3
                                               : acc_time >> 4;
        Motor_Speed.Speed_in_PPS = Speed_From_Acc_Time(Scanning_Param, acc_time);
        const BYTE ramp = Motor_Speed.Speed_in_PPS > 499 ? 48 : 1;
        Adf_Acc_Count = ramp;
        Adf_Dec_Count = 1;
    }
    return 1;
}

BOOL Scanner::Set_Motor_Control(const stScanning_Param& Scanning_Param)
{
    const stScanning_Param& p = Scanning_Param;
    const DWORD sn = p.bTgSn;
    const DWORD rn = p.bTgRn;
    const bool image = p.ScanType == 7;

    DWORD skip;
    DWORD read;
    if (!image) {
        skip = p.dwS_Sub;
        read = p.dwA_Sub * rn / sn;
    } else if (!p.bADF_Scan) {
        // Steps the carriage already travelled during calibration.
        Scan_Info.StepMoved = (Scan_Info.step_after - Scan_Info.step_before) & 0x1FFFF;
        skip = Scan_Info.StepToSkip > Scan_Info.StepMoved
                   ? Scan_Info.StepToSkip - Scan_Info.StepMoved
                   : 0;
        read = Scan_Info.TotalLineToReadFrScn * rn / sn;
    } else {
        Scan_Info.StepMoved = 0;
        // The device is asked where the paper is, though its answer is not used: a failed
        // exchange leaves the stream out of step.
        WORD position;
        if (!Get_Adf_Position(&position)) return 0;
        skip = Scan_Info.StepToSkip;
        // Room for a page of up to 22 inches.
        read = (p.dwR_Sub * 22 - p.dwS_Sub) * rn / sn;
    }

    switch (Motor_Speed.Motor_Drive_mode) {
    case 0:
        Motor_Control.Config = MOTOR_FULL_STEP;
        Motor_Control.Acc_step = Motor_Control.Dec_step = 127;
        break;
    case 1:
        Motor_Control.Config = MOTOR_HALF_STEP;
        if (!p.bADF_Scan) {
            Motor_Control.Acc_step = Motor_Control.Dec_step = 127;
        } else {
            Motor_Control.Acc_step = static_cast<WORD>(Adf_Acc_Count - 1);
            Motor_Control.Dec_step = static_cast<WORD>(Adf_Dec_Count - 1);
        }
        break;
    default:
        Motor_Control.Config = MOTOR_SIXTEENTH_STEP;
        Motor_Control.Acc_step = Motor_Control.Dec_step = 0;
        break;
    }

    Motor_Control.Stable_step = static_cast<WORD>(skip);
    Motor_Control.Constant_step = skip + read;
    if (!image) Motor_Control.Config |= MOTOR_HOLD;
    if (image && p.bADF_Scan) Scan_Info.ADF_Moved_Step = static_cast<WORD>(skip + read);
    Motor_Control.reserved = 0;
    return 1;
}

BOOL Scanner::Set_Skip_Steps(const stScanning_Param& Scanning_Param)
{
    DWORD S = Motor_Control.Stable_step;
    DWORD C = Motor_Control.Constant_step;
    const DWORD rn = Scanning_Param.bTgRn;

    if (Scan_Info.Preview) {
        S -= RUN_IN_STEPS;
        C -= RUN_IN_STEPS;
    } else if (Scanning_Param.ScanType == 7) {
        // A long skip goes ahead as a separate fast move; a short one is lengthened to the
        // run-in so the ramp fits before the first line.
        DWORD limit;    // above it: fast forward
        DWORD between;  // from here up to the limit: shorten by the run-in
        DWORD keep;     // distance the fast forward leaves to the scan's own move
        switch (Motor_Speed.Motor_Drive_mode) {
        case 0: limit = 640, between = 256, keep = 256; break;
        case 1: limit = 256, between = 256, keep = 256; break;
        default: limit = 128, between = 128, keep = 128; break;
        }
        if (S > limit) {
            const DWORD fast = S - keep;
            C = C - S + RUN_IN_STEPS;
            S = RUN_IN_STEPS;
            // A carriage that did not move would scan the wrong part of the glass.
            if (!Move_Motor(fast, 0)) return 0;
            Motor_Control.Stable_step = static_cast<WORD>(S);
            Motor_Control.Constant_step = C;
            return 1;
        }
        if (S >= between) {
            // At constant speed the run-in is the skip itself.
            if (Motor_Speed.Motor_Drive_mode != 2) {
                S -= RUN_IN_STEPS;
                C -= RUN_IN_STEPS;
            }
        } else {
            C = C - S + RUN_IN_STEPS;
            S = RUN_IN_STEPS;
        }
    }

    // Reading starts on a whole line period.
    if (S % rn) {
        const DWORD r = S % rn;
        if (!Move_Motor(r, 0)) return 0;
        S -= r;
        C -= r;
    }
    Motor_Control.Stable_step = static_cast<WORD>(S);
    Motor_Control.Constant_step = C;
    return 1;
}

BOOL Scanner::Make_Acc_Table(DWORD Acc_Time, BYTE bTgSn, BYTE bTgRn, BYTE Motor_Drive_mode,
                             LPWORD Acc_Table, BOOL ADF, BYTE uStep_Mode, BOOL Acc)
{
    // Step period at scan speed, microseconds.
    const DWORD T = Acc_Time * bTgSn / bTgRn;
    DWORD n;
    DWORD k;
    if (Motor_Drive_mode == 2) {
        if (uStep_Mode >= 2 && uStep_Mode <= 4) Acc_Table[0] = static_cast<WORD>(T >> uStep_Mode);
        return 1;
    }
    if (Motor_Drive_mode == 1 && ADF) {
        if (Adf_Acc_Count == 1 && Adf_Dec_Count == 1) {
            Acc_Table[0] = static_cast<WORD>(T / 2);
            return 1;
        }
        n = 2u * (Acc ? Adf_Acc_Count : Adf_Dec_Count);
        k = 2;
        if (n == 0) return 1;  // no ramp planned
    } else if (Motor_Drive_mode == 1) {
        n = 256;
        k = 2;
    } else {
        n = 128;
        k = 1;
    }
    Acc_Ramp(1000000.0 / T, n, k, Acc_Table);
    Acc_Table[n - 1] = static_cast<WORD>(T / k);
    return 1;
}

BOOL Scanner::Move_Motor(DWORD Skip, BYTE Type)
{
    if (Type == 2) {
        BYTE steps[2];
        put_le16(steps, static_cast<WORD>(Skip));
        return SendPayload(ADF_SKIP_CMD, steps, sizeof steps);
    }

    stMotor_Control move{};
    BYTE config;
    DWORD time_us;
    move.Constant_step = Skip;
    if (Skip <= 399) {
        // Short moves in sixteenth steps at one constant period.
        if (!DownloadTable(TABLE_MOTOR, ADDR_MOTOR_TABLE, 1, PPS_SKIP_USTEP))
            return 0;
        config = MOTOR_SIXTEENTH_STEP | MOTOR_HOLD;
        time_us = Skip * 1664;
    } else {
        // Full steps: up the ramp, at its last period, and down again.
        if (!DownloadTable(TABLE_MOTOR, ADDR_MOTOR_TABLE, 128, PPS3412_128))
            return 0;
        config = MOTOR_FULL_STEP | MOTOR_HOLD;
        move.Acc_step = move.Dec_step = 127;
        time_us = (Skip - 256) * PPS3412_128[127] + 2 * sum_of(PPS3412_128, 128);
    }
    if (Type == 1) config |= MOTOR_BACKWARD;

    if (!SendMotorControl(move, config) || !DeviceCommand(MOVE_MOTOR_CMD, 1)) return 0;

    const DWORD ms = time_us / 1000;
    SleepMs(ms >= 799 ? ms + 701 : ms + 401);
    return WaitReady();
}

BOOL Scanner::Detect_Preview(const stScanning_Param& Scanning_Param)
{
    const stScanning_Param& p = Scanning_Param;
    const bool area = (p.dwR_Main == 150 && p.dwR_Sub == 150 && p.dwA_Main == 1274) ||
                      (p.dwR_Main == 300 && p.dwR_Sub == 225 && p.dwA_Main == 2550);
    if (p.Option != 0 || !area || p.bC_Data != 0x13 || p.Gamma != 4 || p.ScanMode != 1 ||
        p.DataLen != 8)
        return 0;

    BYTE state;
    if (!DeviceCommand(INIT_PREVIEW_CMD, 0) || !ReadScanner(&state, 1)) return 0;
    const BYTE start = state == 0 ? 1 : 0;
    if (!WriteScanner(&start, 1)) return 0;
    if (start) SleepMs(2000);
    BYTE done;
    return ReadScanner(&done, 1);
}
