#include "emulator/motion.h"

#include <algorithm>
#include <cmath>

namespace quorvel::emu {

MotorProfile::MotorProfile(const MotorControl& control, const DeviceMemory& memory, std::vector<std::string>* problems)
{
    microsteps_ = control.microsteps();
    total_steps_ = control.constant_step;
    decelerates_ = control.dec_step > 0;
    auto entry = [&](std::uint32_t i) {
        std::uint16_t period = memory.word(kMotorTableAddress + 2 * i);
        if (period == 0) {
            if (problems) problems->push_back("step-period table entry " + std::to_string(i) + " is 0");
            period = 1;
        }
        return static_cast<double>(period);
    };
    if (control.acc_step == 0) {
        cruise_us_ = entry(0);
        return;
    }
    std::uint32_t n = (control.acc_step + 1u) * static_cast<std::uint32_t>(microsteps_);
    ramp_end_us_.reserve(n);
    double t = 0;
    for (std::uint32_t i = 0; i < n; ++i) ramp_end_us_.push_back(t += entry(i));
    cruise_us_ = entry(n - 1);
}

MotorProfile MotorProfile::constant(std::uint32_t steps, double step_period_us)
{
    MotorProfile p;
    p.total_steps_ = steps;
    p.cruise_us_ = step_period_us;
    return p;
}

double MotorProfile::duration_us() const
{
    double steps = total_steps_;
    double ramp = ramp_steps();
    if (ramp_end_us_.empty()) return steps * cruise_step_us();
    double ramps = decelerates_ ? 2 * ramp : ramp;
    if (steps >= ramps) return (decelerates_ ? 2 : 1) * ramp_time() + (steps - ramps) * cruise_step_us();
    // Too short for the full ramps: up and down the ramp symmetrically.
    double half = decelerates_ ? steps / 2 : steps;
    return (decelerates_ ? 2 : 1) * time_at(half);
}

double MotorProfile::time_at(double steps) const
{
    steps = std::clamp(steps, 0.0, static_cast<double>(total_steps_));
    double micro = steps * microsteps_;
    if (micro <= static_cast<double>(ramp_end_us_.size())) {
        if (ramp_end_us_.empty()) return 0;
        auto whole = static_cast<std::size_t>(micro);
        double before = whole == 0 ? 0.0 : ramp_end_us_[whole - 1];
        if (whole >= ramp_end_us_.size()) return before;
        double period = ramp_end_us_[whole] - before;
        return before + (micro - static_cast<double>(whole)) * period;
    }
    return ramp_time() + (micro - static_cast<double>(ramp_end_us_.size())) * cruise_us_;
}

double MotorProfile::steps_at(double t_us) const
{
    if (t_us <= 0) return 0;
    double micro;
    if (!ramp_end_us_.empty() && t_us < ramp_time()) {
        auto it = std::upper_bound(ramp_end_us_.begin(), ramp_end_us_.end(), t_us);
        std::size_t whole = static_cast<std::size_t>(it - ramp_end_us_.begin());
        double before = whole == 0 ? 0.0 : ramp_end_us_[whole - 1];
        micro = static_cast<double>(whole) + (t_us - before) / (ramp_end_us_[whole] - before);
    } else {
        micro = static_cast<double>(ramp_end_us_.size()) + (t_us - ramp_time()) / cruise_us_;
    }
    return std::min(micro / microsteps_, static_cast<double>(total_steps_));
}

}  // namespace quorvel::emu
