/*
 * Redraws one status line in place: update() builds the text, returns early when it equals the
 * last one drawn, and otherwise writes it over the old one after a carriage return, leaving the
 * cursor there until done() ends the line.
 */
#include "progress.h"

namespace quorvel::scan {

void ProgressBar::update(const host::Progress& p) {
    if (!enabled_) return;
    std::string line;
    if (p.waiting == host::Wait::lamp) {
        line = "page " + std::to_string(p.page) + ": waiting for the lamp to warm up";
    } else if (p.waiting == host::Wait::scanner_busy) {
        line = "page " + std::to_string(p.page) + ": waiting for the scanner, which is busy";
    } else {
        constexpr int width = 40;
        // A total of 0 shows 0% instead of dividing by it. Both divisions round down: 333 of 900
        // lines gives 37%, which fills 14 of the 40 cells.
        const int percent = p.lines_total == 0 ? 0 : static_cast<int>(100 * p.lines_done / p.lines_total);
        const int filled = percent * width / 100;
        line = "page " + std::to_string(p.page) + " [" + std::string(filled, '#') +
               std::string(width - filled, '-') + "] " + std::to_string(percent) + "%";
    }
    if (line == last_) return;
    // Pad over a longer previous line.
    const std::size_t pad = last_.size() > line.size() ? last_.size() - line.size() : 0;
    std::fprintf(out_, "\r%s%s", line.c_str(), std::string(pad, ' ').c_str());
    std::fflush(out_);
    last_ = line;
}

void ProgressBar::done() {
    if (enabled_ && !last_.empty()) std::fputc('\n', out_);
    last_.clear();
}

}  // namespace quorvel::scan
