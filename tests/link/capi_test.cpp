// The library's own link behind Pelk_232_opencom / Pelk_232_closecom.
#include <gtest/gtest.h>

#include "LinkFixture.h"
#include "PkMifare232.h"

namespace pkm::test {
namespace {

class LibraryLink : public LinkTest {
protected:
    void TearDown() override { Pelk_232_closecom(); }
};

TEST_F(LibraryLink, OpenTwiceThenCloseReleasesPort) {
    EXPECT_EQ(Pelk_232_opencom(kPort), 0);
    EXPECT_EQ(Pelk_232_opencom(kPort), 1);  // already open; stays open
    CPkMifare232 other;
    EXPECT_EQ(other.OpenPort(kPort), 0) << "the library's link should still hold the port";
    EXPECT_EQ(Pelk_232_closecom(), 0);
    EXPECT_EQ(other.OpenPort(kPort), 1);
    other.ClosePort();
    EXPECT_EQ(Pelk_232_opencom(kPort), 0);  // and opens again
}

TEST_F(LibraryLink, CloseWithoutOpenAnswersZero) {
    EXPECT_EQ(Pelk_232_closecom(), 0);
    EXPECT_EQ(Pelk_232_closecom(), 0);
}

TEST_F(LibraryLink, OpenOfMissingPortAnswersOne) {
    EXPECT_EQ(Pelk_232_opencom(7), 1);   // no com7 in the folder
    EXPECT_EQ(Pelk_232_opencom(-1), 1);
    EXPECT_EQ(Pelk_232_opencom(kPort), 0);  // the failures left it closed
}

}  // namespace
}  // namespace pkm::test
