/*
 * The installed product's stand-in for the wizard's whole-run tests (stamped with zavstamp and
 * installed as bin/zav.exe). It appends "run", one line "arg=<argument>" per argument and "end" to
 * the file that ZAV_PRODUCT_MARKER names, so that a test sees that it was started and with what.
 */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    const char* path = getenv("ZAV_PRODUCT_MARKER");
    FILE* marker;
    int i;
    if (path == NULL || *path == '\0') return 0;
    marker = fopen(path, "a");
    if (marker == NULL) return 1;
    fputs("run\n", marker);
    for (i = 1; i < argc; ++i) fprintf(marker, "arg=%s\n", argv[i]);
    fputs("end\n", marker);
    return fclose(marker) == 0 ? 0 : 1;
}
