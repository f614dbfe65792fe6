#include "destination.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/error.h"

namespace quorvel::scan {

namespace {

using host::HostError;

// What a signal handler needs of the file in progress, in storage it can read at any time.
// Changed only while the stop signals are held back.
struct Pending {
    bool active = false;
    bool unnamed = false;  // temporary is only the pattern of the name it is linked under
    int fd = -1;
    off_t keep = 0;
    char temporary[PATH_MAX] = "";
    std::size_t temporary_length = 0;
    char target[PATH_MAX] = "";
};
Pending pending;

// Gives the unnamed file open at `fd` the name `pattern`, whose last six characters are
// chosen until the name is free. System calls only, as a signal handler calls it too.
bool link_unnamed(int fd, char* pattern, std::size_t length) {
    char proc[32] = "/proc/self/fd/";
    std::size_t at = 14;
    char digits[12];
    std::size_t count = 0;
    for (unsigned n = static_cast<unsigned>(fd); count == 0 || n != 0; n /= 10) digits[count++] = static_cast<char>('0' + n % 10);
    while (count > 0) proc[at++] = digits[--count];
    proc[at] = '\0';
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned seed = static_cast<unsigned>(::getpid()) * 2654435761u;
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (std::size_t i = length - 6; i < length; ++i) {
            seed = seed * 1103515245u + 12345u;
            pattern[i] = letters[(seed >> 16) % 36];
        }
        if (::linkat(AT_FDCWD, proc, AT_FDCWD, pattern, AT_SYMLINK_FOLLOW) == 0) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string reason() { return std::strerror(errno); }

mode_t creation_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

[[noreturn]] void write_failed(const std::string& path, int error) {
    throw HostError("writing " + path + " failed: " + std::strerror(error), "check the disk space and the output path");
}

}  // namespace

SignalsHeld::SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int s : stop_signals) sigaddset(&held, s);
    pthread_sigmask(SIG_BLOCK, &held, &previous_);
}

SignalsHeld::~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

Destination::Kind Destination::check(const std::string& path) {
    if (path == "-") return Kind::straight;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) throw HostError(path + " is a folder", "give a file name with -o");
        if (!S_ISREG(st.st_mode)) return Kind::straight;
        // Read-only for everyone counts even for a user the permissions do not bind.
        if (::access(path.c_str(), W_OK) != 0 || (st.st_mode & 0222) == 0) {
            throw HostError(path + " is read-only", "give another name with -o, or make the file writable");
        }
    } else if (errno != ENOENT) {
        throw HostError("cannot use " + path + ": " + reason(), "give another name with -o");
    }
    const std::string folder = folder_of(path);
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) {
        throw HostError("the folder " + folder + " does not exist", "create it, or give another name with -o");
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        throw HostError("cannot write into the folder " + folder + ": " + reason(),
                        "give -o a name in a folder you can write to");
    }
    return Kind::replaced;
}

Destination::Destination(const std::string& path) : path_(path), kind_(check(path)) {
    if (path == "-") {
        file_ = stdout;
        return;
    }
    if (kind_ == Kind::straight) {
        file_ = std::fopen(path.c_str(), "wb");
        if (file_ == nullptr) throw HostError("cannot open " + path + ": " + reason(), "check the output path");
        return;
    }
    // A symbolic link keeps pointing where it did: the file it names is the one replaced.
    target_ = path;
    mode_t mode = creation_mode();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            target_ = real;
            std::free(real);
        }
    }
    const std::size_t slash = target_.rfind('/');
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    std::string name = folder_of(target_) + "/." + base + ".XXXXXX";
    if (name.size() >= PATH_MAX) throw HostError("the name " + path + " is too long", "give a shorter name with -o");

    SignalsHeld held;
    // A file without a name until it is complete: should the program be killed, nothing of
    // it stays behind. Where the file system has no such files, a hidden temporary name.
    int fd = ::open(folder_of(target_).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    unnamed_ = fd >= 0;
    if (!unnamed_) fd = ::mkstemp(name.data());
    if (fd < 0) throw HostError("cannot create a file next to " + path + ": " + reason(), "check the output folder");
    temporary_ = name;
    file_ = ::fdopen(fd, "wb");
    if (file_ == nullptr || ::fchmod(fd, mode) != 0) {
        const int error = errno;
        if (file_ == nullptr) ::close(fd);
        file_ = nullptr;
        if (!unnamed_) ::unlink(temporary_.c_str());
        throw HostError("cannot create a file next to " + path + ": " + std::strerror(error), "check the output folder");
    }
    pending.active = true;
    pending.unnamed = unnamed_;
    pending.fd = fd;
    pending.keep = 0;
    std::strcpy(pending.temporary, temporary_.c_str());
    pending.temporary_length = temporary_.size();
    std::snprintf(pending.target, sizeof pending.target, "%s", target_.c_str());
}

Destination::~Destination() { discard(); }

void Destination::keep_on_signal() {
    if (kind_ != Kind::replaced || file_ == nullptr || std::fflush(file_) != 0) return;
    struct stat st {};
    if (::fstat(fileno(file_), &st) != 0) return;
    SignalsHeld held;
    pending.keep = st.st_size;
}

void Destination::commit() {
    if (file_ == nullptr) return;
    SignalsHeld held;
    std::FILE* file = file_;
    file_ = nullptr;
    const bool flushed = std::fflush(file) == 0;
    const int flush_error = errno;
    if (kind_ == Kind::straight) {
        const bool closed = file == stdout || std::fclose(file) == 0;
        if (!flushed || !closed) write_failed(path_ == "-" ? "standard output" : path_, flushed ? errno : flush_error);
        return;
    }
    pending.active = false;
    const bool linked = !unnamed_ || (flushed && link_unnamed(fileno(file), temporary_.data(), temporary_.size()));
    const int link_error = errno;
    const bool closed = std::fclose(file) == 0;
    const int error = !flushed ? flush_error : !linked ? link_error : errno;
    if (!flushed || !linked || !closed) {
        if (linked) ::unlink(temporary_.c_str());
        write_failed(path_, error);
    }
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        const int rename_error = errno;
        ::unlink(temporary_.c_str());
        throw HostError("cannot put the image at " + path_ + ": " + std::strerror(rename_error), "check the output path");
    }
}

void Destination::discard() {
    if (file_ == nullptr) return;
    SignalsHeld held;
    if (kind_ == Kind::straight) {
        if (file_ != stdout) std::fclose(file_);
        file_ = nullptr;
        return;
    }
    pending.active = false;
    std::fclose(file_);
    file_ = nullptr;
    if (!unnamed_) ::unlink(temporary_.c_str());
}

void settle_on_signal() {
    if (!pending.active) return;
    pending.active = false;
    // The encoder thread may still be writing the page in progress: the file is cut through
    // a descriptor of its own, and the encoder's is turned to /dev/null first, so that
    // nothing reaches the file after the cut.
    int file = ::dup(pending.fd);
    const int nowhere = file >= 0 ? ::open("/dev/null", O_WRONLY) : -1;
    if (nowhere < 0 || ::dup2(nowhere, pending.fd) < 0) file = pending.fd;
    if (pending.keep > 0 && ::ftruncate(file, pending.keep) == 0) {
        const bool named = !pending.unnamed || link_unnamed(file, pending.temporary, pending.temporary_length);
        if (named && ::rename(pending.temporary, pending.target) == 0) return;
        if (named) ::unlink(pending.temporary);
        return;
    }
    // An unnamed file goes with the process.
    if (!pending.unnamed) ::unlink(pending.temporary);
}

}  // namespace quorvel::scan
