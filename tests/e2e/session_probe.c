/* Stands in for orv-helper in binary-level tests: writes who it runs as, its arguments and its
 * whole environment to standard error, one "probe ..." line each, then exits with the status
 * found in the file "<its own path>.status" (0 when there is none). */
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
    gid_t groups[256];
    const int count = getgroups(256, groups);
    fprintf(stderr, "probe pid=%ld uid=%ld gid=%ld groups=", (long)getpid(), (long)getuid(),
            (long)getgid());
    for (int i = 0; i < count; ++i)
        fprintf(stderr, "%s%ld", i ? "," : "", (long)groups[i]);
    fprintf(stderr, "\n");
    for (int i = 1; i < argc; ++i)
        fprintf(stderr, "probe arg=%s\n", argv[i]);
    for (char** entry = environ; *entry != NULL; ++entry)
        fprintf(stderr, "probe env=%s\n", *entry);

    int status = 0;
    char path[4096];
    snprintf(path, sizeof path, "%s.status", argv[0]);
    FILE* file = fopen(path, "r");
    if (file != NULL) {
        if (fscanf(file, "%d", &status) != 1)
            status = 0;
        fclose(file);
    }
    fprintf(stderr, "probe end\n");
    return status;
}
