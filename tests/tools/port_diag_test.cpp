// The decisions behind the tool's port diagnosis, on given facts: which
// advice a permission failure gets (the tests run as root, so a real
// refusal cannot be staged), and who holds a lock according to /proc/locks.
#include "port_diag.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace pkm::tools {
namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct AdviceCase {
    const char* name;
    DeviceAccess access;
    std::vector<const char*> says;
    std::vector<const char*> never;
};

constexpr unsigned kUser = 1000, kDialout = 20;

TEST(PermissionAdvice, FollowsTheBitsThatDecideAccess) {
    const AdviceCase cases[] = {
        {"owner only, group root",
         {S_IFCHR | 0600, 0, 0, "root", kUser, false, false},
         {"crw-------", "joining a group does not help", "GROUP=\"dialout\", MODE=\"0660\"",
          "KERNEL==\"ttyS0\"", "sudo usermod -aG dialout $USER", "sudo chmod 0660 /dev/ttyS0"},
         {"usermod -aG root"}},
        {"owner only, already in dialout",
         {S_IFCHR | 0600, 0, kDialout, "dialout", kUser, true, true},
         {"joining a group does not help", "MODE=\"0660\""},
         {"usermod"}},
        {"group may only read",
         {S_IFCHR | 0640, 0, kDialout, "dialout", kUser, false, false},
         {"crw-r-----", "does not help", "MODE=\"0660\""},
         {"usermod -aG root"}},
        {"group root with read and write",
         {S_IFCHR | 0660, 0, 0, "root", kUser, false, false},
         {"root's group is not one to join", "GROUP=\"dialout\"", "sudo usermod -aG dialout $USER"},
         {"usermod -aG root"}},
        {"a group this session is not in",
         {S_IFCHR | 0660, 0, kDialout, "dialout", kUser, false, false},
         {"which this session is not in", "sudo usermod -aG dialout $USER"},
         {"udev"}},
        {"a group this session is in",
         {S_IFCHR | 0660, 0, kDialout, "dialout", kUser, true, true},
         {"ACL", "getfacl /dev/ttyS0"},
         {"usermod", "udev"}},
        // The owner's bits apply to the owner, whatever the group may do.
        {"owned without owner bits",
         {S_IFCHR | 0060, kUser, kDialout, "dialout", kUser, true, true},
         {"owned by you", "chmod u+rw /dev/ttyS0"},
         {"usermod", "udev"}},
    };
    for (const AdviceCase& c : cases) {
        const std::string advice = permission_advice("/dev/ttyS0", c.access);
        for (const char* part : c.says)
            EXPECT_TRUE(contains(advice, part)) << c.name << ": " << advice;
        for (const char* part : c.never)
            EXPECT_FALSE(contains(advice, part)) << c.name << ": " << advice;
    }
}

TEST(LockHolders, MatchesDeviceAndInodeAndSkipsWaiters) {
    const std::string locks =
        "1: FLOCK  ADVISORY  WRITE 2167 00:1b:3 0 EOF\n"
        "1: -> FLOCK  ADVISORY  WRITE 2999 00:1b:3 0 EOF\n"  // waiting, not holding
        "2: FLOCK  ADVISORY  WRITE 3100 00:1b:30 0 EOF\n"    // another inode
        "3: FLOCK  ADVISORY  WRITE 3200 00:1c:3 0 EOF\n"     // another file system
        "4: POSIX  ADVISORY  WRITE 4100 fd:01:3 0 EOF\n"
        "5: OFDLCK ADVISORY  READ  -1 00:1b:3 0 EOF\n"  // no owning process
        "6: POSIX  ADVISORY  READ  4200 00:1b:3 0 10\n";
    EXPECT_EQ(lock_holders(locks, 0, 0x1b, 3), (std::vector<long>{2167, 4200}));
    EXPECT_EQ(lock_holders(locks, 0xfd, 1, 3), (std::vector<long>{4100}));
    EXPECT_TRUE(lock_holders(locks, 0, 0x1b, 4).empty());
    EXPECT_TRUE(lock_holders("", 0, 0x1b, 3).empty());
}

}  // namespace
}  // namespace pkm::tools
