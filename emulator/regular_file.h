// Reading a file a user names. A named pipe with no writer holds open() for ever and a
// device may never end, so the file is opened without waiting and taken only when it is a
// regular one. The emulator's documents go through here, and so do the host tools' gamma
// tables and configuration files.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace quorvel::emu {

// Opens `path` for reading. Throws std::runtime_error when it cannot be opened ("P cannot
// be opened: reason") or is not a regular file ("P is a named pipe, not a regular file"):
// the message starts with the name, so that a caller can say what the file is for.
std::FILE* open_regular_file(const std::string& path);

// The whole of a regular file of at most `limit` bytes; throws std::runtime_error naming it
// as open_regular_file does, and when it is larger.
std::string read_regular_file(const std::string& path, std::size_t limit);

}  // namespace quorvel::emu
