// The tools' common module on its own: the exit codes' mapping and output
// files written safely.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "ToolProcess.h"
#include "tools/common/exit_codes.h"
#include "tools/common/output_file.h"

namespace pkm::tools {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(ExitCodes, EachLibraryCodeHasItsOwnAndReaderStatusesShareOne) {
    const std::pair<uint8_t, int> table[] = {
        {0, kExitOk},        {1, kExitNotOpen},   {2, kExitBadReply}, {3, kExitWriteFailed},
        {4, kExitNoAnswer},  {6, kExitBadAnswer}, {7, kExitBadArgs},  {255, kExitRefused},
        {0x10, kExitStatus}, {0x11, kExitStatus}, {5, kExitStatus},   {0x80, kExitStatus},
    };
    for (const auto& [result, exit] : table)
        EXPECT_EQ(exit_for_result(result), exit) << int(result);
}

TEST(WriteOutput, ReplacesARegularFileWholeAndLeavesNoTemporary) {
    test::ScratchDir dir;
    const std::string path = dir.file("card.bin");
    test::write_bytes(path, Bytes(10, 'x'));
    const Bytes data(1024, 0x5A);
    std::string why;
    ASSERT_TRUE(write_output(path, data.data(), data.size(), &why)) << why;
    EXPECT_EQ(test::read_bytes(path), data);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // dumps hold keys
    const test::RunResult ls = test::run_program("/bin/ls", {"-A", dir.path()});
    EXPECT_EQ(ls.out, "card.bin\n");

    EXPECT_FALSE(write_output(dir.file("no/such/dir/card.bin"), data.data(), data.size(), &why));
    EXPECT_NE(why.find("no/such/dir"), std::string::npos) << why;
}

TEST(WriteOutput, FollowsLinksAndWritesFifosAndDevicesInPlace) {
    test::ScratchDir dir;
    const Bytes data(1024, 0x5A);
    std::string why;
    // A link stays a link; its target, in its own folder, is replaced.
    ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0700), 0);
    test::write_bytes(dir.file("real/card.bin"), Bytes(3, 'x'));
    ASSERT_EQ(::symlink("real/card.bin", dir.file("link.bin").c_str()), 0);
    ASSERT_TRUE(write_output(dir.file("link.bin"), data.data(), data.size(), &why)) << why;
    struct stat st;
    ASSERT_EQ(::lstat(dir.file("link.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(test::read_bytes(dir.file("real/card.bin")), data);
    EXPECT_EQ(test::run_program("/bin/ls", {"-A", dir.path()}).out, "link.bin\nreal\n");
    EXPECT_EQ(test::run_program("/bin/ls", {"-A", dir.file("real")}).out, "card.bin\n");
    // A dangling link: its target is created.
    ASSERT_EQ(::symlink("real/new.bin", dir.file("dangling.bin").c_str()), 0);
    ASSERT_TRUE(write_output(dir.file("dangling.bin"), data.data(), data.size(), &why)) << why;
    EXPECT_EQ(test::read_bytes(dir.file("real/new.bin")), data);

    // A character device is written, never replaced.
    ASSERT_TRUE(write_output("/dev/null", data.data(), data.size(), &why)) << why;
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    // A FIFO: the reader gets the bytes, the FIFO stays.
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::string> args = {"-c", "cat \"$0\" > \"$0.out\"", fifo};
    pid_t reader = ::fork();
    if (reader == 0) test::exec_program("/bin/sh", args);
    ASSERT_TRUE(write_output(fifo, data.data(), data.size(), &why)) << why;
    int status = 0;
    ::waitpid(reader, &status, 0);
    EXPECT_EQ(test::read_bytes(fifo + ".out"), data);
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // A folder is refused, and so checked up front.
    EXPECT_FALSE(write_output(dir.file("real"), data.data(), data.size(), &why));
    EXPECT_NE(why.find("folder"), std::string::npos) << why;
    EXPECT_FALSE(check_output(dir.file("real"), &why));
    EXPECT_FALSE(check_output(dir.file("none/card.bin"), &why));
    EXPECT_NE(why.find("none"), std::string::npos) << why;
    for (const std::string& ok : {dir.file("fresh.bin"), dir.file("link.bin"), fifo,
                                  std::string("/dev/null"), std::string("-")})
        EXPECT_TRUE(check_output(ok, &why)) << ok << ": " << why;
    EXPECT_FALSE(test::exists(dir.file("fresh.bin"))) << "a check creates nothing";
}

}  // namespace
}  // namespace pkm::tools
