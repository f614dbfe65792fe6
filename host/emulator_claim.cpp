/*
 * Keeps an emulated scanner to one holder at a time with a locked file whose name is derived from
 * the scanner's identity. take() opens the file, locks it, checks that the path still leads to it,
 * and only then writes the holder's process id and name for others to show. release() undoes this
 * by removing the file and then closing it, and the order matters: take() relies on it to notice a
 * file that went away while it was being locked.
 */
#include "host/emulator_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "host/error.h"

namespace quorvel::host {

namespace {

namespace fs = std::filesystem;

std::string system_message(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

// FNV-1a: the same file name in every program that opens the scanner, whatever its
// standard library hashes with.
std::string file_name(const std::string& identity) {
    // The bytes are read as unsigned so that those above 0x7F are not sign-extended into the hash.
    // The name is 30 characters long at most, which fits the buffer.
    std::uint64_t h = 0xcbf29ce484222325u;
    for (const unsigned char c : identity) h = (h ^ c) * 0x100000001b3u;
    char name[40];
    std::snprintf(name, sizeof name, "emulator-%016llx.lock", static_cast<unsigned long long>(h));
    return name;
}

// Makes the last folder of the path only; its parent must exist. EEXIST is no error, as an earlier
// claim or another process may have made it, so what stands there is checked next.
void make_private_folder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw HostError(system_message("cannot make the folder " + folder.string(), errno),
                        "the emulated scanner keeps its claim there; check the parent folder");
    }
    struct stat s{};
    // lstat does not follow a symbolic link, so a link fails the folder test even if it leads to a
    // folder. Mode 0755 passes; 0775 does not.
    if (::lstat(folder.c_str(), &s) != 0 || !S_ISDIR(s.st_mode) || s.st_uid != ::geteuid() ||
        (s.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw HostError("the folder " + folder.string() + " is not this user's own",
                        "remove it, or set XDG_RUNTIME_DIR to a folder of yours");
    }
}

// "process 1234 (scanimage)", as the holder wrote it into the file.
std::string holder_of(int fd) {
    // One byte is held back from the read, so the text stays zero-terminated for sscanf. A holder
    // that has its lock but has not yet written gives an empty read, hence "another process".
    char text[64] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    char name[32] = {};
    long pid = 0;
    if (n <= 0 || std::sscanf(text, "%ld %31s", &pid, name) != 2) return "another process";
    return "process " + std::to_string(pid) + " (" + name + ")";
}

void write_holder(int fd) {
    const std::string text = std::to_string(::getpid()) + " " + program_invocation_short_name + "\n";
    // Emptied first, or a shorter text would leave the tail of an earlier holder's, which stays
    // behind when a process ends without release().
    if (::ftruncate(fd, 0) == 0) {
        // Only for the message another process shows; the lock holds without it.
        [[maybe_unused]] const ssize_t n = ::pwrite(fd, text.data(), text.size(), 0);
    }
}

// Compares device and inode, not names. When the path is gone stat fails, and the answer is false.
bool same_file(int fd, const fs::path& path) {
    struct stat held{}, named{};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

}  // namespace

fs::path claim_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code e;
    fs::path folder;
    if (runtime != nullptr && runtime[0] == '/' && fs::is_directory(runtime, e)) {
        folder = fs::path(runtime) / "quorvel";
    } else {
        folder = fs::temp_directory_path() / ("quorvel-" + std::to_string(::geteuid()));
    }
    make_private_folder(folder);
    return folder;
}

EmulatorClaim EmulatorClaim::take(const std::string& identity) {
    const fs::path path = claim_folder() / file_name(identity);
    // A holder that releases removes the file; one opened just before then guards nothing,
    // so it is opened again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // flock belongs to the open file, so without O_CLOEXEC a program started from here would
        // inherit the descriptor and keep the lock. The file is not truncated, as it may hold the
        // present holder's text.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            throw HostError(system_message("cannot open the emulated scanner's claim " + path.string(), errno),
                            "check that the folder is yours and not full");
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Saved before holder_of and close, which may change errno.
            const int error = errno;
            const std::string holder = holder_of(fd);
            ::close(fd);
            if (error == EWOULDBLOCK) {
                throw DeviceConditionError(DeviceCondition::busy, "the emulated scanner is in use by " + holder,
                                           "try again once that program has closed it");
            }
            throw HostError(system_message("cannot lock the emulated scanner's claim " + path.string(), error), "");
        }
        // Say B opens the file, A removes it and lets go, and C makes a new one. B's lock on the
        // old file and C's on the new would both succeed; this test sends B round again.
        if (same_file(fd, path)) {
            write_holder(fd);
            return EmulatorClaim(fd, path);
        }
        ::close(fd);
    }
    throw HostError("the emulated scanner's claim " + path.string() + " keeps being replaced", "try again");
}

// The source is left with -1, so its destructor neither removes the file nor closes the
// descriptor.
EmulatorClaim::EmulatorClaim(EmulatorClaim&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

EmulatorClaim& EmulatorClaim::operator=(EmulatorClaim&& other) noexcept {
    // Without this test, assigning a claim to itself would release it.
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

void EmulatorClaim::release() noexcept {
    // Makes a second call harmless, such as the destructor's after an explicit release().
    if (fd_ < 0) return;
    // Removed while still locked: a process that opened it meanwhile finds it gone once it
    // has the lock, and opens the next one.
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

}  // namespace quorvel::host
