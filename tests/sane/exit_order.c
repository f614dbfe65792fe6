/* A C front end that ends libsane in the orders real ones do: sane_exit from atexit
 * (registered before sane_init, so it runs after the backend's own exit handlers), a
 * second sane_init after sane_exit, and process exit with a page half read and no
 * sane_exit at all. Prints "ok" when every call it checks returned what it should. */
#include <sane/sane.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int check(SANE_Status got, SANE_Status wanted, const char* what) {
    if (got == wanted) return 1;
    fprintf(stderr, "%s: %s, expected %s\n", what, sane_strstatus(got), sane_strstatus(wanted));
    exit(2);
}

/* Opens the emulated scanner and reads `bytes` of a page (all of it for 0): a small one,
 * or the whole bed, which is still being scanned when the first bytes arrive. */
static SANE_Handle scan(size_t bytes, int small) {
    SANE_Handle h = NULL;
    check(sane_open("quorvel:emulator", &h), SANE_STATUS_GOOD, "sane_open");
    const SANE_Int count_option = 0;
    SANE_Int count = 0;
    check(sane_control_option(h, count_option, SANE_ACTION_GET_VALUE, &count, NULL), SANE_STATUS_GOOD, "count");
    for (SANE_Int n = 1; n < count; ++n) {
        const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, n);
        if (d == NULL || d->name == NULL) continue;
        if (small && (strcmp(d->name, "br-x") == 0 || strcmp(d->name, "br-y") == 0)) {
            SANE_Word mm = SANE_FIX(10);
            check(sane_control_option(h, n, SANE_ACTION_SET_VALUE, &mm, NULL), SANE_STATUS_GOOD, d->name);
        }
    }
    check(sane_start(h), SANE_STATUS_GOOD, "sane_start");
    SANE_Byte buffer[4096];
    size_t total = 0;
    for (;;) {
        SANE_Int n = 0;
        const SANE_Status s = sane_read(h, buffer, sizeof buffer, &n);
        if (s == SANE_STATUS_EOF) break;
        check(s, SANE_STATUS_GOOD, "sane_read");
        total += (size_t)n;
        if (bytes != 0 && total >= bytes) break;
    }
    return h;
}

static void start_libsane(void) {
    SANE_Int version = 0;
    check(sane_init(&version, NULL), SANE_STATUS_GOOD, "sane_init");
    const SANE_Device** list = NULL;
    check(sane_get_devices(&list, SANE_FALSE), SANE_STATUS_GOOD, "sane_get_devices");
}

int main(int argc, char** argv) {
    const char* order = argc > 1 ? argv[1] : "";
    if (strcmp(order, "atexit") == 0) {
        atexit(sane_exit);
        start_libsane();
        sane_close(scan(0, 1));
    } else if (strcmp(order, "atexit-open") == 0) {
        /* The handle stays open: sane_exit closes it. */
        atexit(sane_exit);
        start_libsane();
        scan(0, 1);
    } else if (strcmp(order, "again") == 0) {
        for (int round = 0; round < 2; ++round) {
            start_libsane();
            sane_close(scan(0, 1));
            sane_exit();
        }
    } else if (strcmp(order, "mid-page") == 0) {
        start_libsane();
        scan(1000, 0);
    } else {
        fprintf(stderr, "usage: %s atexit|atexit-open|again|mid-page\n", argv[0]);
        return 2;
    }
    puts("ok");
    return 0;
}
