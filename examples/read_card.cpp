// Reads the reader's version, the card's UID and one block, from C++: the
// link is closed by a guard, failures become exceptions.
//
//   read_card_cpp [PORT [BLOCK]]     (PORT defaults to $PKMIFARE232_PORT or 1)
#include <PkMifare232/PkMifare232.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

struct Failure : std::runtime_error {
    Failure(const std::string& what, uint8_t code)
        : std::runtime_error(what + " failed: result " + std::to_string(code)), result(code) {}
    uint8_t result;
};

void check(const char* what, uint8_t result) {
    if (result != PKM_RESULT_OK) throw Failure(what, result);
}

// The library has one link per process; this opens it for a scope.
class Link {
public:
    explicit Link(int port) { check("open", Pelk_232_opencom(port)); }
    ~Link() { Pelk_232_closecom(); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
};

}  // namespace

int main(int argc, char** argv) {
    const char* env = std::getenv("PKMIFARE232_PORT");
    const int port = argc > 1 ? std::atoi(argv[1]) : env ? std::atoi(env) : 1;
    const int block = argc > 2 ? std::atoi(argv[2]) : 1;  // nAddr is a block number
    // The factory key of new cards; take real keys from configuration.
    const std::array<uint8_t, PKM_KEY_SIZE> key{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    try {
        Link link(port);

        std::array<uint8_t, PKM_VERSION_SIZE> version{};
        check("version", Pelk_232_getdvver(version.data()));
        std::printf("reader version %02X %02X %02X\n", version[0], version[1], version[2]);

        uint8_t type = 0;
        std::array<uint8_t, PKM_CARD_INFO_SIZE> info{};
        check("card type", Pelk_232_getcardtype(0, &type, info.data()));
        std::printf("card type 0x%02X, UID %02X %02X %02X %02X\n", type, info[0], info[1], info[2],
                    info[3]);

        std::array<uint8_t, PKM_READ_BUFFER> data{};
        int32_t len = PKM_BLOCK_SIZE;
        check("read", Pelk_232_readcard(block, 1, 0, PKM_KEY_A, key.data(), &len, data.data()));
        std::printf("block %d:", block);
        for (int32_t i = 0; i < len; ++i) std::printf(" %02X", data[static_cast<size_t>(i)]);
        std::printf("\n");
    } catch (const Failure& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return e.result == PKM_RESULT_NOT_OPEN ? 1 : 2;
    }
    return 0;
}
