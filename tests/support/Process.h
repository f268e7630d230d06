// What a test may ask about its own process, the same on every system.
#ifndef PKM_TESTS_PROCESS_H
#define PKM_TESTS_PROCESS_H

namespace pkm::test {

// Open descriptors (POSIX) or handles (Windows) of this process.
int open_handles();
// Threads of this process.
int thread_count();
// CPU time this process has used, in seconds.
double cpu_seconds();
// True when running under Wine, which does not reproduce every behaviour of
// Windows' serial driver; tests skip those cases with the reason.
bool under_wine();
// Sets (value non-null) or removes an environment variable of this process,
// where the library sees it too.
void set_environment(const char* name, const char* value);

}  // namespace pkm::test

#endif
