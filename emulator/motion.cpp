/*
 * Turns motor settings and a step-period table into a move of three phases, counted in
 * micro-steps: up the ramp, cruise, down the ramp. The constructor keeps the ramp as running
 * totals of its periods, so later table writes don't alter a finished profile. time_at() and
 * steps_at() walk the phases in that order and are each other's inverse while the move lasts.
 */
#include "emulator/motion.h"

#include <algorithm>
#include <cmath>

namespace quorvel::emu {

MotorProfile::MotorProfile(const MotorControl& control, const DeviceMemory& memory, Kind kind,
                           std::vector<std::string>* problems)
{
    microsteps_ = control.microsteps();
    auto entry = [&](std::uint32_t i) {
        std::uint16_t period = memory.word(kMotorTableAddress + 2 * i);
        // A zero entry counts as 1 us, so the running totals strictly increase.
        if (period == 0) {
            if (problems) problems->push_back("step-period table entry " + std::to_string(i) + " is 0");
            period = 1;
        }
        return static_cast<double>(period);
    };
    const auto m = static_cast<std::uint32_t>(microsteps_);
    const double counted = static_cast<double>(control.constant_step) * m;
    // dec_step has no effect here: without a ramp there are no entries to run backwards.
    if (control.acc_step == 0) {
        cruise_us_ = entry(0);
        cruise_ = counted;
        total_steps_ = control.constant_step;
        return;
    }
    const std::uint32_t n = (control.acc_step + 1u) * m;
    ramp_end_us_.reserve(n);
    double t = 0;
    for (std::uint32_t i = 0; i < n; ++i) ramp_end_us_.push_back(t += entry(i));
    cruise_us_ = entry(n - 1);
    const double ramp = n;
    // Capped at the ramp's length, since a deceleration replays ramp entries.
    const double slow_down = control.dec_step > 0 ? std::min<double>(ramp, (control.dec_step + 1.0) * m) : 0;
    if (kind == Kind::reading) {
        // With acc_step 127, dec_step 0 and constant_step 1000 the motor turns 1128 steps, 128 of
        // them lead.
        up_ = ramp, cruise_ = counted, down_ = slow_down;
        lead_steps_ = ramp / m;
    } else if (counted >= ramp + slow_down) {
        // With ramps of 128 steps each way, a move of 1000 steps cruises for 744.
        up_ = ramp, cruise_ = counted - ramp - slow_down, down_ = slow_down;
    } else if (slow_down > 0) {
        // Too short for the full ramps: up and back down the same entries.
        down_ = std::min(slow_down, std::floor(counted / 2)), up_ = counted - down_;
    } else {
        up_ = counted;
    }
    total_steps_ = static_cast<std::uint32_t>((up_ + cruise_ + down_) / m);
}

MotorProfile MotorProfile::constant(std::uint32_t steps, double step_period_us)
{
    MotorProfile p;
    p.total_steps_ = steps;
    p.cruise_us_ = step_period_us;
    p.cruise_ = steps;
    return p;
}

double MotorProfile::ramp_us(double micro) const
{
    if (micro <= 0 || ramp_end_us_.empty()) return 0;
    auto whole = static_cast<std::size_t>(micro);
    if (whole >= ramp_end_us_.size()) return ramp_end_us_.back();
    double before = whole == 0 ? 0.0 : ramp_end_us_[whole - 1];
    // Periods 900 and 600 give totals 900 and 1500, so 1.5 micro-steps take 900 + 0.5 x 600 = 1200
    // us.
    return before + (micro - static_cast<double>(whole)) * (ramp_end_us_[whole] - before);
}

double MotorProfile::ramp_micro(double t_us) const
{
    if (t_us <= 0 || ramp_end_us_.empty()) return 0;
    if (t_us >= ramp_end_us_.back()) return static_cast<double>(ramp_end_us_.size());
    // Finds the entry in progress; a time exactly on a total belongs to the next entry. The check
    // above keeps the result off the end.
    auto it = std::upper_bound(ramp_end_us_.begin(), ramp_end_us_.end(), t_us);
    auto whole = static_cast<std::size_t>(it - ramp_end_us_.begin());
    double before = whole == 0 ? 0.0 : ramp_end_us_[whole - 1];
    return static_cast<double>(whole) + (t_us - before) / (ramp_end_us_[whole] - before);
}

double MotorProfile::time_at(double steps) const
{
    double micro = std::clamp(steps, 0.0, static_cast<double>(total_steps_)) * microsteps_;
    if (micro <= up_) return ramp_us(micro);
    const double t_up = ramp_us(up_);
    if (micro <= up_ + cruise_) return t_up + (micro - up_) * cruise_us_;
    // The deceleration runs the entries it climbed back down.
    const double down = std::min(micro - up_ - cruise_, down_);
    // With those periods, up 2 and down 1, the last micro-step takes 1500 - 900 = 600 us.
    return t_up + cruise_ * cruise_us_ + t_up - ramp_us(up_ - down);
}

double MotorProfile::steps_at(double t_us) const
{
    const double t_up = ramp_us(up_);
    const double t_cruise = t_up + cruise_ * cruise_us_;
    double micro;
    if (t_us <= 0) {
        micro = 0;
    } else if (t_us < t_up) {
        micro = ramp_micro(t_us);
    } else if (t_us < t_cruise) {
        micro = up_ + (t_us - t_up) / cruise_us_;
    } else {
        // Mirrors the time spent slowing down onto the climb. Once the move is over, the min holds
        // the position at down_.
        micro = up_ + cruise_ + std::min(up_ - ramp_micro(t_up - (t_us - t_cruise)), down_);
    }
    return std::min(micro / microsteps_, static_cast<double>(total_steps_));
}

}  // namespace quorvel::emu
