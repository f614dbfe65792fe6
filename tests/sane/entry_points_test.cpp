// The backend's entry points called with what a network client can send through saned:
// every value is checked before it is used. Under the sanitizers an out-of-range value
// converted, or a buffer of the announced size overrun, fails the test.
#include <dlfcn.h>
#include <sane/sane.h>
#include <sane/saneopts.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sane_fixture.h"

namespace quorvel::sane::testing {
namespace {

// The backend as the dll backend finds it, by its prefixed names. The action is the word it
// is on the wire.
struct Backend {
    void* library = nullptr;
    SANE_Status (*init)(SANE_Int*, SANE_Auth_Callback) = nullptr;
    void (*exit)() = nullptr;
    SANE_Status (*open)(SANE_String_Const, SANE_Handle*) = nullptr;
    void (*close)(SANE_Handle) = nullptr;
    const SANE_Option_Descriptor* (*descriptor)(SANE_Handle, SANE_Int) = nullptr;
    // The action is a SANE_Int and not a SANE_Action, so the test can pass 77 or INT_MIN without
    // itself converting an out-of-range value to the enum.
    SANE_Status (*control)(SANE_Handle, SANE_Int, SANE_Int, void*, SANE_Int*) = nullptr;

    // A failed ASSERT returns from this function only, and load goes on to the next name. The test
    // stops because it wraps load in ASSERT_NO_FATAL_FAILURE.
    template <typename F>
    void resolve(F& f, const char* name) {
        f = reinterpret_cast<F>(dlsym(library, name));
        ASSERT_NE(f, nullptr) << name;
    }
    void load() {
        // RTLD_NOW makes a missing symbol fail here and not at a later call; RTLD_LOCAL keeps the
        // backend's names from resolving symbols of libraries loaded later.
        library = dlopen(QUORVEL_BACKEND_DIR "/libsane-quorvel.so.1", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        resolve(init, "sane_quorvel_init");
        resolve(exit, "sane_quorvel_exit");
        resolve(open, "sane_quorvel_open");
        resolve(close, "sane_quorvel_close");
        resolve(descriptor, "sane_quorvel_get_option_descriptor");
        resolve(control, "sane_quorvel_control_option");
    }
    // Runs on an early return from a failed ASSERT too; library is still null if dlopen failed.
    ~Backend() {
        if (library != nullptr) dlclose(library);
    }
};

TEST(SaneEntryPoints, OutOfRangeActionsOptionsAndValuesAreRefused) {
    SaneFolder f("entry");
    f.quorvel_conf({"emulator"});
    // The backend runs inside this process, so its environment has to be in place before it is
    // loaded. LD_PRELOAD takes effect when a program starts and could only reach child processes
    // from here.
    for (const auto& [k, v] : f.env()) {
        if (k != "LD_PRELOAD") setenv(k.c_str(), v.c_str(), 1);
    }
    Backend b;
    ASSERT_NO_FATAL_FAILURE(b.load());
    ASSERT_EQ(b.init(nullptr, nullptr), SANE_STATUS_GOOD);
    SANE_Handle h = nullptr;
    // The bare device name: the "quorvel:" prefix belongs to the dll backend, which is not in
    // between here.
    ASSERT_EQ(b.open("emulator", &h), SANE_STATUS_GOOD);

    SANE_Int count = 0;
    ASSERT_EQ(b.control(h, 0, SANE_ACTION_GET_VALUE, &count, nullptr), SANE_STATUS_GOOD);
    SANE_Int preview = -1, mode = -1;
    for (SANE_Int n = 1; n < count; ++n) {
        const SANE_Option_Descriptor* d = b.descriptor(h, n);
        ASSERT_NE(d, nullptr);
        // The name is tested first because strcmp must not be given a null pointer.
        if (d->name != nullptr && std::strcmp(d->name, SANE_NAME_PREVIEW) == 0) preview = n;
        if (d->name != nullptr && std::strcmp(d->name, SANE_NAME_SCAN_MODE) == 0) mode = n;
    }
    ASSERT_GT(preview, 0);
    ASSERT_GT(mode, 0);
    // The announced size of a string option counts its terminating zero, so this many 'x'
    // characters make a string without an end.
    const SANE_Int mode_size = b.descriptor(h, mode)->size;

    struct Case {
        const char* what;
        SANE_Int option;
        SANE_Int action;
        std::vector<char> value;  // empty: a null pointer
    };
    const auto word = [](SANE_Word w) {
        std::vector<char> bytes(sizeof w);
        std::memcpy(bytes.data(), &w, sizeof w);
        return bytes;
    };
    // Several cases sit just past a limit: 3 follows SANE_ACTION_SET_AUTO, which is 2; option
    // count follows the last option, count - 1; and the booleans 2 and -1 lie on either side of
    // SANE_FALSE and SANE_TRUE.
    const Case cases[] = {
        {"action 77", 0, 77, word(0)},
        {"action -1", 0, -1, word(0)},
        {"action 3", 0, 3, word(0)},
        {"action INT_MIN", 0, INT_MIN, word(0)},
        {"action INT_MAX", mode, INT_MAX, std::vector<char>(std::size_t(mode_size), 'x')},
        {"option -1", -1, SANE_ACTION_GET_VALUE, word(0)},
        {"option past the last", count, SANE_ACTION_GET_VALUE, word(0)},
        {"option INT_MIN", INT_MIN, SANE_ACTION_SET_VALUE, word(0)},
        {"no value", 0, SANE_ACTION_GET_VALUE, {}},
        {"setting the option count", 0, SANE_ACTION_SET_VALUE, word(5)},
        {"a boolean of 2", preview, SANE_ACTION_SET_VALUE, word(2)},
        {"a boolean of -1", preview, SANE_ACTION_SET_VALUE, word(-1)},
        {"a string without its end", mode, SANE_ACTION_SET_VALUE, std::vector<char>(std::size_t(mode_size), 'x')},
        {"an automatic value", preview, SANE_ACTION_SET_AUTO, word(0)},
    };
    // Copied because control takes a writable pointer, while the table is const.
    for (Case c : cases) {
        // Starts at -1, so the 0 expected below shows that a refused call writes info as well.
        SANE_Int info = -1;
        EXPECT_EQ(b.control(h, c.option, c.action, c.value.empty() ? nullptr : c.value.data(), &info),
                  SANE_STATUS_INVAL)
            << c.what;
        EXPECT_EQ(info, 0) << c.what;
    }

    // Every option read into, and written back from, a buffer of exactly its announced size.
    for (SANE_Int n = 0; n < count; ++n) {
        const SANE_Option_Descriptor* d = b.descriptor(h, n);
        // Groups and buttons carry no value to read, and an inactive option has none to offer at
        // the moment.
        if (!SANE_OPTION_IS_ACTIVE(d->cap) || d->type == SANE_TYPE_GROUP || d->type == SANE_TYPE_BUTTON) continue;
        // A heap buffer with no spare byte, so that the address sanitizer sees a write even one
        // byte past the announced size.
        std::vector<char> value(std::size_t(d->size));
        EXPECT_EQ(b.control(h, n, SANE_ACTION_GET_VALUE, value.data(), nullptr), SANE_STATUS_GOOD) << d->name;
        if (SANE_OPTION_IS_SETTABLE(d->cap)) {
            // The value just read goes back unchanged, so a refusal would mean that the backend
            // reports values it does not accept itself.
            EXPECT_EQ(b.control(h, n, SANE_ACTION_SET_VALUE, value.data(), nullptr), SANE_STATUS_GOOD) << d->name;
        }
    }
    // The handle must still answer after all the refused calls, and the writes must not have
    // changed the number of options.
    SANE_Int again = 0;
    EXPECT_EQ(b.control(h, 0, SANE_ACTION_GET_VALUE, &again, nullptr), SANE_STATUS_GOOD);
    EXPECT_EQ(again, count);
    b.close(h);
    b.exit();
}

}  // namespace
}  // namespace quorvel::sane::testing
