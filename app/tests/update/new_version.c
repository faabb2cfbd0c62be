/* The new version the restart test publishes: a real program that says which it is, where it runs
   from and with which arguments it was started. */
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
    char exe[PATH_MAX] = "";
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) exe[n] = '\0';
    printf("dictova-new 0.4.0 exe=%s args=", exe);
    for (int i = 1; i < argc; ++i) printf("%s%s", i > 1 ? " " : "", argv[i]);
    printf("\n");
    return 0;
}
