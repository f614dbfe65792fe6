// Stepper motion planned the way the firmware runs it from MOTOR_CONTROL_CMD and the
// downloaded step-period table (table type 4 at 0x2010000, one word per micro-step in
// microseconds).
//
// A move of `constant_step` steps accelerates through the first (acc_step + 1) x micro-steps
// table entries, then cruises at the period of the last ramp entry; acc_step 0 means constant
// speed at entry 0. With dec_step > 0 it ends on the ramp run backwards. The plug-in's own
// timing formula for the fixed skip tables (n x 1664 us below 400 steps; 2 x 67865 +
// (n - 256) x 292 us above) falls out of this reading.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emulator/memory.h"
#include "emulator/state.h"

namespace quorvel::emu {

class MotorProfile {
public:
    MotorProfile() = default;
    // Reads the ramp from the table in memory; `problems` gets a line per suspicious entry.
    MotorProfile(const MotorControl& control, const DeviceMemory& memory, std::vector<std::string>* problems = nullptr);
    // A constant-speed move of `steps` at `step_period_us` (carriage returns, feeder skips).
    static MotorProfile constant(std::uint32_t steps, double step_period_us);

    std::uint32_t total_steps() const { return total_steps_; }
    double duration_us() const;
    // Microseconds from the start until `steps` (fractional) are done, and the inverse;
    // steps_at() stays at total_steps() once the move is over.
    double time_at(double steps) const;
    double steps_at(double t_us) const;
    double cruise_step_us() const { return cruise_us_ * microsteps_; }

private:
    int microsteps_ = 1;
    std::uint32_t total_steps_ = 0;
    std::vector<double> ramp_end_us_;  // cumulative time at the end of each ramp micro-step
    double cruise_us_ = 1000.0;        // period of one micro-step after the ramp
    bool decelerates_ = false;

    double ramp_time() const { return ramp_end_us_.empty() ? 0.0 : ramp_end_us_.back(); }
    double ramp_steps() const { return static_cast<double>(ramp_end_us_.size()) / microsteps_; }
};

}  // namespace quorvel::emu
