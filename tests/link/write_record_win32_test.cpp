// The traffic log on Windows: the same bytes as on Linux, each line ending
// in CR LF exactly once (a text-mode stream would add a CR of its own to
// the LF, and to an LF among the logged bytes if the hex were wrong).
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "CPkMifare232.h"

namespace {

class WriteRecordWin32 : public ::testing::Test {
protected:
    void SetUp() override {
        char tmp[MAX_PATH];
        ASSERT_GT(GetTempPathA(sizeof tmp, tmp), 0u);
        char old[MAX_PATH];
        ASSERT_GT(GetCurrentDirectoryA(sizeof old, old), 0u);
        old_ = old;
        dir_ = std::string(tmp) + "pkm-log-" + std::to_string(GetCurrentProcessId());
        ASSERT_TRUE(CreateDirectoryA(dir_.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
        ASSERT_TRUE(SetCurrentDirectoryA(dir_.c_str()));
        DeleteFileA("log.txt");
    }
    void TearDown() override {
        DeleteFileA("log.txt");
        SetCurrentDirectoryA(old_.c_str());
        RemoveDirectoryA(dir_.c_str());
    }
    static std::string contents() {
        std::ifstream in("log.txt", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    CPkMifare232 link_;  // never opened: the log needs no link
    std::string old_, dir_;
};

TEST_F(WriteRecordWin32, LinesEndInOneCrLf) {
    const uint8_t sent[] = {0x02, 0x0A, 0x0D, 0x03};
    const uint8_t received[] = {0x55};
    link_.WriteRecord(sent, sizeof sent, 1);
    link_.WriteRecord(received, sizeof received, 0);
    const std::string all = contents();
    const std::regex two_lines(
        "w-[0-9]{2}:[0-9]{2}:[0-9]{2} (0|[1-9][0-9]{0,2})\t02  0A  0D  03  \r\n"
        "r-[0-9]{2}:[0-9]{2}:[0-9]{2} (0|[1-9][0-9]{0,2})\t55  \r\n");
    EXPECT_TRUE(std::regex_match(all, two_lines)) << "log bytes: " << testing::PrintToString(all);
}

}  // namespace
