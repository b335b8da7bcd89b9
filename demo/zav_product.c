/*
 * The demo's ZAV product (scripts/demo.sh). It prints "ZAV <version>" and appends the same line to
 * the file that ZAV_DEMO_LOG names: the installer, the wizard and the patch program start it
 * without a terminal of its own, so the demo shows that file afterwards. It is built once per
 * version (ZAV_VERSION) and stamped with the matching version resource by the demo.
 */
#include <stdio.h>
#include <stdlib.h>

#ifndef ZAV_VERSION
#error "ZAV_VERSION must name the product's version, such as \"2.53\""
#endif

int main(void) {
    const char* path = getenv("ZAV_DEMO_LOG");
    FILE* log;
    int ok;
    printf("ZAV %s\n", ZAV_VERSION);
    /* Printed before the log gets its line, so that whoever sees the line sees the output too. */
    fflush(stdout);
    if (path == NULL || *path == '\0') return 0;
    log = fopen(path, "a");
    if (log == NULL) {
        perror(path);
        return 1;
    }
    ok = fprintf(log, "ZAV %s\n", ZAV_VERSION) > 0;
    ok = fclose(log) == 0 && ok;
    return ok ? 0 : 1;
}
