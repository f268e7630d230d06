// What an output leaves behind and what it keeps: the temporaries of writers
// killed outright, files with other names or another owner, and the
// reader's own line, which no output reaches.
#include "tools/common/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "ToolProcess.h"
#include "tools/common/exit_guard.h"

namespace pkm::tools {
namespace {

using Bytes = std::vector<uint8_t>;

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (const dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.insert(e->d_name);
    ::closedir(d);
    return names;
}

std::string base_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A child that makes the temporary a writer of `real` makes, reports its
// name, and then (`stay`) waits to be killed, or (!stay) kills itself
// outright, as SIGKILL ends a writer midway.
struct Writer {
    pid_t pid = -1;
    std::string temporary;
};

Writer start_writer(const std::string& real, bool stay, bool guarded = false) {
    int p[2];
    if (::pipe(p) != 0) return {};
    Writer w;
    w.pid = ::fork();
    if (w.pid == 0) {
        ::close(p[0]);
        if (guarded) install_exit_guard();
        std::string name;
        const int fd = create_temporary(real, &name);
        if (fd < 0) ::_exit(1);
        if (guarded) guard_temporary(name.c_str());
        const std::string line = name + "\n";
        if (::write(p[1], line.data(), line.size()) < 0) ::_exit(1);
        if (!stay) ::raise(SIGKILL);
        for (;;) ::pause();
    }
    ::close(p[1]);
    char buf[4096];
    std::string got;
    for (ssize_t n; got.find('\n') == std::string::npos && (n = ::read(p[0], buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    if (!got.empty()) w.temporary = got.substr(0, got.find('\n'));
    return w;
}

int reap(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

char process_state(pid_t pid) {
    const std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Fifty writers killed outright leave fifty temporaries, keys and all; the
// next write of the same file removes every one whose writer is gone, and
// nothing else: not a living writer's, not another file's, not a name
// that only looks like one, not a link or a file with other names.
TEST(KilledWriters, TheNextWriteRemovesTheTemporariesTheyLeft) {
    test::ScratchDir dir;
    const std::string real = dir.file("card.bin");
    test::write_bytes(real, Bytes(1024, 'o'));

    std::set<std::string> killed;
    for (int i = 0; i < 50; ++i) {
        const Writer w = start_writer(real, false);
        ASSERT_FALSE(w.temporary.empty());
        const int status = reap(w.pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        ASSERT_EQ(w.temporary.rfind(real + ".tmp." + std::to_string(w.pid) + ".", 0), 0u)
            << w.temporary;
        killed.insert(base_of(w.temporary));
    }
    // One killed and not yet reaped (a zombie writes nothing more), one
    // still at work, and this process's own.
    const Writer zombie = start_writer(real, false);
    for (int i = 0; i < 500 && process_state(zombie.pid) != 'Z'; ++i) ::usleep(2000);
    ASSERT_EQ(process_state(zombie.pid), 'Z');
    killed.insert(base_of(zombie.temporary));
    const Writer living = start_writer(real, true);
    std::string own;
    const int own_fd = create_temporary(real, &own);
    ASSERT_GE(own_fd, 0);
    ::close(own_fd);

    // A dead writer's pid and start, from the name of one killed above.
    const std::string dead = killed.begin()->substr(std::string("card.bin.tmp.").size());
    const std::string dead_id = dead.substr(0, dead.rfind('.'));  // "PID.START"
    // This process's id with another start time: an earlier process that
    // had the id, long gone.
    const std::string reused = "card.bin.tmp." + std::to_string(::getpid()) + ".1.Ab12Cd";
    const std::vector<std::string> look_alikes = {
        "card.bin.tmp.Ab12Cd",                         // another tool's, or an older one's
        "other.bin.tmp." + dead_id + ".Ab12Cd",        // another file's
        "card.bin.tmp." + dead_id + ".Ab12Cd.bak",     // not as mkstemp ends it
        "card.bin.tmp." + dead_id + ".Ab12C",          // nor this
        "card.bin.tmp.x" + dead_id + ".Ab12Cd",        // no process id
        "xcard.bin.tmp." + dead_id + ".Ab12Cd",        // another file's
    };
    for (const std::string& n : look_alikes) test::write_bytes(dir.file(n), Bytes(3, 'k'));
    test::write_bytes(dir.file(reused), Bytes(3, 'k'));
    // Named as a dead writer's, but a link, and a file with another name:
    // never ours to remove.
    const std::string link = "card.bin.tmp." + dead_id + ".Link01";
    const std::string linked = "card.bin.tmp." + dead_id + ".Hard01";
    test::write_bytes(dir.file("target"), Bytes(3, 't'));
    ASSERT_EQ(::symlink("target", dir.file(link).c_str()), 0);
    ASSERT_EQ(::link(dir.file("target").c_str(), dir.file(linked).c_str()), 0);
    // Another user's, where this test may make one.
    const std::string foreign = "card.bin.tmp." + dead_id + ".Other1";
    if (::geteuid() == 0) {
        test::write_bytes(dir.file(foreign), Bytes(3, 'f'));
        ASSERT_EQ(::chown(dir.file(foreign).c_str(), 65534, 65534), 0);
    }

    std::set<std::string> kept = {"card.bin", base_of(living.temporary), base_of(own), link, linked,
                                  "target"};
    kept.insert(look_alikes.begin(), look_alikes.end());
    if (::geteuid() == 0) kept.insert(foreign);
    std::set<std::string> before = kept;
    before.insert(killed.begin(), killed.end());
    before.insert(reused);
    ASSERT_EQ(names_in(dir.path()), before);

    const Bytes data(1024, 0x5A);
    std::string why;
    ASSERT_TRUE(write_output(real, data.data(), data.size(), &why)) << why;
    EXPECT_EQ(test::read_bytes(real), data);
    EXPECT_EQ(names_in(dir.path()), kept);

    // Once the last writers are gone, theirs go too.
    ::kill(living.pid, SIGKILL);
    reap(living.pid);
    reap(zombie.pid);
    ::unlink(own.c_str());
    EXPECT_EQ(remove_stale_temporaries(real), 1);
    kept.erase(base_of(living.temporary));
    kept.erase(base_of(own));
    EXPECT_EQ(names_in(dir.path()), kept);
}

// Ended by a signal the tool catches, a writer takes its temporary with it.
TEST(KilledWriters, ACaughtSignalTakesTheTemporaryWithIt) {
    test::ScratchDir dir;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const Writer w = start_writer(dir.file("card.bin"), true, true);
        ASSERT_TRUE(test::exists(w.temporary));
        ::kill(w.pid, sig);
        const int status = reap(w.pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
        EXPECT_FALSE(test::exists(w.temporary)) << "signal " << sig;
    }
    EXPECT_TRUE(names_in(dir.path()).empty());
}

struct InPlace {
    explicit InPlace(bool on) { set_in_place(on); }
    ~InPlace() { set_in_place(false); }
};

// A file with other names, or of another owner, is never replaced by a new
// one behind their back: refused with the reason, or with --in-place
// written in place, links, owner and mode kept, cut to the new length.
TEST(OutputKeeps, HardLinksAndOwnersInPlaceOrRefuses) {
    test::ScratchDir dir;
    const std::string file = dir.file("card.bin"), other = dir.file("copy.bin");
    const Bytes old(2000, 'o');
    test::write_bytes(file, old);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(::link(file.c_str(), other.c_str()), 0);
    struct stat was;
    ASSERT_EQ(::stat(file.c_str(), &was), 0);

    const Bytes data(1024, 0x5A);
    std::string why;
    EXPECT_FALSE(write_output(file, data.data(), data.size(), &why));
    EXPECT_NE(why.find("2 hard links"), std::string::npos) << why;
    EXPECT_NE(why.find("cannot write " + file), std::string::npos) << why;
    EXPECT_NE(why.find("--in-place"), std::string::npos) << why;
    why.clear();
    EXPECT_FALSE(check_output(file, &why));
    EXPECT_NE(why.find("2 hard links"), std::string::npos) << why;
    EXPECT_EQ(test::read_bytes(other), old);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"card.bin", "copy.bin"}));
    // A killed writer's temporary goes with an in-place write too.
    const pid_t dead = ::fork();
    if (dead == 0) {
        std::string name;
        create_temporary(file, &name);
        ::raise(SIGKILL);
    }
    reap(dead);
    ASSERT_EQ(names_in(dir.path()).size(), 3u);
    {
        InPlace in_place(true);
        EXPECT_TRUE(check_output(file, &why)) << why;
        ASSERT_TRUE(write_output(file, data.data(), data.size(), &why)) << why;
    }
    struct stat now;
    ASSERT_EQ(::stat(other.c_str(), &now), 0);
    EXPECT_EQ(test::read_bytes(other), data) << "the other name sees the new contents, cut short";
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_EQ(now.st_nlink, 2u);
    EXPECT_EQ(now.st_mode & 07777, 0644u);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"card.bin", "copy.bin"}));

    // Another owner's file (only where this test can make one).
    if (::geteuid() != 0) return;
    const std::string theirs = dir.file("theirs.bin");
    test::write_bytes(theirs, old);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0640), 0);
    EXPECT_FALSE(write_output(theirs, data.data(), data.size(), &why));
    EXPECT_NE(why.find("belongs to another user"), std::string::npos) << why;
    EXPECT_EQ(test::read_bytes(theirs), old);
    {
        InPlace in_place(true);
        ASSERT_TRUE(write_output(theirs, data.data(), data.size(), &why)) << why;
    }
    ASSERT_EQ(::stat(theirs.c_str(), &now), 0);
    EXPECT_EQ(now.st_uid, 65534u);
    EXPECT_EQ(now.st_mode & 07777, 0640u);
    EXPECT_EQ(test::read_bytes(theirs), data);
}

// The reader's own line takes no output, by its name or a link to it; a
// terminal that is not the reader's does.
TEST(OutputKeeps, NothingGoesIntoTheReadersOwnLine) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string line = ::ptsname(master);
    test::ScratchDir dir;
    ASSERT_EQ(::symlink(line.c_str(), dir.file("com1").c_str()), 0);
    set_reader_port(dir.file("com1"));
    const Bytes data(64, 0x5A);
    for (const std::string& path : {line, dir.file("com1")}) {
        std::string why;
        EXPECT_FALSE(check_output(path, &why)) << path;
        EXPECT_NE(why.find("the reader's own port"), std::string::npos) << why;
        why.clear();
        EXPECT_FALSE(write_output(path, data.data(), data.size(), &why)) << path;
        EXPECT_NE(why.find("the reader's own port"), std::string::npos) << why;
    }
    pollfd p{master, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 100), 0) << "nothing reached the line";
    set_reader_port("");
    std::string why;
    EXPECT_TRUE(check_output(line, &why)) << why;
    ::close(master);
}

}  // namespace
}  // namespace pkm::tools
