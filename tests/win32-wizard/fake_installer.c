/* The installer's stand-in for the wizard's runs under Wine: appends one line "arg=<argument>" per
 * argument and then "end" to the file that ZAV_INSTALLER_MARKER names. A Windows program without a
 * console, like the installers the wizard starts. */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    const char* marker = getenv("ZAV_INSTALLER_MARKER");
    if (marker == NULL || *marker == '\0') return 2;
    FILE* file = fopen(marker, "a");
    if (file == NULL) return 3;
    for (int i = 1; i < argc; ++i) fprintf(file, "arg=%s\n", argv[i]);
    fprintf(file, "end\n");
    return fclose(file) == 0 ? 0 : 4;
}
