// One output file on its way to the disk. A regular file is written as an unnamed file in
// its own folder (or, where the file system has none, under a hidden temporary name) and
// renamed into place when complete, so whatever stood under the name
// is replaced by a complete image or not at all; standard output and files that are not
// regular (devices, pipes) are written straight through and never removed. Nothing else is
// ever removed or replaced.
#pragma once

#include <csignal>
#include <cstdio>
#include <string>

namespace quorvel::scan {

// The signals that stop the tool. The steps that change which file stands under a name
// hold them back, so a signal never finds those half done.
inline constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t previous_;
};

class Destination {
public:
    enum class Kind { replaced, straight };
    // Where `path` leads ("-" is standard output), checked without creating anything:
    // throws HostError for a missing or unwritable folder, a folder as the name, or a
    // read-only file.
    static Kind check(const std::string& path);

    explicit Destination(const std::string& path);  // throws HostError
    ~Destination();  // discards unless committed
    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;

    std::FILE* file() const { return file_; }
    Kind kind() const { return kind_; }
    const std::string& path() const { return path_; }

    // Flushes and closes; a temporary file then takes the name. Throws HostError, after
    // discarding, when the data did not all reach the file.
    void commit();
    // Closes; a temporary file is removed.
    void discard();
    // What is in the file now is complete: should a signal end the program before commit
    // or discard, it is kept (whatever follows is cut off).
    void keep_on_signal();

private:
    std::string path_;    // as given
    std::string target_;  // the name the temporary file takes (symbolic links followed)
    std::string temporary_;  // its name, or for an unnamed file the pattern of the name it is linked under
    bool unnamed_ = false;
    Kind kind_;
    std::FILE* file_ = nullptr;
};

// For a signal handler that ends the program at once: settles the file in progress as far as
// it can with async-signal-safe calls, keeping what keep_on_signal marked and otherwise
// removing the temporary file.
void settle_on_signal();

}  // namespace quorvel::scan
