// Opening on Windows: the line settings as the port reports them. Wine
// lets a second handle open a port the link holds, so the test reads them
// through one; Windows itself refuses it (no sharing), and there the case
// is skipped with the reason. Wine keeps the event mask and the time-outs
// per handle and does not keep the XON/XOFF limits, so those cannot be
// read back from here.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "LinkFixture.h"

namespace pkm::test {
namespace {

HANDLE open_port(int n) {
    const std::string path = "\\\\.\\COM" + std::to_string(n);
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

DCB state_of(HANDLE h) {
    DCB d{};
    d.DCBlength = sizeof d;
    EXPECT_TRUE(GetCommState(h, &d));
    return d;
}

TEST_F(LinkTest, LineSettingsAreAppliedAndReadBack) {
    // Start from settings that are wrong in every respect the link sets.
    HANDLE before = open_port(kPort);
    ASSERT_NE(before, INVALID_HANDLE_VALUE);
    DCB wrong = state_of(before);
    wrong.BaudRate = CBR_9600;
    wrong.ByteSize = 7;
    wrong.Parity = EVENPARITY;
    wrong.StopBits = TWOSTOPBITS;
    wrong.fOutxCtsFlow = TRUE;
    wrong.fOutX = TRUE;
    wrong.fInX = TRUE;
    wrong.fRtsControl = RTS_CONTROL_HANDSHAKE;
    // And one the link does not set, which it must keep.
    wrong.EofChar = 0x1A;
    ASSERT_TRUE(SetCommState(before, &wrong));
    CloseHandle(before);

    open_link();
    HANDLE h = open_port(kPort);
    if (h == INVALID_HANDLE_VALUE) {
        GTEST_SKIP() << "the port cannot be opened a second time while the link holds it (no "
                        "sharing, as on Windows), so its settings cannot be read from here";
    }
    const DCB d = state_of(h);
    EXPECT_EQ(d.BaudRate, static_cast<DWORD>(CBR_19200));
    EXPECT_EQ(d.ByteSize, 8);
    EXPECT_EQ(d.Parity, NOPARITY);
    EXPECT_EQ(d.StopBits, ONESTOPBIT);
    EXPECT_TRUE(d.fBinary);
    EXPECT_FALSE(d.fOutxCtsFlow);
    EXPECT_FALSE(d.fOutX);
    EXPECT_FALSE(d.fInX);
    EXPECT_EQ(d.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE));
    EXPECT_EQ(d.XonChar, 0x11);
    EXPECT_EQ(d.XoffChar, 0x13);
    EXPECT_EQ(d.EofChar, 0x1A) << "a setting the link does not name was not kept";
    CloseHandle(h);
    expect_working(link_, *pty_);
}

}  // namespace
}  // namespace pkm::test
