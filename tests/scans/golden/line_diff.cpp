#include "line_diff.h"

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <vector>

namespace quorvel::test {

namespace {

constexpr std::size_t kContext = 3;

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct Op {
    char kind;      // ' ', '-' or '+'
    std::size_t a;  // line index in the expected text (next one for '+')
    std::size_t b;  // line index in the actual text (next one for '-')
};

// The edit script: common head and tail as they are, the middle by longest common
// subsequence (or replaced wholesale when it is too large to tabulate).
std::vector<Op> edit_script(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    std::size_t head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
    std::size_t tail = 0;
    while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
    const std::size_t n = a.size() - head - tail, m = b.size() - head - tail;

    std::vector<Op> ops;
    for (std::size_t i = 0; i < head; ++i) ops.push_back({' ', i, i});
    if (n * m <= 4'000'000) {
        // lcs[i][j]: common lines of the middles from i and j on.
        std::vector<std::uint32_t> lcs((n + 1) * (m + 1), 0);
        auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return lcs[i * (m + 1) + j]; };
        for (std::size_t i = n; i-- > 0;)
            for (std::size_t j = m; j-- > 0;)
                at(i, j) = a[head + i] == b[head + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
        std::size_t i = 0, j = 0;
        while (i < n || j < m) {
            if (i < n && j < m && a[head + i] == b[head + j]) {
                ops.push_back({' ', head + i++, head + j++});
            } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
                ops.push_back({'-', head + i++, head + j});
            } else {
                ops.push_back({'+', head + i, head + j++});
            }
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) ops.push_back({'-', head + i, head});
        for (std::size_t j = 0; j < m; ++j) ops.push_back({'+', head + n, head + j});
    }
    for (std::size_t i = 0; i < tail; ++i) ops.push_back({' ', head + n + i, head + m + i});
    return ops;
}

}  // namespace

std::string unified_diff(const std::string& expected, const std::string& actual, const std::string& expected_name,
                         const std::string& actual_name, std::size_t max_lines)
{
    if (expected == actual) return {};
    const std::vector<std::string> a = split_lines(expected), b = split_lines(actual);
    const std::vector<Op> ops = edit_script(a, b);

    std::ostringstream out;
    out << "--- " << expected_name << "\n+++ " << actual_name << "\n";
    if (a == b) {
        out << "(the texts differ only in their line ends)\n";
        return out.str();
    }
    std::size_t shown = 0;
    std::size_t k = 0;
    while (k < ops.size()) {
        while (k < ops.size() && ops[k].kind == ' ') ++k;
        if (k == ops.size()) break;
        // A hunk: context before, the changes (two closer than twice the context share a
        // hunk), context after.
        const std::size_t begin = k >= kContext ? k - kContext : 0;
        std::size_t last = k;  // the hunk's last change
        for (std::size_t i = k + 1; i < ops.size(); ++i) {
            if (ops[i].kind != ' ') last = i;
            else if (i - last > 2 * kContext) break;
        }
        const std::size_t end = std::min(ops.size(), last + 1 + kContext);
        std::size_t a_count = 0, b_count = 0;
        for (std::size_t i = begin; i < end; ++i) {
            if (ops[i].kind != '+') ++a_count;
            if (ops[i].kind != '-') ++b_count;
        }
        out << "@@ -" << ops[begin].a + (a_count ? 1 : 0) << "," << a_count << " +" << ops[begin].b + (b_count ? 1 : 0)
            << "," << b_count << " @@\n";
        for (std::size_t i = begin; i < end; ++i) {
            if (shown++ == max_lines) {
                out << "... (diff cut after " << max_lines << " lines)\n";
                return out.str();
            }
            out << ops[i].kind << (ops[i].kind == '+' ? b[ops[i].b] : a[ops[i].a]) << "\n";
        }
        k = end;
    }
    return out.str();
}

}  // namespace quorvel::test
