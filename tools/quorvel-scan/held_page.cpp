/*
 * Spools a page to a temporary file as its lines arrive and keeps small tallies for each line, so
 * that the page can be judged after its end and then passed on. begin must come first, for it sets
 * the format, the counted columns and the file that the rest use. add fills both the file and the
 * tallies; paper_lines and ink answer from the tallies alone, and replay reads the file back into
 * a writer.
 */
#include "held_page.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/error.h"

namespace quorvel::scan {

namespace {

using host::HostError;

// Below 3/4 of white is ink; 16-bit samples are judged by their high byte.
constexpr std::uint8_t ink_below = 192;

// Lines read back at a time.
constexpr std::size_t replay_bytes = 1 << 20;

// An `error` of 0 leaves out the system's reason, as for a read that ends early without a stream
// error.
[[noreturn]] void spool_failed(const char* what, int error) {
    throw HostError(std::string("holding the page back failed: ") + what + (error != 0 ? std::string(": ") + std::strerror(error) : ""),
                    "check the space in the temporary folder, or use --no-crop without --skip-blank");
}

}  // namespace

HeldPage::~HeldPage() {
    if (spool_ != nullptr) std::fclose(spool_);
}

void HeldPage::begin(const host::PageFormat& format) {
    format_ = format;
    lines_ = 0;
    last_paper_ = 0;
    inner_first_ = format.width / 10;
    inner_end_ = format.width - format.width / 10;
    ink_.assign(format.height, 0);
    if (spool_ == nullptr && (spool_ = std::tmpfile()) == nullptr) spool_failed("no temporary file", errno);
    // The file is reused without being cut: bytes of a longer page before may remain, so reads
    // must stay within the lines added since.
    std::rewind(spool_);
}

std::uint32_t HeldPage::count_ink(const std::uint8_t* line) const {
    std::uint32_t n = 0;
    if (format_.depth == 1) {
        for (std::uint32_t x = inner_first_; x < inner_end_; ++x) n += (line[x / 8] & (0x80 >> (x % 8))) == 0;
        return n;
    }
    const std::size_t sample = format_.depth / 8;
    const std::size_t pixel = sample * format_.channels;
    const std::size_t high = sample - 1;  // little-endian: the high byte comes last
    for (std::uint32_t x = inner_first_; x < inner_end_; ++x) {
        const std::uint8_t* p = line + x * pixel + high;
        // Pure red (255, 0, 0) has the darkest sample 0 and so counts as ink.
        std::uint8_t darkest = p[0];
        for (int c = 1; c < format_.channels; ++c) darkest = std::min(darkest, p[c * sample]);
        n += darkest < ink_below;
    }
    return n;
}

void HeldPage::add(const std::uint8_t* lines, std::size_t count) {
    const std::size_t bytes = format_.bytes_per_line;
    // The subtraction cannot wrap, since lines_ never passes the height; the check also keeps
    // ink_[lines_] in range.
    if (count > format_.height - lines_) {
        throw HostError("the scanner sent more lines than the page has", "scan again");
    }
    if (std::fwrite(lines, bytes, count, spool_) != count) spool_failed("writing", errno);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* line = lines + i * bytes;
        if (!host::past_paper(line, bytes)) last_paper_ = lines_ + 1;
        ink_[lines_] = count_ink(line);
        ++lines_;
    }
}

std::uint32_t HeldPage::paper_lines() const { return last_paper_ == 0 ? lines_ : last_paper_; }

double HeldPage::ink(std::uint32_t lines) const {
    lines = std::min(lines, lines_);
    // Of 105 lines, 10 to 94 are counted; fewer than ten lines lose none.
    const std::uint32_t first = lines / 10, end = lines - lines / 10;
    const std::uint64_t pixels = std::uint64_t(end - first) * (inner_end_ - inner_first_);
    if (pixels == 0) return 0;
    std::uint64_t dark = 0;
    for (std::uint32_t y = first; y < end; ++y) dark += ink_[y];
    return 100.0 * static_cast<double>(dark) / static_cast<double>(pixels);
}

void HeldPage::replay(std::uint32_t lines, ImageWriter& writer) {
    const std::size_t bytes = format_.bytes_per_line;
    const std::size_t per_piece = std::max<std::size_t>(1, replay_bytes / bytes);
    piece_.resize(per_piece * bytes);
    // A stream must be flushed or repositioned between writing and reading; the flush also brings
    // out write errors still waiting in the buffer.
    if (std::fflush(spool_) != 0) spool_failed("writing", errno);
    std::rewind(spool_);
    for (std::uint32_t done = 0; done < lines;) {
        const std::size_t n = std::min<std::size_t>(per_piece, lines - done);
        if (std::fread(piece_.data(), bytes, n, spool_) != n) spool_failed("reading it back", std::ferror(spool_) ? errno : 0);
        writer.write_lines(piece_.data(), n);
        done += static_cast<std::uint32_t>(n);
    }
}

}  // namespace quorvel::scan
