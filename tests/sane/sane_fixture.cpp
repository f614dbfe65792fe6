/*
 * Runs programs in process groups of their own and lays out the temporary configuration folder
 * they run in. A run goes from SaneFolder::env, which builds the variables, through the Child
 * constructor, which spawns the program, to Child::finish, which waits, ends the group and reads
 * the two output files into an Outcome. Child's methods share pid_: it is positive while there is
 * a group to end, and -1 after a failed spawn or once end_group has run. The free functions at the
 * end probe a loopback port and move the calling thread into a network namespace of its own.
 */
#include "sane_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace quorvel::sane::testing {

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

Child::Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const fs::path& dir) {
    static int serial = 0;
    // The process id keeps test programs running side by side apart, and the counter keeps this
    // process's children apart: child-4711-0, then child-4711-1.
    const std::string stem = "child-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    out_ = dir / (stem + ".out");
    err_ = dir / (stem + ".err");
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Only the first '=' splits, so A=b=c gives the name A and the value b=c.
        const auto eq = entry.find('=');
        if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // The caller's variables go in after the inherited ones and replace those of the same name.
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : all) env_text.push_back(k + "=" + v);
    // These pointers, like those in argv, point into the strings of the vector beside them, which
    // must not change before the spawn.
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = args;
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Orphans of a child's group are reparented here, so they can be reaped.
    static const bool adopts = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    (void)adopts;
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new group whose id is its own process id, which is
    // why -pid_ names the group in end_group.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child runs these actions in order. With the folder entered first, relative names in its
    // arguments, such as scan.pnm, land in dir.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The id is unspecified after a failed spawn; -1 turns signal and finish into no-ops.
    if (posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
}

Child::~Child() {
    if (pid_ > 0) end_group();
    fs::remove(out_);
    fs::remove(err_);
}

std::string Child::err_so_far() const { return slurp(err_); }

void Child::signal(int number) {
    if (pid_ > 0) ::kill(pid_, number);
}

// The child is not reaped before the group is killed: until then its id cannot name
// another process's group.
int Child::end_group() {
    ::kill(-pid_, SIGKILL);
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        int s = 0;
        // Reaps one member of the group per call, in any order, so the child's own status is
        // picked out by its id. The loop sleeps only when members remain but none has ended yet.
        const pid_t r = ::waitpid(-pid_, &s, WNOHANG);
        if (r == pid_) status = s;
        if (r > 0 || (r < 0 && errno == EINTR)) continue;
        if (r < 0) break;  // none of the group is left
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "processes of group " << pid_ << " outlived SIGKILL";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return status;
}

Outcome Child::finish(std::chrono::seconds limit) {
    Outcome o;
    // After a failed spawn or an earlier finish the outcome is status -1 with empty output.
    if (pid_ <= 0) return o;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // With WNOHANG, waitid also returns 0 when nothing has ended. The zeroed si_pid tells that
        // case from a real end.
        siginfo_t info{};
        // Looks without reaping.
        if (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) break;
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int status = end_group();
    // Exit code 3 gives 3; a child killed at the time limit gives 128 + 9 = 137.
    if (status != -1) o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Read after the whole group has ended, so a daemon's forked children have written their last
    // lines too.
    o.out = slurp(out_);
    o.err = slurp(err_);
    return o;
}

SaneFolder::SaneFolder(const std::string& name, const std::vector<std::string>& backends) {
    dir_ = fs::temp_directory_path() / ("quorvel-sane-" + std::to_string(::getpid()) + "-" + name);
    // Clears what an earlier process with the same id left. Two folders alive at once in one
    // process need different names, or the second wipes the first.
    fs::remove_all(dir_);
    fs::create_directories(conf());
    std::string dll;
    for (const std::string& b : backends) dll += b + "\n";
    write("conf/dll.conf", dll);
}

SaneFolder::~SaneFolder() { fs::remove_all(dir_); }

void SaneFolder::write(const fs::path& name, const std::string& text) const {
    std::ofstream(dir_ / name, std::ios::binary) << text;
}

void SaneFolder::quorvel_conf(const std::vector<std::string>& lines) const {
    std::string text = "plugin " QUORVEL_PLUGIN "\n";
    for (const std::string& l : lines) text += l + "\n";
    write("conf/quorvel.conf", text);
}

std::map<std::string, std::string> SaneFolder::env(const std::map<std::string, std::string>& more) const {
    // No trailing ':' in SANE_CONFIG_DIR: the system's backends stay out.
    std::map<std::string, std::string> e = {{"SANE_CONFIG_DIR", conf().string()},
                                            {"LD_LIBRARY_PATH", QUORVEL_BACKEND_DIR}};
    if (*SANITIZER_PRELOAD != '\0') {
        // The front end is not instrumented: its runtime must come first (before umockdev's
        // preload on a fake USB bus), and its own leaks are not ours to report.
        const char* others = std::getenv("LD_PRELOAD");
        const char* options = std::getenv("ASAN_OPTIONS");
        e["LD_PRELOAD"] = std::string(SANITIZER_PRELOAD) + (others != nullptr ? std::string(":") + others : "");
        // Later options win over earlier ones, so these two hold whatever was inherited. An
        // aborted program shows as status 128 + 6 = 134.
        e["ASAN_OPTIONS"] = (options != nullptr ? std::string(options) + ":" : "") + "detect_leaks=0:abort_on_error=1";
    }
    for (const auto& [k, v] : more) e[k] = v;
    return e;
}

void SaneFolder::use_in_this_process() const {
    for (const auto& [k, v] : env()) {
        if (k != "LD_PRELOAD") ::setenv(k.c_str(), v.c_str(), 1);
    }
}

Outcome SaneFolder::run(const std::vector<std::string>& args, const std::map<std::string, std::string>& more,
                        std::chrono::seconds limit) const {
    // The temporary Child lives until finish has returned its copy of the output; its destructor
    // then removes the files.
    return Child(args, env(more), dir_).finish(limit);
}

Outcome SaneFolder::scanimage(std::vector<std::string> args, const std::map<std::string, std::string>& more) const {
    args.insert(args.begin(), {SCANIMAGE, "-d", "quorvel:emulator"});
    return run(args, more);
}

bool port_open(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

bool own_network() {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    // The current flags are read first so that setting IFF_UP keeps the others; loopback starts
    // down in a new namespace.
    bool up = ::ioctl(s, SIOCGIFFLAGS, &lo) == 0;
    lo.ifr_flags |= IFF_UP;
    up = up && ::ioctl(s, SIOCSIFFLAGS, &lo) == 0;
    ::close(s);
    return up;
}

}  // namespace quorvel::sane::testing
