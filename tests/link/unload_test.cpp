// The library loaded at run time and unloaded (or the process left) while
// its link is open: the receiver must not outlive the library's code.
// This program does not link the library, so dlclose really unloads it.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "LinkFixture.h"

namespace pkm::test {
namespace {

using OpenFn = uint8_t (*)(int32_t);

class LibraryUnload : public ::testing::Test {
protected:
    void SetUp() override {
        pty_ = sim::PseudoTerminal::create();
        ASSERT_TRUE(pty_);
        dir_.link(3, pty_->slave_path());
        std::thread([] {}).join();  // sanitizer runtimes add a thread with the first one
    }
    PortDir dir_;
    std::unique_ptr<sim::PseudoTerminal> pty_;
};

TEST_F(LibraryUnload, DlcloseWithOpenLinkStopsReceiver) {
    const int base = threads();
    void* lib = dlopen(PKM_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    const auto open = reinterpret_cast<OpenFn>(dlsym(lib, "Pelk_232_opencom"));
    ASSERT_NE(open, nullptr);
    ASSERT_EQ(open(3), 0);
    EXPECT_EQ(threads(), base + 1);
    ASSERT_EQ(dlclose(lib), 0);
    if (void* still = dlopen(PKM_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(still);
        GTEST_SKIP() << "the library stays loaded after dlclose here";
    }
    EXPECT_EQ(threads(), base) << "receiver thread left running after unload";
    // And the port was released: it can be opened again.
    lib = dlopen(PKM_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    const auto reopen = reinterpret_cast<OpenFn>(dlsym(lib, "Pelk_232_opencom"));
    EXPECT_EQ(reopen(3), 0);
    dlclose(lib);
}

TEST_F(LibraryUnload, ExitWithOpenLinkEndsCleanly) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        void* lib = dlopen(PKM_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) _exit(10);
        const auto open = reinterpret_cast<OpenFn>(dlsym(lib, "Pelk_232_opencom"));
        if (open == nullptr || open(3) != 0) _exit(11);
        std::exit(0);  // runs the library's destructors with the link open
    }
    int status = 0;
    const auto start = Clock::now();
    pid_t done = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && ms_since(start) < 5000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "process did not end with its link open";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace pkm::test
