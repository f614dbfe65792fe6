// SANE's own programs (scanimage, saned, scanbd) run from the build tree without
// installing: a configuration folder of the test's own, the backend's build folder on the
// library path, and in sanitizer builds the sanitizer runtimes loaded first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quorvel::sane::testing {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;  // exit status; 128 + signal when killed
    std::string out;
    std::string err;
};

// A child process with its output in files. It leads a process group of its own, and
// whatever it leaves running in that group when it ends (a daemon's forked children) is
// killed with it and reaped: this process adopts the group's orphans.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const fs::path& dir);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Waits for the end (at most `limit`, then kills the child), ends the rest of its
    // group, then reads the output.
    Outcome finish(std::chrono::seconds limit = std::chrono::seconds(120));
    void signal(int number);
    std::string err_so_far() const;
    pid_t pid() const { return pid_; }

private:
    // Kills the group and reaps it; the child's own exit status.
    int end_group();

    pid_t pid_ = -1;  // also the group's id
    fs::path out_, err_;
};

class SaneFolder {
public:
    // A fresh folder with conf/ holding dll.conf (listing `backends`) and no quorvel.conf.
    explicit SaneFolder(const std::string& name, const std::vector<std::string>& backends = {"quorvel"});
    ~SaneFolder();

    const fs::path& dir() const { return dir_; }
    fs::path conf() const { return dir_ / "conf"; }
    // Writes conf/quorvel.conf: the build tree's plug-in, then the given lines.
    void quorvel_conf(const std::vector<std::string>& lines) const;
    void write(const fs::path& name, const std::string& text) const;

    // The environment of a SANE program run with this folder's configuration.
    std::map<std::string, std::string> env(const std::map<std::string, std::string>& more = {}) const;
    // The same for libsane in this process (the preload is for the programs it starts).
    void use_in_this_process() const;
    Outcome run(const std::vector<std::string>& args, const std::map<std::string, std::string>& more = {},
                std::chrono::seconds limit = std::chrono::seconds(120)) const;
    // scanimage with the emulated device.
    Outcome scanimage(std::vector<std::string> args, const std::map<std::string, std::string>& more = {}) const;

private:
    fs::path dir_;
};

std::string slurp(const fs::path& path);

// Whether a server answers on this port of 127.0.0.1.
bool port_open(std::uint16_t port);
// A network namespace with only loopback, up, for this thread and the children it starts.
// Needs root; false where it cannot be had.
bool own_network();

}  // namespace quorvel::sane::testing
