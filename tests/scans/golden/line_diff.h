// A unified diff of two texts, line by line, for a failing golden test's message.
#pragma once

#include <cstddef>
#include <string>

namespace quorvel::test {

// Empty when the texts are equal; otherwise "--- ", "+++ " and hunks with three lines of
// context, cut after `max_lines` lines of hunks.
std::string unified_diff(const std::string& expected, const std::string& actual, const std::string& expected_name,
                         const std::string& actual_name, std::size_t max_lines = 80);

}  // namespace quorvel::test
