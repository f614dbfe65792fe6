/* A host in C: loads the library with dlopen, resolves the seven entry points and calls
 * them. Built twice: with and without the process providing INTPowerSavingMode. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "quorvel/plugin.h"

/* CHECK counts and goes on, so one run can show several failed conditions; main turns the count
   into the exit code. */
static int failures;
#define CHECK(cond)                                                    \
    do {                                                               \
        if (!(cond)) {                                                 \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                \
        }                                                              \
    } while (0)

#ifdef PROVIDE_POWER_SAVING
/* Not static, because a library loaded with dlopen can find a function of the executable only
   through its dynamic symbol table. */
int power_saving_calls;
int INTPowerSavingMode(void)
{
    ++power_saving_calls;
    return 1;
}
#endif

/* A device with firmware running: every write is taken, every read gets status 10 00. */
static ssize_t warm_read(void* buffer, size_t length)
{
    unsigned char* bytes = buffer;
    /* A one-byte read gets just 0x10; longer ones are padded with zeros. */
    for (size_t i = 0; i < length; ++i) bytes[i] = i == 0 ? 0x10 : 0x00;
    return (ssize_t)length;
}
static ssize_t take_write(void* buffer, size_t length)
{
    (void)buffer;
    return (ssize_t)length;
}
static ssize_t dead(void* buffer, size_t length)
{
    (void)buffer;
    (void)length;
    /* Reports no bytes moved, in either direction, so an init that talks to the device through it
       has to fail. */
    return 0;
}

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    /* RTLD_NOW resolves the library's undefined functions here, so one that cannot be found fails
       the load and not a later call. */
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    /* ISO C defines no conversion from void* to a function pointer; the casts rely on POSIX, which
       requires it to work for dlsym. */
    bool (*init)(int, io_callback*, io_callback*) =
        (bool (*)(int, io_callback*, io_callback*))dlsym(library, "int_init");
    void (*fini)(void) = (void (*)(void))dlsym(library, "int_fini");
    int (*write)(void*, size_t) = (int (*)(void*, size_t))dlsym(library, "int_write");
    int (*read)(void*, size_t) = (int (*)(void*, size_t))dlsym(library, "int_read");
    void (*power)(void) = (void (*)(void))dlsym(library, "int_power_saving_mode");
    int (*table)(unsigned, unsigned, unsigned, unsigned, double*) =
        (int (*)(unsigned, unsigned, unsigned, unsigned, double*))dlsym(library, "function_s_0");
    void (*sharpen)(uint8_t*, uint8_t*, unsigned, bool, double*) =
        (void (*)(uint8_t*, uint8_t*, unsigned, bool, double*))dlsym(library, "function_s_1");
    CHECK(init && fini && write && read && power && table && sharpen);
    CHECK(dlsym(library, "InitInterpreter") == NULL);
    /* Stops before the calls below, which would go through a null pointer if a symbol were absent. */
    if (failures) return 1;

    power();
#ifdef PROVIDE_POWER_SAVING
    CHECK(power_saving_calls == 1);
#endif

    unsigned char command[2] = {0x1B, 0x49};
    /* Without a successful init both calls must return 0, and write must do so again after fini. */
    CHECK(write(command, 2) == 0);
    CHECK(read(command, 2) == 0);
    CHECK(!init(3, dead, dead));
    /* Follows the refused init on purpose: a failed attempt must leave the library able to start. */
    CHECK(init(3, warm_read, take_write));
    fini();
    CHECK(write(command, 2) == 0);

    uint8_t in[3] = {100, 200, 100}, out[3] = {0};
    double k[3] = {1, 1, 1};
    sharpen(in, out, 3, false, k);
    CHECK(out[0] == 0 && out[1] == 255 && out[2] == 0);
    CHECK(table(0, 3, 600, 1200, k) == 0);

    dlclose(library);
    return failures ? 1 : 0;
}
