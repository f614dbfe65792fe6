// quorvel-replay: runs the plug-in against a trace (QUORVEL_TRACE, quorvel-scan --trace) as
// a strict device and names the first exchange where it does something else.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "host/error.h"
#include "host/loader.h"
#include "host/replay.h"

namespace {

const char usage[] =
    "Usage: quorvel-replay [--plugin FILE] TRACE\n"
    "Runs the plug-in against TRACE as a strict device, with the host calls it recorded.\n"
    "Prints \"clean replay: ...\" and exits 0, or names the first exchange that differs and\n"
    "exits 1; 2 when the trace or the plug-in cannot be read.\n";

}  // namespace

int main(int argc, char** argv)
{
    // Stands unless --plugin is given; if that is repeated, the last one wins.
    std::string plugin = quorvel::host::default_plugin_name;
    std::string file;
    for (int i = 1; i < argc; ++i) {
        // When --plugin is the last argument it has no value, so it falls through to the usage
        // error, as does a second trace name.
        if (std::strcmp(argv[i], "--plugin") == 0 && i + 1 < argc) {
            plugin = argv[++i];
        } else if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(usage, stdout);
            return 0;
        } else if (file.empty() && argv[i][0] != '-') {
            file = argv[i];
        } else {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    if (file.empty()) {
        std::fputs(usage, stderr);
        return 2;
    }
    try {
        // Opened in binary so the trace reaches the replay byte for byte, and read before the
        // plug-in is loaded, so an unreadable trace is reported first.
        std::ifstream in(file, std::ios::binary);
        if (!in) throw quorvel::host::HostError("cannot read " + file, "give the trace file's name");
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // Kept in a local that outlives the replay, which works through the api taken from it.
        const quorvel::host::Plugin loaded = quorvel::host::Plugin::load(plugin);
        const quorvel::host::ReplayResult result = quorvel::host::replay(text, loaded.api());
        // The report goes to standard output whether or not the replay was clean; only the exit
        // status, 0 or 1, differs.
        std::printf("%s\n", result.report.c_str());
        return result.clean ? 0 : 1;
    } catch (const quorvel::host::HostError& e) {
        std::fprintf(stderr, "quorvel-replay: %s; %s\n", e.what(), e.hint().c_str());
        return 2;
    }
}
