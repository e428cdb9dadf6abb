/* Stand-in for the macOS login framework: exports the lock function. It
   returns the number in ORV_FAKE_SAC_RESULT (0 when unset) and appends a line
   to the file named by ORV_FAKE_SAC_LOG so tests can see that it ran. */
#include <stdio.h>
#include <stdlib.h>

int SACLockScreenImmediate(void) {
    const char* log = getenv("ORV_FAKE_SAC_LOG");
    if (log != NULL) {
        FILE* file = fopen(log, "a");
        if (file != NULL) {
            fputs("SACLockScreenImmediate\n", file);
            fclose(file);
        }
    }
    const char* result = getenv("ORV_FAKE_SAC_RESULT");
    return result != NULL ? atoi(result) : 0;
}
