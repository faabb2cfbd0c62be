/* The new version the restart test publishes: a real program that says which it is, where it runs
   from and with which arguments it was started. */
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    /* What the updater asks a download before it installs it. */
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("dictova %s\n", SAYS_VERSION);
        return 0;
    }
    char exe[PATH_MAX] = "";
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) exe[n] = '\0';
    printf("dictova-new 0.4.0 exe=%s args=", exe);
    for (int i = 1; i < argc; ++i) printf("%s%s", i > 1 ? " " : "", argv[i]);
    printf("\n");
    return 0;
}
