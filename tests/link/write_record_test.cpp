// The traffic log: line format, order, and the message when log.txt cannot
// be opened. Each test runs in a fresh temporary working folder.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "CPkMifare232.h"

namespace {

// Checks the lines WriteRecord appends to log.txt and the message it prints when it cannot open
// that file. SetUp moves the whole process into a new temporary folder, so the relative name
// log.txt lands there, and TearDown moves it back. A test calls WriteRecord first, then reads the
// file through log_lines, and parse turns a line into a Stamp that can be compared. The time test
// also needs now_ms_of_day to count on the same scale as parse, local milliseconds since midnight.
class WriteRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_cwd_ = cwd;
        // A writable array, because mkdtemp replaces the X's in place with the name it chose.
        char tmpl[] = "/tmp/pkm-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        // A test may have taken away write permission, without which the entry inside could not be
        // removed. Unlink handles log.txt as a file and rmdir handles it as a folder; the call
        // that does not fit fails harmlessly.
        chmod(dir_.c_str(), 0700);
        ::unlink((dir_ + "/log.txt").c_str());
        rmdir((dir_ + "/log.txt").c_str());
        rmdir(dir_.c_str());
        EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
    }

    // Binary mode keeps CR LF as written. A missing file gives an empty string, so log_lines then
    // returns no lines.
    std::string log_contents() {
        std::ifstream in(dir_ + "/log.txt", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The file split at CR LF; each line must end with one.
    std::vector<std::string> log_lines() {
        const std::string all = log_contents();
        std::vector<std::string> lines;
        std::size_t at = 0;
        while (at < all.size()) {
            // "older line\r\n" has its CR LF at 10, so ten characters are stored and the search
            // resumes at 12, the end. A lone CR or LF stays inside its line.
            const std::size_t end = all.find("\r\n", at);
            if (end == std::string::npos) {
                ADD_FAILURE() << "line without CR LF: " << all.substr(at);
                break;
            }
            lines.push_back(all.substr(at, end - at));
            at = end + 2;
        }
        return lines;
    }

    CPkMifare232 link_;  // never opened: the log needs no link
    std::string old_cwd_;
    std::string dir_;
};

// Prefix: direction, HH:MM:SS with two digits each, unpadded milliseconds.
const std::regex kLine(R"(([wr])-([0-9]{2}):([0-9]{2}):([0-9]{2}) (0|[1-9][0-9]{0,2})\t((?:[0-9A-F]{2}  )*))");

struct Stamp {
    char dir;
    int ms_of_day;
    std::string bytes;
};

Stamp parse(const std::string& line) {
    std::smatch m;
    // Returned when the line does not match: the test is already marked failed, and -1 is no valid
    // time of day.
    Stamp s{'?', -1, ""};
    if (!std::regex_match(line, m, kLine)) {
        ADD_FAILURE() << "bad line: \"" << line << "\"";
        return s;
    }
    const int h = std::stoi(m[2]), mi = std::stoi(m[3]), sec = std::stoi(m[4]), ms = std::stoi(m[5]);
    EXPECT_LT(h, 24);
    EXPECT_LT(mi, 60);
    // Second 60 is let through, for a leap second.
    EXPECT_LT(sec, 61);
    s.dir = m[1].str()[0];
    // For example, 01:02:03 4 gives ((1 * 60 + 2) * 60 + 3) * 1000 + 4 = 3723004.
    s.ms_of_day = ((h * 60 + mi) * 60 + sec) * 1000 + ms;
    s.bytes = m[6];
    return s;
}

int now_ms_of_day() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    return ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000 +
           static_cast<int>(ts.tv_nsec / 1000000);
}

TEST_F(WriteRecordTest, TwoCallsGiveTwoLinesOlderFirst) {
    const uint8_t sent[] = {0x02, 0x00, 0x0A, 0xFF, 0x03};
    const uint8_t received[] = {0x55};
    link_.WriteRecord(sent, sizeof sent, 1);
    link_.WriteRecord(received, sizeof received, 0);
    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    const Stamp first = parse(lines[0]);
    const Stamp second = parse(lines[1]);
    EXPECT_EQ(first.dir, 'w');
    // Two spaces follow each byte, the last one included.
    EXPECT_EQ(first.bytes, "02  00  0A  FF  03  ");
    EXPECT_EQ(second.dir, 'r');
    EXPECT_EQ(second.bytes, "55  ");
    EXPECT_LE(first.ms_of_day, second.ms_of_day);
}

TEST_F(WriteRecordTest, AppendsToAnExistingLog) {
    { std::ofstream("log.txt", std::ios::binary) << "older line\r\n"; }
    const uint8_t b = 0x7F;
    link_.WriteRecord(&b, 1, 2);  // any nonzero flag means sent
    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    // The earlier content survives and stays in front, so the file is extended, not truncated.
    EXPECT_EQ(lines[0], "older line");
    EXPECT_EQ(parse(lines[1]).dir, 'w');
    EXPECT_EQ(parse(lines[1]).bytes, "7F  ");
}

TEST_F(WriteRecordTest, ZeroLengthGivesPrefixOnly) {
    link_.WriteRecord(nullptr, 0, 0);
    // The raw file is matched, not log_lines, so that the tab and the closing CR LF are checked
    // too.
    const std::string all = log_contents();
    EXPECT_TRUE(std::regex_match(all, std::regex(R"(r-[0-9]{2}:[0-9]{2}:[0-9]{2} (0|[1-9][0-9]{0,2})\t\r\n)")))
        << all;
}

TEST_F(WriteRecordTest, EveryByteValueAsTwoUpperCaseDigits) {
    uint8_t all[256];
    std::string expected;
    for (int i = 0; i < 256; ++i) {
        all[i] = static_cast<uint8_t>(i);
        char hex[8];
        std::snprintf(hex, sizeof hex, "%.2X  ", i);
        expected += hex;
    }
    link_.WriteRecord(all, 256, 1);
    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);  // 0x0A and 0x0D in the data do not split it
    EXPECT_EQ(parse(lines[0]).bytes, expected);
}

TEST_F(WriteRecordTest, TimeIsLocalAndMillisecondsUnpadded) {
    // A zone far from UTC, so that a UTC clock would show.
    const char* old_tz = std::getenv("TZ");
    // Copied now, because setenv may invalidate the pointer getenv returned.
    const std::string saved = old_tz ? old_tz : "";
    // In POSIX notation a minus sign means east of Greenwich: local time is UTC plus 5:30, so a
    // UTC stamp would be 19800000 ms off.
    setenv("TZ", "PKM-5:30", 1);
    tzset();
    // Spread calls over a second so that milliseconds below 100 and below
    // 10 occur; each line's time lies between the clock readings around it.
    const uint8_t b = 0x01;
    std::vector<std::pair<int, int>> windows;
    for (int i = 0; i < 120; ++i) {
        const int before = now_ms_of_day();
        link_.WriteRecord(&b, 1, i % 2);
        windows.emplace_back(before, now_ms_of_day());
        std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
    // Restored before the assertions, since a failing ASSERT_EQ leaves the test at once and later
    // tests would inherit the zone.
    if (old_tz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), windows.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Stamp s = parse(lines[i]);
        EXPECT_EQ(s.dir, i % 2 ? 'w' : 'r');
        const auto [before, after] = windows[i];
        if (after < before) continue;  // midnight passed
        EXPECT_GE(s.ms_of_day, before) << lines[i];
        EXPECT_LE(s.ms_of_day, after) << lines[i];
    }
}

TEST_F(WriteRecordTest, UnopenableLogPrintsMessage) {
    struct Case {
        const char* name;
        bool needs_non_root;
        // A plain function pointer suffices because the lambdas capture nothing; the folder comes
        // in as an argument.
        void (*make)(const std::string& dir);
    };
    const Case cases[] = {
        {"log.txt is a folder", false, [](const std::string& dir) { mkdir((dir + "/log.txt").c_str(), 0700); }},
        {"folder not writable", true, [](const std::string& dir) { chmod(dir.c_str(), 0500); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_non_root && geteuid() == 0) continue;  // root writes anyway
        c.make(dir_);
        const uint8_t b = 0x55;
        testing::internal::CaptureStdout();
        link_.WriteRecord(&b, 1, 1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, "\nCan't open file log.txt");
        // Write permission must return before rmdir can remove the log.txt folder and before the
        // next case runs.
        chmod(dir_.c_str(), 0700);
        rmdir((dir_ + "/log.txt").c_str());
        // Since rmdir removes only folders, a regular log.txt written by mistake would still be
        // found here.
        EXPECT_NE(access((dir_ + "/log.txt").c_str(), F_OK), 0) << "no log should have been written";
    }
}

}  // namespace
