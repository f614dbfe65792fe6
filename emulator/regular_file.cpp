/*
 * Opens a file by name, checks its type on the open descriptor rather than the path, so the file
 * tested is the one read, and returns a stream the caller must close. The whole-file reader builds
 * on this and holds the stream in a unique_ptr, so its throws close it too.
 */
#include "emulator/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace quorvel::emu {

namespace {

const char* kind_of(mode_t mode)
{
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a plain file";
}

}  // namespace

std::FILE* open_regular_file(const std::string& path)
{
    // O_NONBLOCK lets a pipe open at once; O_NOCTTY keeps a terminal from becoming ours.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(path + " cannot be opened: " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, since close() may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw std::runtime_error(path + " cannot be opened: " + std::strerror(error));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error(path + " is " + kind_of(st.st_mode) + ", not a regular file");
    }
    // Only the open needed O_NONBLOCK; a failing fcntl is tolerated.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* file = ::fdopen(fd, "rb");
    // Until fdopen succeeds the descriptor is still ours to close; afterwards fclose does it.
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        throw std::runtime_error(path + " cannot be opened: " + std::strerror(error));
    }
    return file;
}

std::string read_regular_file(const std::string& path, std::size_t limit)
{
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(open_regular_file(path), &std::fclose);
    // The spare byte reveals an oversized file without reading it all: with limit 10, 10 bytes
    // pass and an 11th means too large.
    std::string text(limit + 1, '\0');
    const std::size_t n = std::fread(text.data(), 1, text.size(), file.get());
    if (std::ferror(file.get())) throw std::runtime_error(path + " cannot be read: " + std::strerror(errno));
    if (n > limit) {
        // 2097152 prints as 2 MiB, 1000 as 1000 bytes.
        const bool mib = limit % (std::size_t{1} << 20) == 0;
        throw std::runtime_error(path + " is larger than " +
                                 (mib ? std::to_string(limit >> 20) + " MiB" : std::to_string(limit) + " bytes"));
    }
    text.resize(n);
    return text;
}

}  // namespace quorvel::emu
