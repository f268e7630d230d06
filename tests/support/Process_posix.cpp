/*
 * Answers from Linux's /proc and the process CPU clock: each descriptor or thread is one entry in
 * a /proc/self folder.
 */
#include <dirent.h>
#include <stdlib.h>
#include <time.h>

#include "Process.h"

namespace pkm::test {
namespace {

int count_entries(const char* folder) {
    DIR* dir = opendir(folder);
    if (dir == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(dir)) {
        // Skips "." and ".."; the entries counted here are named by number.
        if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
    return n;
}

}  // namespace

int open_handles() { return count_entries("/proc/self/fd") - 1; }  // not the listing's own
int thread_count() { return count_entries("/proc/self/task"); }

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    // For example, 2 s and 500000000 ns give 2.5.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool under_wine() { return false; }

void set_environment(const char* name, const char* value) {
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

}  // namespace pkm::test
