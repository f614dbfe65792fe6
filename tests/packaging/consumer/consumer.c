/* A back-end built against the installed plug-in: it links and loads libquorvel.so.2,
 * whose int_write refuses a write before int_init, and prints where the library was
 * found. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>

#include <quorvel/plugin.h>

int main(void)
{
    unsigned char byte = 0;
    if (int_write(&byte, 1) != 0) {
        fputs("int_write before int_init did not fail\n", stderr);
        return 1;
    }
    void* library = dlopen("libquorvel.so.2", RTLD_LAZY | RTLD_NOLOAD);
    struct link_map* map = NULL;
    if (!library || dlinfo(library, RTLD_DI_LINKMAP, &map) != 0) {
        fputs("libquorvel.so.2 is not loaded\n", stderr);
        return 1;
    }
    puts(map->l_name);
    dlclose(library);
    return 0;
}
