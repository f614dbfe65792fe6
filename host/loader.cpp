/*
 * Opens a plug-in with dlopen and fills a table of function pointers from its exported symbols.
 * Plugin::load opens the library, asks which file the linker chose, then resolves the entry points
 * in turn; the first one missing throws, and the partly filled Plugin closes the library as it
 * unwinds. A handle has one owner at a time, and moving a Plugin passes it on together with the
 * table.
 */
#include "host/loader.h"

#include <dlfcn.h>
#include <link.h>

#include <utility>

#include "host/error.h"

namespace quorvel::host {

namespace {

// F is deduced from the table's field, which gives the untyped address from dlsym its signature.
template <typename F>
void resolve(void* handle, const std::string& file, const char* symbol, F& target, const Advice& advice) {
    // Clears an error left by an earlier call, so that one found below belongs to this dlsym.
    dlerror();
    void* address = dlsym(handle, symbol);
    if (address == nullptr || dlerror() != nullptr) {
        throw HostError("the plug-in " + file + " has no symbol " + symbol,
                        "it is not a quorvel plug-in or is too old; rebuild it or give the right one " +
                            advice.plugin);
    }
    target = reinterpret_cast<F>(address);
}

// A bare name is found through the search path, so the linker's own record tells the real file;
// without a usable one the requested name stands in.
std::string opened_path(void* handle, const std::string& fallback) {
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
        map->l_name[0] != '\0') {
        return map->l_name;
    }
    return fallback;
}

}  // namespace

Plugin Plugin::load(const std::string& name, const Advice& advice) {
    Plugin plugin;
    // RTLD_NOW makes an unresolved function fail here and not at its first call; RTLD_LOCAL keeps
    // the plug-in's symbols out of later libraries' lookups.
    plugin.handle_ = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (plugin.handle_ == nullptr) {
        const char* reason = dlerror();
        throw HostError("cannot load the plug-in " + name + ": " +
                            (reason != nullptr ? reason : "unknown reason"),
                        "build it (cmake --build build --target quorvel) or give its path " +
                            advice.plugin);
    }
    plugin.path_ = opened_path(plugin.handle_, name);
    PluginApi& api = plugin.api_;
    resolve(plugin.handle_, plugin.path_, "int_init", api.int_init, advice);
    resolve(plugin.handle_, plugin.path_, "int_fini", api.int_fini, advice);
    resolve(plugin.handle_, plugin.path_, "int_write", api.int_write, advice);
    resolve(plugin.handle_, plugin.path_, "int_read", api.int_read, advice);
    resolve(plugin.handle_, plugin.path_, "int_power_saving_mode", api.int_power_saving_mode, advice);
    resolve(plugin.handle_, plugin.path_, "function_s_0", api.function_s_0, advice);
    resolve(plugin.handle_, plugin.path_, "function_s_1", api.function_s_1, advice);
    return plugin;
}

// The source is left with a null handle, so its destructor does not close the library the new
// object uses.
Plugin::Plugin(Plugin&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      api_(std::exchange(other.api_, {})),
      path_(std::move(other.path_)) {}

Plugin& Plugin::operator=(Plugin&& other) noexcept {
    if (this != &other) {
        // Closes the library held so far, which ends the use of entry points copied from the old
        // table.
        if (handle_ != nullptr) dlclose(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        api_ = std::exchange(other.api_, {});
        path_ = std::move(other.path_);
    }
    return *this;
}

Plugin::~Plugin() {
    if (handle_ != nullptr) dlclose(handle_);
}

}  // namespace quorvel::host
