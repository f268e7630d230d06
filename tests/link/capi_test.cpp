// The library's own link behind Pelk_232_opencom / Pelk_232_closecom.
#include <gtest/gtest.h>

#include <thread>

#include "LinkFixture.h"
#include "PkMifare232.h"

namespace pkm::test {
namespace {

class LibraryLink : public LinkTest {
protected:
    void TearDown() override { Pelk_232_closecom(); }

    // The open link answers: a reset request goes out, its acknowledgement
    // comes back.
    void expect_working_library_link() {
        std::thread reader([this] {
            const Bytes request = peer_receive(5);
            EXPECT_EQ(request, (Bytes{0x02, 0x00, 0x00, 0x00, 0x03}));
            peer_send({0x55});
        });
        EXPECT_EQ(Pelk_232_resetdv(), 0);
        reader.join();
    }
};

TEST_F(LibraryLink, OpenTwiceThenCloseReleasesPort) {
    EXPECT_EQ(Pelk_232_opencom(kPort), 0);
    EXPECT_EQ(Pelk_232_opencom(kPort), 1);  // already open; stays open
    expect_working_library_link();
    EXPECT_EQ(Pelk_232_closecom(), 0);
    CPkMifare232 other;
    EXPECT_EQ(other.OpenPort(kPort), 1);
    other.ClosePort();
    EXPECT_EQ(Pelk_232_opencom(kPort), 0);  // and opens again
}

TEST_F(LibraryLink, OpenLinkHoldsThePort) {
    if (under_wine()) {
        GTEST_SKIP() << "Wine opens a COM port any number of times: it does not apply the "
                        "no-sharing mode to serial devices, so exclusive opening cannot be "
                        "reproduced here";
    }
    EXPECT_EQ(Pelk_232_opencom(kPort), 0);
    CPkMifare232 other;
    EXPECT_EQ(other.OpenPort(kPort), 0) << "the library's link should still hold the port";
    EXPECT_EQ(Pelk_232_closecom(), 0);
    EXPECT_EQ(other.OpenPort(kPort), 1);
}

TEST_F(LibraryLink, CloseWithoutOpenAnswersZero) {
    EXPECT_EQ(Pelk_232_closecom(), 0);
    EXPECT_EQ(Pelk_232_closecom(), 0);
}

TEST_F(LibraryLink, OpenOfMissingPortAnswersOne) {
    EXPECT_EQ(Pelk_232_opencom(port_number(7)), 1);   // no com7 in the folder
    EXPECT_EQ(Pelk_232_opencom(-1), 1);
    EXPECT_EQ(Pelk_232_opencom(kPort), 0);  // the failures left it closed
}

}  // namespace
}  // namespace pkm::test
