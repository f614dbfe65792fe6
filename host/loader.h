// Loads the plug-in the way a scanner back-end does: dlopen, then the seven entry points.
#pragma once

#include <string>

#include "host/error.h"
#include "quorvel/plugin.h"

namespace quorvel::host {

// The plug-in's exported functions, resolved from the loaded library.
struct PluginApi {
    decltype(&::int_init) int_init = nullptr;
    decltype(&::int_fini) int_fini = nullptr;
    decltype(&::int_write) int_write = nullptr;
    decltype(&::int_read) int_read = nullptr;
    decltype(&::int_power_saving_mode) int_power_saving_mode = nullptr;
    decltype(&::function_s_0) function_s_0 = nullptr;
    decltype(&::function_s_1) function_s_1 = nullptr;
};

inline constexpr const char* default_plugin_name = "libquorvel.so.2";

// Owns the dlopen handle; the entry points stay valid while the object lives.
class Plugin {
public:
    // A bare name is searched like any shared library (including this program's run path);
    // a name with a slash is opened as given. Throws HostError naming the file or the
    // missing symbol, and telling where to name another the way `advice` says.
    static Plugin load(const std::string& name = default_plugin_name, const Advice& advice = {});

    Plugin(Plugin&& other) noexcept;
    Plugin& operator=(Plugin&& other) noexcept;
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;
    ~Plugin();

    const PluginApi& api() const { return api_; }
    // The file the dynamic linker actually opened.
    const std::string& path() const { return path_; }

private:
    Plugin() = default;
    void* handle_ = nullptr;
    PluginApi api_;
    std::string path_;
};

}  // namespace quorvel::host
