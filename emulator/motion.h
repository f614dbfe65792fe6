// Stepper motion planned the way the firmware runs it from MOTOR_CONTROL_CMD and the
// downloaded step-period table (table type 4 at 0x2010000, one word per micro-step in
// microseconds).
//
// The ramp is the first (acc_step + 1) x micro-steps table entries (the last of them the
// cruise period); acc_step 0 means constant speed at entry 0. A deceleration (dec_step > 0)
// runs the top (dec_step + 1) x micro-steps entries of the ramp backwards. The two kinds of
// move count constant_step differently:
//
// - A plain move (MOVE_MOTOR_CMD) travels constant_step steps with its ramps inside, so the
//   host's wait for a fixed-table skip of n >= 256 steps is 2 x 67865 + (n - 256) x 292 us.
// - A reading move (a capture with the motor running) first accelerates over the ramp, then
//   counts constant_step steps at cruise speed, stable_step of them before the first line,
//   and decelerates after them: lines are read at cruise speed only. With the 128-step
//   flatbed ramps the host's skip arithmetic then puts the first line S steps from where
//   the capture's skip was planned: a fast forward of F = S - 256 (S - 128 at constant
//   speed) leaves stable_step 128, and F + 128 (ramp) + 128 = S; a skip between the limits
//   loses 128 steps to the ramp, S - 128 + 128 = S; a skip below them grows to 128 + 128.
//   The feeder accelerates over 48 steps (or none) and stages the page that much further
//   back, see Emulator::start_scan.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emulator/memory.h"
#include "emulator/state.h"

namespace quorvel::emu {

class MotorProfile {
public:
    enum class Kind { move, reading };

    MotorProfile() = default;
    // Reads the ramp from the table in memory; `problems` gets a line per suspicious entry.
    MotorProfile(const MotorControl& control, const DeviceMemory& memory, Kind kind,
                 std::vector<std::string>* problems = nullptr);
    // A constant-speed move of `steps` at `step_period_us` (carriage returns, feeder skips).
    static MotorProfile constant(std::uint32_t steps, double step_period_us);

    // Steps the motor really turns, ramps included.
    std::uint32_t total_steps() const { return total_steps_; }
    // Steps run before constant_step begins to count: the acceleration of a reading move.
    double lead_steps() const { return lead_steps_; }
    double duration_us() const { return time_at(total_steps_); }
    // Microseconds from the start until `steps` (fractional) are done, and the inverse;
    // steps_at() stays at total_steps() once the move is over.
    double time_at(double steps) const;
    double steps_at(double t_us) const;
    double cruise_step_us() const { return cruise_us_ * microsteps_; }

private:
    int microsteps_ = 1;
    std::uint32_t total_steps_ = 0;
    double lead_steps_ = 0;
    std::vector<double> ramp_end_us_;  // cumulative time at the end of each ramp micro-step
    double cruise_us_ = 1000.0;        // period of one micro-step after the ramp
    // The move in micro-steps: up the ramp, at cruise speed, down the ramp.
    double up_ = 0, cruise_ = 0, down_ = 0;

    // Time for the first `micro` entries of the ramp, and the inverse.
    double ramp_us(double micro) const;
    double ramp_micro(double t_us) const;
};

}  // namespace quorvel::emu
