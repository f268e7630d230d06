// pkmifare232 and pkmifare232-sim end to end: the simulator program serves a
// pseudo-terminal, the CLI reaches it through PKMIFARE232_PORT_DIR, and the
// card the simulator saves on exit shows what really happened to it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "PortDir.h"
#include "ToolProcess.h"
#include "platform/platform.h"
#include "sim/pty.h"
#include "sim/ReaderSim.h"
#include "card/model/hex.h"
#include "tools/common/exit_codes.h"
#include "card/formats/formats.h"
#include "card/model/card.h"
#include "card/model/card_types.h"

#ifndef PKM_CLI
#error "PKM_CLI must name the pkmifare232 program"
#endif

namespace pkm::tools {
namespace {

using namespace pkm::card;
using test::exists;
using test::read_bytes;
using test::RunResult;
using test::write_bytes;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

Bytes fresh() {
    const sim::CardMemory c = sim::fresh_card();
    return Bytes(c.begin(), c.end());
}

uint8_t* block_at(Bytes& card, int block) { return card.data() + block * kBlockSize; }

Bytes block_of(const Bytes& card, int block) {
    return Bytes(card.begin() + block * kBlockSize, card.begin() + (block + 1) * kBlockSize);
}

const char* const kKeyA2 = "A1B2C3D4E5F6";  // key A of sector 2 in custom_card()
const char* const kKeyB2 = "B0B1B2B3B4B5";
const char* const kKeyA5 = "112233445566";  // key A of sector 5

// A card with data in every block and its own keys in sectors 2 and 5;
// block 0 as on a fresh card.
Bytes custom_card() {
    Bytes card = fresh();
    for (int b = 1; b < kBlocks; ++b) {
        if (is_trailer(b)) continue;
        for (int i = 0; i < kBlockSize; ++i) block_at(card, b)[i] = static_cast<uint8_t>(b * 7 + i);
    }
    std::memcpy(block_at(card, 11), "\xA1\xB2\xC3\xD4\xE5\xF6", 6);
    std::memcpy(block_at(card, 11) + 10, "\xB0\xB1\xB2\xB3\xB4\xB5", 6);
    std::memcpy(block_at(card, 23), "\x11\x22\x33\x44\x55\x66", 6);
    return card;
}

class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"PKMIFARE232_KEY", "PKMIFARE232_PASSWORD", "PKMIFARE232_PORT",
                              "PKMIFARE232_SYSFS_ROOT", "PKMIFARE232_DEV_ROOT",
                              "PKMIFARE232_PORT_DIR"})
            ::unsetenv(v);
    }

    // Starts the simulator program; it saves its card to `save` on exit.
    void start(std::vector<std::string> args = {}, const std::string& save = "saved.bin",
               bool with_stdin = false) {
        args.insert(args.end(), {"--quiet", "--save", file(save)});
        sim_ = std::make_unique<test::SimProcess>(PKM_SIM, args, with_stdin);
        ASSERT_FALSE(sim_->wait_ready().empty()) << sim_->err();
        ::setenv("PKMIFARE232_PORT_DIR", sim_->port_dir().c_str(), 1);
    }
    // Stops the simulator and returns the card it saved.
    Bytes stop(const std::string& save = "saved.bin") {
        EXPECT_EQ(sim_->stop(SIGTERM), 0) << sim_->err();
        return read_bytes(file(save));
    }
    std::string card_file(const std::string& name, const Bytes& card) {
        write_bytes(file(name), card);
        return file(name);
    }

    RunResult cli(const std::vector<std::string>& args, const std::string& input = "",
                  const std::vector<std::string>& env = {}) {
        return test::run_program(PKM_CLI, args, input, env);
    }
    std::string file(const std::string& name) const { return dir_.file(name); }

    test::ScratchDir dir_;
    std::unique_ptr<test::SimProcess> sim_;
};

#define EXPECT_RUN(r, code) \
    EXPECT_EQ((r).exit, code) << "stdout: " << (r).out << "\nstderr: " << (r).err

// ------------------------------------------------------------ reader commands

TEST_F(Cli, ReaderCommandsShowWhatTheReaderAnswers) {
    start({"--reader-version", "0A0B0C", "--state", "0x42"});
    RunResult r = cli({"version"});
    EXPECT_RUN(r, 0);
    EXPECT_EQ(r.out, "reader version 0A 0B 0C\n");
    r = cli({"--json", "version"});
    EXPECT_EQ(r.out, "{\"ok\":true,\"command\":\"version\",\"version\":\"0A0B0C\"}\n");
    r = cli({"state"});
    EXPECT_EQ(r.out, "reader state 0x42\n");
    r = cli({"state", "--json"});  // options may follow the command
    EXPECT_TRUE(contains(r.out, "\"state\":66")) << r.out;
    r = cli({"card-type"});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "card type 0x08")) << r.out;
    EXPECT_TRUE(contains(r.out, "UID DE AD BE EF")) << r.out;
    r = cli({"--json", "card-type"});
    EXPECT_TRUE(contains(r.out, "\"uid\":\"DEADBEEF\"")) << r.out;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"reset"},
                                                 {"beep", "--short", "0"},
                                                 {"sleep"},
                                                 {"sleep", "off"},
                                                 {"logon"}}) {
        r = cli(args);
        EXPECT_RUN(r, 0);
    }
}

TEST_F(Cli, ReaderPasswordFromOptionsStdinAndEnvironment) {
    start({"--password", "112233445566"});
    RunResult r = cli({"logon"});  // the default 00.. is wrong here
    EXPECT_RUN(r, kExitRefused);
    EXPECT_TRUE(contains(r.err, "wrong password?")) << r.err;
    EXPECT_RUN(cli({"logon", "--password", "112233445566"}), 0);

    r = cli({"change-password", "--password", "112233445566", "--new-password-file", "-"},
            "AABBCCDDEEFF\n");
    EXPECT_RUN(r, 0);
    EXPECT_RUN(cli({"logon"}, "", {"PKMIFARE232_PASSWORD=AABBCCDDEEFF"}), 0);
    r = cli({"change-password", "--password", "112233445566", "--new-password", "000000000000"});
    EXPECT_RUN(r, kExitStatus);  // the old one is gone: the reader's own refusal
    EXPECT_TRUE(contains(r.err, "status 0x")) << r.err;

    // Both secrets from standard input, one line each, in order.
    r = cli({"set-password", "--password-file", "-", "--new-password-file", "-"},
            "AABBCCDDEEFF\n010203040506\n");
    EXPECT_RUN(r, 0);
    EXPECT_RUN(cli({"logon", "--password", "01:02:03:04:05:06"}), 0);
    for (const char* secret : {"AABBCCDDEEFF", "010203040506", "AA BB CC"})
        EXPECT_FALSE(contains(r.out + r.err, secret)) << r.out << r.err;
}

// ------------------------------------------------------------ card data

TEST_F(Cli, WritesAndReadsBackWholeBlocksAndParts) {
    start();
    const std::string data = "00112233445566778899AABBCCDDEEFFFFEEDDCCBBAA99887766554433221100";
    EXPECT_RUN(cli({"write", "1", data}), 0);  // blocks 1 and 2
    EXPECT_RUN(cli({"write", "5", "--offset", "14", "CAFE"}), 0);
    RunResult r = cli({"--json", "read", "1", "6"});  // 1..6: two sectors, one trailer
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "{\"block\":1,\"data\":\"00112233445566778899AABBCCDDEEFF\"}"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "{\"block\":2,\"data\":\"FFEEDDCCBBAA99887766554433221100\"}"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "{\"block\":5,\"data\":\"0000000000000000000000000000CAFE\"}"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "{\"block\":6,")) << r.out;
    r = cli({"read", "5", "--offset", "13", "--length", "3"});
    EXPECT_RUN(r, 0);
    EXPECT_EQ(r.out, "block  5 bytes 13..15: 00 CA FE\n");
    r = cli({"read", "3"});
    EXPECT_TRUE(contains(r.out, "sector 0 trailer: key A hidden, access bits FF 07 80 valid"))
        << r.out;

    Bytes want = fresh();
    Bytes given;
    std::string why;
    ASSERT_TRUE(parse_hex(data, &given, &why));
    std::memcpy(block_at(want, 1), given.data(), 32);
    block_at(want, 5)[14] = 0xCA;
    block_at(want, 5)[15] = 0xFE;
    EXPECT_EQ(stop(), want);
}

TEST_F(Cli, TrailerKeyBytesAreMaskedUnlessAskedFor) {
    Bytes card = custom_card();
    std::memcpy(block_at(card, 11) + 10, "SECRET", 6);  // key B, readable and printable
    start({"--card", card_file("card.bin", card)});
    const auto read = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--key-type", "A", "--key", kKeyA2});
        return cli(args);
    };
    std::vector<std::string> masked;
    RunResult r = read({"read", "11"});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out,
                         "block 11  ** ** ** ** ** ** FF 07  80 69 ** ** ** ** ** **  "
                         "|******...i******|\n"))
        << r.out;
    masked.push_back(r.out);
    r = read({"--json", "read", "8", "4"});  // data blocks as they are, the trailer masked
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "{\"block\":8,\"data\":\"38393A3B3C3D3E3F4041424344454647\"}"))
        << r.out;
    // JSON keeps "data" plain hex (key bytes as 00) and says what is masked.
    EXPECT_TRUE(contains(r.out,
                         "{\"block\":11,\"data\":\"000000000000FF078069000000000000\","
                         "\"key_a\":\"************\",\"key_b\":\"************\","))
        << r.out;
    masked.push_back(r.out);
    r = read({"read", "11", "--offset", "8", "--length", "8"});
    EXPECT_EQ(r.out, "block 11 bytes 8..15: 80 69 ** ** ** ** ** **\n");
    masked.push_back(r.out);
    r = read({"--json", "read", "11", "--offset", "4", "--length", "4"});
    EXPECT_TRUE(contains(r.out, "\"data\":\"0000FF07\",\"key_a\":\"****\"")) << r.out;
    masked.push_back(r.out);
    for (const std::string& out : masked)
        for (const char* secret : {"SECRET", "53 45 43", "534543"})
            EXPECT_FALSE(contains(out, secret)) << out;

    r = read({"read", "11", "--show-keys"});
    EXPECT_TRUE(contains(r.out,
                         "block 11  00 00 00 00 00 00 FF 07  80 69 53 45 43 52 45 54  "
                         "|.........iSECRET|\n"))
        << r.out;
    r = read({"--json", "--show-keys", "read", "11"});
    EXPECT_TRUE(contains(r.out, "\"data\":\"000000000000FF078069534543524554\"")) << r.out;
    // The dump keeps the keys: that is what it is for.
    const RunResult dumped = read({"--key", kKeyA5, "dump", file("dump.bin")});
    ASSERT_EQ(dumped.exit, 0) << dumped.err;
    EXPECT_EQ(read_bytes(file("dump.bin")), card);
}

// What the access bits let each key do, from acl (by block or sector) and
// from a read of the trailer; the card's name; the version.
TEST_F(Cli, AclReadAndCardTypeShowWhatTheCardIsAndAllows) {
    Bytes card = custom_card();
    // Sector 2: key B hidden and in charge of the trailer (condition 011).
    std::memcpy(block_at(card, 11) + 6, "\x7F\x07\x88\x69", 4);
    start({"--card", card_file("card.bin", card)});
    const char* const all = "read, write, increment, decrement/transfer/restore";
    RunResult r = cli({"--key", kKeyB2, "acl", "9"});
    EXPECT_RUN(r, 0);
    EXPECT_EQ(r.out, "sector 2, access bits 7F 07 88 69 (block 11):\n"
                     "  block  8 (C1C2C3 000): key A " + std::string(all) + "; key B " + all + "\n"
                     "  block  9 (C1C2C3 000): key A " + all + "; key B " + all + "\n"
                     "  block 10 (C1C2C3 000): key A " + all + "; key B " + all + "\n"
                     "  block 11 trailer (C1C2C3 011): key A read access bits; key B write key "
                     "A, read access bits, write access bits, write key B\n");
    EXPECT_EQ(cli({"--key", kKeyB2, "acl", "--sector", "2"}).out, r.out);
    r = cli({"--json", "--key", kKeyB2, "acl", "--sector", "2"});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "\"sector\":2,\"access_bits\":\"7F078869\",\"access_bits_valid\":"
                                "true,\"access\":[{\"block\":8,\"condition\":\"000\""))
        << r.out;
    EXPECT_TRUE(contains(r.out, "{\"block\":11,\"condition\":\"011\",\"key_a_access\":\"read "
                                "access bits\",\"key_b_access\":\"write key A, read access bits, write access "
                                "bits, write key B\"}]"))
        << r.out;
    // Where key B is readable (the transport configuration) it is data and
    // opens nothing.
    r = cli({"acl", "--sector", "0"});
    EXPECT_TRUE(contains(r.out, "block  3 trailer (C1C2C3 001): key A write key A, read access "
                                "bits, write access bits, read key B, write key B; key B nothing"))
        << r.out;
    // Sectors and blocks of a 4K card are numbers the tool takes; a 1K card
    // has none of them, and says so.
    EXPECT_RUN(cli({"acl", "--sector", "40"}), kExitUsage);
    EXPECT_RUN(cli({"acl", "256"}), kExitUsage);
    r = cli({"acl", "--sector", "16"});
    EXPECT_RUN(r, kExitStatus);
    EXPECT_TRUE(contains(r.err, "outside the card")) << r.err;

    // A read of the trailer says the same, the keys masked.
    r = cli({"--key", kKeyB2, "read", "11"});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "block 11 trailer (C1C2C3 011): key A read access bits;")) << r.out;
    r = cli({"--json", "--key", kKeyB2, "read", "11"});
    EXPECT_TRUE(contains(r.out, "\"data\":\"0000000000007F078869000000000000\",\"key_a\":"
                                "\"************\",\"key_b\":\"************\",\"access\":[{"
                                "\"block\":8,"))
        << r.out;

    r = cli({"card-type"});
    EXPECT_TRUE(contains(r.out, "ATQA 0004, SAK 08: MIFARE Classic 1K")) << r.out;
    r = cli({"--json", "card-type"});
    EXPECT_TRUE(contains(r.out, "\"atqa\":\"0004\",\"sak\":\"08\",\"card\":\"MIFARE Classic 1K\""))
        << r.out;
    for (const char* program : {PKM_CLI, PKM_SIM}) {
        r = test::run_program(program, {"--version"});
        EXPECT_RUN(r, 0);
        EXPECT_EQ(r.out, std::string(program).substr(std::string(program).rfind('/') + 1) + " " +
                             PKM_VERSION + "\n");
    }
}

// Without a file name a dump is named after the card, in the format asked.
TEST_F(Cli, DumpWithoutAFileIsNamedAfterTheCard) {
    const Bytes card = custom_card();
    start({"--card", card_file("card.bin", card)});
    const std::string in_dir = "cd '" + dir_.path() + "' && exec \"$0\" \"$@\"";
    RunResult r = test::run_program("/bin/sh", {"-c", in_dir, PKM_CLI, "--key", kKeyA2, "--key",
                                                kKeyA5, "dump"});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "to card-DEADBEEF.bin")) << r.out;
    EXPECT_EQ(read_bytes(file("card-DEADBEEF.bin")), card);
    r = test::run_program("/bin/sh", {"-c", in_dir, PKM_CLI, "--json", "--key", kKeyA2, "--key",
                                      kKeyA5, "dump", "--format", "mct"});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "\"file\":\"card-DEADBEEF.mct\",\"format\":\"mct\"")) << r.out;
    EXPECT_TRUE(exists(file("card-DEADBEEF.mct")));
}

TEST_F(Cli, ChangeKeyLocksOutTheOldKeyAndTheNewOneWorks) {
    start();
    RunResult r = cli({"change-key", "4", "--new-key-file", "-"}, "A1B2C3D4E5F6\n");
    EXPECT_RUN(r, 0);
    EXPECT_EQ(r.out, "key A of sector 1 changed (blocks 4..7)\n");
    r = cli({"--key-type", "A", "read", "4"});
    EXPECT_RUN(r, kExitStatus);
    EXPECT_TRUE(contains(r.err, "the key does not open the sector")) << r.err;
    EXPECT_TRUE(contains(r.err, "tried 4 keys as key A")) << r.err;  // the default keys
    EXPECT_RUN(cli({"--key-type", "A", "--key", kKeyA2, "read", "4"}), 0);
    EXPECT_RUN(cli({"--key-type", "A", "--key-file", "-", "read", "4"}, "A1B2C3D4E5F6\n"), 0);
    EXPECT_RUN(cli({"--key-type", "A", "read", "4"}, "", {"PKMIFARE232_KEY=A1B2C3D4E5F6"}), 0);
    // Key B is readable in the factory configuration, so no key: it cannot
    // change itself there ...
    r = cli({"change-key", "6", "--key-type", "B", "--new-key", kKeyB2});
    EXPECT_RUN(r, kExitStatus);
    // ... but can where the access bits make it a key in charge (sector 2).
    EXPECT_RUN(cli({"write", "11", "FFFFFFFFFFFF7F078869FFFFFFFFFFFF"}), 0);
    EXPECT_RUN(cli({"change-key", "10", "--key-type", "B", "--new-key", kKeyB2}), 0);

    const Bytes card = stop();
    const uint8_t* t = card.data() + 7 * kBlockSize;
    EXPECT_EQ(Bytes(t, t + 6), (Bytes{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}));
    EXPECT_EQ(Bytes(t + 6, t + 10), (Bytes{0xFF, 0x07, 0x80, 0x69}));
    EXPECT_EQ(Bytes(t + 10, t + 16), Bytes(6, 0xFF));
    t = card.data() + 11 * kBlockSize;
    EXPECT_EQ(Bytes(t, t + 10), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x07, 0x88, 0x69}));
    EXPECT_EQ(Bytes(t + 10, t + 16), (Bytes{0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5}));
}

// ------------------------------------------------------------ dump and restore

TEST_F(Cli, DumpIsTheCardByteForByteWithKeyAFilledIn) {
    const Bytes card = custom_card();
    start({"--card", card_file("card.bin", card)});
    const std::string keys = std::string("# sector keys\n") + kKeyA2 + "\n" + kKeyA5 + "\n";
    write_bytes(file("keys.txt"), Bytes(keys.begin(), keys.end()));
    RunResult r = cli({"--json", "--key-file", file("keys.txt"), "dump", file("dump.bin")});
    EXPECT_RUN(r, 0);
    EXPECT_EQ(read_bytes(file("dump.bin")), card);
    // Which key opened each sector: its file and line.
    // The default keys first (4 of them), then the file's.
    EXPECT_TRUE(contains(r.out, "{\"sector\":2,\"key_type\":\"A\",\"origin\":{\"index\":4,\"source\":\"" +
                                    file("keys.txt") + "\",\"line\":2},\"key_a_known\":true,"
                                                       "\"key_b_known\":true}"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "{\"sector\":5,\"key_type\":\"A\",\"origin\":{\"index\":5,\"source\":\"" +
                                    file("keys.txt") + "\",\"line\":3},\"key_a_known\":true,"
                                                       "\"key_b_known\":true}"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "{\"sector\":0,\"key_type\":\"A\",\"origin\":{\"index\":0,\"source\":"
                                "\"default key\",\"line\":1},\"key_a_known\":true,\"key_b_known\":true}"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "\"unread_sectors\":[]")) << r.out;
    struct stat st;
    ASSERT_EQ(::stat(file("dump.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "a dump holds keys";
    EXPECT_EQ(r.err, "") << "no progress bar when not on a terminal";
    // The dump serves as a key file, as the common tools' dumps do.
    EXPECT_RUN(cli({"--key-type", "A", "--key-file", file("dump.bin"), "read", "22"}), 0);
}

TEST_F(Cli, DumpOfASectorOpenedWithKeyBKeepsKeyAUnknown) {
    Bytes card = custom_card();
    std::memcpy(block_at(card, 11) + 6, "\x7F\x07\x88\x69", 4);  // key B a key, hidden
    start({"--card", card_file("card.bin", card)});
    RunResult r = cli({"--json", "--key", kKeyB2, "--key", kKeyA5, "dump", file("dump.bin")});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "{\"sector\":2,\"key_type\":\"B\",\"origin\":{\"index\":0,"
                                "\"source\":\"--key\",\"line\":1},\"key_a_known\":false,"
                                "\"key_b_known\":true}"))
        << r.out;
    const Bytes dump = read_bytes(file("dump.bin"));
    EXPECT_EQ(block_of(dump, 11), (Bytes{0, 0, 0, 0, 0, 0, 0x7F, 0x07, 0x88, 0x69, 0xB0, 0xB1, 0xB2,
                                         0xB3, 0xB4, 0xB5}));
}

TEST_F(Cli, FailedDumpLeavesAnExistingFileUntouched) {
    start({"--card", card_file("card.bin", custom_card()), "--commands"}, "saved.bin", true);
    const Bytes old = {'o', 'l', 'd'};
    write_bytes(file("dump.bin"), old);
    EXPECT_EQ(sim_->send("card remove"), "ok");
    RunResult r = cli({"dump", file("dump.bin")});
    EXPECT_RUN(r, kExitStatus);
    EXPECT_TRUE(contains(r.err, "no card in the field")) << r.err;
    EXPECT_TRUE(contains(r.err, "nothing written")) << r.err;
    EXPECT_EQ(read_bytes(file("dump.bin")), old);
    const RunResult ls = test::run_program("/bin/ls", {dir_.path()});
    EXPECT_FALSE(contains(ls.out, ".tmp")) << ls.out;
}

TEST_F(Cli, DumpGoesOnPastASectorNoKeyOpensAndRestoreSkipsIt) {
    const Bytes card = custom_card();
    start({"--card", card_file("card.bin", card)});
    // No key for sector 2.
    RunResult r = cli({"--json", "--key", kKeyA5, "dump", file("dump.bin")});
    EXPECT_RUN(r, kExitPartial);
    EXPECT_TRUE(contains(r.out, "\"ok\":false,\"command\":\"dump\",\"exit\":6,")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"unread_sectors\":[2]")) << r.out;
    EXPECT_TRUE(contains(r.err, "no key opens sector 2")) << r.err;
    Bytes want = card;
    std::memset(block_at(want, 8), 0, 4 * kBlockSize);  // unread: zeros
    EXPECT_EQ(read_bytes(file("dump.bin")), want);
    r = cli({"--key", kKeyA5, "dump", file("dump2.bin")});
    EXPECT_RUN(r, kExitPartial);
    EXPECT_TRUE(contains(r.out, "dumped 15 of 16 sectors")) << r.out;
    stop();

    // Onto a card that differs in sector 2: that sector is left as it is.
    Bytes other = fresh();
    for (int b = 8; b < 11; ++b) std::memset(block_at(other, b), 0xEE, kBlockSize);
    start({"--card", card_file("other.bin", other)}, "other-saved.bin");
    r = cli({"--json", "restore", "--trailers", file("dump.bin")});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "\"skipped_sectors\":[2]")) << r.out;
    EXPECT_TRUE(contains(r.err, "sector 2 not in the dump")) << r.err;
    const Bytes restored = stop("other-saved.bin");
    for (int b = 1; b < kBlocks; ++b)
        EXPECT_EQ(block_of(restored, b), block_of(sector_of(b) == 2 ? other : card, b))
            << "block " << b;
}

TEST_F(Cli, RestoreKeepsKeysTheDumpCouldNotShowAndSaysWhatChanges) {
    // Sector 2: key B hidden and in charge (access bits 7F 07 88: trailer
    // condition 011). A dump made with key A shows zeros in its place.
    Bytes card = custom_card();
    std::memcpy(block_at(card, 11) + 6, "\x7F\x07\x88\x69", 4);
    start({"--card", card_file("card.bin", card)});
    Bytes dump = card;
    std::memset(block_at(dump, 11) + 10, 0, 6);
    std::memcpy(block_at(dump, 19), "\x12\x34\x56\x78\x9A\xBC", 6);  // a new key A for sector 4
    const std::string path = card_file("dump.bin", dump);

    // Key B cannot be known: left, naming the trailer, nothing written.
    RunResult r = cli({"--key", kKeyA5, "restore", "--trailers", path});
    EXPECT_RUN(r, kExitLeft);
    EXPECT_TRUE(contains(r.err, "sector 2 (block 11): key B not known")) << r.err;
    EXPECT_TRUE(contains(r.err, "nothing is written")) << r.err;
    // A key given that opens the sector as key B is the one kept.
    r = cli({"--json", "--key", kKeyB2, "--key", kKeyA5, "restore", "--trailers", path});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.err, "sector 4 trailer (block 19) will change: key A changes")) << r.err;
    EXPECT_TRUE(contains(r.out, "\"left_blocks\":[]")) << r.out;
    EXPECT_FALSE(contains(r.err, "sector 2 trailer")) << r.err;
    EXPECT_TRUE(contains(r.out, "\"trailer_changes\":[{\"sector\":4,\"access_bits_change\":false,"
                                "\"key_a_change\":true,\"key_b_change\":false}]"))
        << r.out;
    for (const char* secret : {"12 34 56", "123456", "B0 B1", "B0B1"})
        EXPECT_FALSE(contains(r.out + r.err, secret)) << r.out << r.err;
    Bytes want = card;
    std::memcpy(block_at(want, 19), "\x12\x34\x56\x78\x9A\xBC", 6);
    EXPECT_EQ(stop(), want);
}

TEST_F(Cli, ADumpMadeWithKeyAHoldsNoHiddenKeyBToRestore) {
    // The issue as users met it: key B hidden (7F 07 88), the dump made with
    // key A shows zeros there, and restoring it must not write them.
    Bytes card = custom_card();
    std::memcpy(block_at(card, 11) + 6, "\x7F\x07\x88\x69", 4);
    start({"--card", card_file("card.bin", card)});
    EXPECT_RUN(cli({"--key-type", "A", "--key", kKeyA2, "--key", kKeyA5, "dump", file("dump.bin")}),
               0);
    EXPECT_EQ(block_of(read_bytes(file("dump.bin")), 11),
              (Bytes{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x7F, 0x07, 0x88, 0x69, 0, 0, 0, 0, 0, 0}));
    RunResult r = cli({"restore", "--trailers", file("dump.bin")});
    EXPECT_RUN(r, kExitLeft);
    EXPECT_TRUE(contains(r.err, "sector 2 (block 11): key B not known")) << r.err;
    r = cli({"write", "11", "A1B2C3D4E5F67F078869000000000000"});
    EXPECT_RUN(r, kExitUnsafe);
    r = cli({"--key", kKeyB2, "restore", "--trailers", file("dump.bin")});
    EXPECT_RUN(r, 0);
    EXPECT_EQ(stop(), card);
}

TEST_F(Cli, RestoreTriesTheKeyThatOpenedOneSectorFirstOnTheNext) {
    Bytes card = custom_card();
    for (int s = 0; s < kSectors; ++s) std::memcpy(block_at(card, trailer_of(s)), "\xA1\xB2\xC3\xD4\xE5\xF6", 6);
    start({"--card", card_file("card.bin", card)});
    std::string keys;
    for (int i = 0; i < 10; ++i) keys += "0000000000" + std::to_string(10 + i) + "\n";
    keys += std::string(kKeyA2) + "\n";
    Bytes dump = card;
    for (int s = 0; s < kSectors; ++s) std::memset(block_at(dump, trailer_of(s)), 0, 6);
    const RunResult r = cli({"--trace", "--key-type", "A", "--key-file",
                             card_file("keys.txt", Bytes(keys.begin(), keys.end())), "restore",
                             card_file("dump.bin", dump)});
    EXPECT_RUN(r, 0);
    const auto count = [&](const char* what) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = r.err.find(what, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    // The card already holds the dump: nothing is written. Sector 0 takes
    // the 4 default keys and the file's 11; every later sector one trailer
    // read with the key found there, and one read of its data (without the
    // preference, 15 trailer reads a sector).
    EXPECT_EQ(count("write card"), 0u) << r.err;
    EXPECT_EQ(count("read card"), 15u + 1u + 15u * 2u) << r.err;
    EXPECT_TRUE(contains(r.out, "the card already equals")) << r.out;
}

TEST_F(Cli, DumpRestoreRoundTripsByteForByte) {
    const Bytes card = custom_card();
    start({"--card", card_file("card.bin", card)});
    ASSERT_EQ(cli({"--key", kKeyA2, "--key", kKeyA5, "dump", file("first.bin")}).exit, 0);
    stop();

    // A fresh card: the data and the trailers of the dump go onto it.
    start({}, "second-saved.bin");
    RunResult r = cli({"restore", "--trailers", file("first.bin")});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, " verified, 0 written but not verifiable), ")) << r.out;
    EXPECT_TRUE(contains(r.out, ", 0 left")) << r.out;
    ASSERT_EQ(cli({"--key-file", file("first.bin"), "dump", file("second.bin")}).exit, 0);
    EXPECT_EQ(read_bytes(file("second.bin")), read_bytes(file("first.bin")));
    EXPECT_EQ(stop("second-saved.bin"), card);
}

// Each format as the simulator's --card and --save, as dump writes it and as
// restore reads it: the card comes through it unchanged. (One case a format,
// so that they run side by side.)
class CliFormat : public Cli, public ::testing::WithParamInterface<const char*> {};

TEST_P(CliFormat, GoesThroughSimulatorDumpAndRestoreByteForByte) {
    const std::string ext = GetParam();
    const Bytes card = custom_card();
    const auto as_raw = [&](const std::string& path) {
        const std::string back = path + ".bin";
        const RunResult r = cli({"convert", path, back});
        EXPECT_RUN(r, 0);
        return read_bytes(back);
    };
    ASSERT_EQ(cli({"convert", card_file("card.bin", card), file("in" + ext)}).exit, 0);
    start({"--card", file("in" + ext)}, "saved" + ext);
    RunResult r = cli({"--key", kKeyA2, "--key", kKeyA5, "dump", file("dump" + ext)});
    EXPECT_RUN(r, 0);
    EXPECT_EQ(r.err, "");
    // The dump is a key file too, and so is a key dump made from it.
    ASSERT_EQ(cli({"convert", file("dump" + ext), file("dump" + ext + "-key.bin")}).exit, 0);
    for (const std::string& keys : {file("dump" + ext), file("dump" + ext + "-key.bin")}) {
        r = cli({"--key-type", "A", "--key-file", keys, "read", "20"});
        EXPECT_RUN(r, 0) << keys;
    }
    stop("saved" + ext);
    EXPECT_EQ(as_raw(file("saved" + ext)), card);
    EXPECT_EQ(as_raw(file("dump" + ext)), card);

    start({}, "restored" + ext);
    r = cli({"restore", "--trailers", file("dump" + ext)});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, " verified, 0 written but not verifiable), ")) << r.out;
    EXPECT_TRUE(contains(r.out, ", 0 left")) << r.out;
    stop("restored" + ext);
    EXPECT_EQ(as_raw(file("restored" + ext)), card);
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, CliFormat,
                         ::testing::Values(".bin", ".eml", ".json", ".mct", ".nfc"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param + 1);
                         });


// ------------------------------------------------------------ every card size

Bytes fresh_of(card::CardSize size) {
    const sim::CardMemory c = sim::fresh_card(size);
    return Bytes(c.begin(), c.end());
}

// A card of `size` whose every sector has its own key A and key B, key B
// hidden and in charge (access bits 7F 07 88: trailer condition 011), and
// data in every block; UID 11 22 33 44, so that a blank card is another one.
Bytes keyed_card(card::CardSize size) {
        const sim::CardMemory fresh_one = sim::fresh_card(size);
    Bytes c(fresh_one.begin(), fresh_one.end());
    const card::Geometry& g = card::geometry(size);
    const card::CardType& own = card::own_answer(size);
    const uint8_t block0[16] = {0x11, 0x22, 0x33, 0x44, 0x11 ^ 0x22 ^ 0x33 ^ 0x44, own.sak,
                                static_cast<uint8_t>(own.atqa), static_cast<uint8_t>(own.atqa >> 8),
                                1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(c.data(), block0, 16);
    for (int s = 0; s < g.sectors; ++s) {
        for (int b = card::first_block(s); b < card::trailer_of(s); ++b)
            if (b != 0)
                for (int i = 0; i < 16; ++i) c[static_cast<std::size_t>(b * 16 + i)] = static_cast<uint8_t>(b * 13 + i);
        uint8_t* t = c.data() + card::trailer_of(s) * 16;
        const uint8_t trailer[16] = {0xA0, 0x5A, 0x00, 0x11, static_cast<uint8_t>(s), 0xA5,
                                     0x7F, 0x07, 0x88, 0x69,
                                     0xB0, 0x5B, 0x00, 0x22, static_cast<uint8_t>(s), 0xB5};
        std::memcpy(t, trailer, 16);
    }
    return c;
}

// The key dump of keyed_card(): the keys A, then the keys B.
Bytes keyed_card_keys(card::CardSize size) {
    const Bytes c = keyed_card(size);
    Bytes a, b;
    for (int s = 0; s < card::geometry(size).sectors; ++s) {
        const uint8_t* t = c.data() + card::trailer_of(s) * 16;
        a.insert(a.end(), t, t + 6);
        b.insert(b.end(), t + 10, t + 16);
    }
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// With the key dump of a card whose every sector has its own key A and key
// B (key B hidden), dump writes both keys of every sector, whichever opened
// it, and the dump restored onto a blank card of the same size makes the
// same card, block 0 aside. Every size in every format, through the
// simulator (one case each, so that they run side by side).
class CliCardSize
    : public Cli,
      public ::testing::WithParamInterface<std::tuple<card::CardSize, const char*>> {};

TEST_P(CliCardSize, DumpKeepsBothKeysAndRestoresOntoABlankCard) {
        const card::CardSize size = std::get<0>(GetParam());
    const std::string ext = std::get<1>(GetParam());
    const card::Geometry& g = card::geometry(size);
    std::string size_name = g.name;
    for (char& c : size_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const Bytes original = keyed_card(size);
    start({"--gap", "21", "--card", card_file("card.bin", original)});
    write_bytes(file("card-key.bin"), keyed_card_keys(size));
    RunResult r = cli({"--key-file", file("card-key.bin"), "dump", file("dump" + ext)});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "dumped " + std::to_string(g.blocks) + " blocks (" +
                                    std::to_string(g.sectors) + " sectors, a " + g.name + " card)"))
        << r.out;
    EXPECT_EQ(r.err, "");
    stop();
    // Both keys of every trailer, as the card holds them.
    ASSERT_EQ(cli({"convert", file("dump" + ext), file("dump.bin")}).exit, 0);
    EXPECT_EQ(read_bytes(file("dump.bin")), original);

    // A blank card of the same size: another UID, so the clone is asked for.
    start({"--gap", "21", "--card-type", size_name}, "restored.bin");
    r = cli({"restore", "--trailers", file("dump" + ext)});
    EXPECT_RUN(r, kExitUnsafe);
    EXPECT_TRUE(contains(r.err, "--to-other-card")) << r.err;
    r = cli({"restore", "--trailers", "--to-other-card", file("dump" + ext)});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "0 written but not verifiable), ")) << r.out;
    EXPECT_TRUE(contains(r.out, ", 0 left")) << r.out;
    const Bytes restored = stop("restored.bin");
    ASSERT_EQ(restored.size(), original.size());
    EXPECT_EQ(block_of(restored, 0), block_of(fresh_of(size), 0));
    for (int b = 1; b < g.blocks; ++b)
        EXPECT_EQ(block_of(restored, b), block_of(original, b)) << "block " << b;
}

INSTANTIATE_TEST_SUITE_P(
    EverySizeAndFormat, CliCardSize,
    ::testing::Combine(::testing::Values(card::CardSize::kMini,
                                         card::CardSize::k1K,
                                         card::CardSize::k4K),
                       ::testing::Values(".bin", ".eml", ".json", ".mct", ".nfc")),
    [](const ::testing::TestParamInfo<std::tuple<card::CardSize, const char*>>& info) {
        return std::string(card::geometry(std::get<0>(info.param)).name) + "_" +
               (std::get<1>(info.param) + 1);
    });

// The size comes from the card's SAK; a SAK that names none is said, and
// --card-size names the size. A dump of another size is refused.
TEST_F(Cli, CardSizeFromTheSakOrTheUsersWord) {
    Bytes odd = fresh();
    odd[5] = 0x88;  // block 0's byte, which the card need not answer
    start({"--card", card_file("odd.bin", odd), "--sak", "98"});
    RunResult r = cli({"dump", file("odd-dump.bin")});
    EXPECT_RUN(r, kExitFailure);
    EXPECT_TRUE(contains(r.err, "SAK 98 (not a MIFARE Classic answer (another maker's smart "
                                "card)), which names no MIFARE Classic size"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "--card-size")) << r.err;
    r = cli({"--json", "dump", "--card-size", "1k", file("odd-dump.bin")});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "\"card_size\":\"1K\"")) << r.out;
    EXPECT_EQ(read_bytes(file("odd-dump.bin")), odd);
    stop();

    start({"--card-type", "4k"});
    r = cli({"restore", "--to-other-card", file("odd-dump.bin")});
    EXPECT_RUN(r, kExitUnsafe);
    EXPECT_TRUE(contains(r.err, "a dump of a 1K card, and the card in the field is a 4K card"))
        << r.err;
    // --force turns off the checks, never the sizes, and says what it skips.
    r = cli({"restore", "--force", file("odd-dump.bin")});
    EXPECT_RUN(r, kExitUnsafe);
    EXPECT_TRUE(contains(r.err, "--force: no checks")) << r.err;
    EXPECT_EQ(stop(), fresh_of(card::CardSize::k4K));
}

// 'keys' maps key A and key B of every sector; the keys stay masked unless
// asked for, and can be written as a key dump.
TEST_F(Cli, KeysMapsBothKeysOfEverySector) {
    const Bytes card = keyed_card(card::CardSize::kMini);
    start({"--gap", "21", "--card", card_file("card.bin", card)});
    write_bytes(file("card-key.bin"), keyed_card_keys(card::CardSize::kMini));
    RunResult r = cli({"--key-file", file("card-key.bin"), "keys", "--output", file("found-key.bin")});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "| sec | key A        | res | key B        | res |\n"
                                "|   0 | ************ |   1 | ************ |   1 |\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "10 of 10 keys found on a Mini card (UID 11223344)")) << r.out;
    EXPECT_FALSE(contains(r.out, "A05A0011")) << r.out;
    EXPECT_EQ(read_bytes(file("found-key.bin")), keyed_card_keys(card::CardSize::kMini));
    // Without the key dump, only the default keys: nothing found, exit 6.
    r = cli({"--json", "keys", "--show-keys"});
    EXPECT_RUN(r, kExitPartial);
    EXPECT_TRUE(contains(r.out, "\"card_size\":\"Mini\"")) << r.out;
    EXPECT_TRUE(contains(r.out, "{\"sector\":0,\"key_a\":null,\"key_a_known\":false,\"key_a_origin\":null,"
                                "\"key_b\":null,\"key_b_known\":false,\"key_b_origin\":null}"))
        << r.out;
    r = cli({"--json", "--key-file", file("card-key.bin"), "keys", "--show-keys"});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "{\"sector\":4,\"key_a\":\"A05A001104A5\",\"key_a_known\":true,"
                                "\"key_a_origin\":{\"index\":"))
        << r.out;
}

// 'view' decodes a file with no reader: size, identity, keys known, access
// conditions in the words of 'acl', value blocks.
TEST_F(Cli, ViewShowsAFileSectorBySector) {
    Bytes card = keyed_card(card::CardSize::k4K);
    // Block 129 a value block: 1234, address 5.
    const uint8_t value[16] = {0xD2, 0x04, 0, 0, 0x2D, 0xFB, 0xFF, 0xFF,
                               0xD2, 0x04, 0, 0, 5, 0xFA, 5, 0xFA};
    std::memcpy(block_at(card, 129), value, 16);
    ASSERT_EQ(cli({"convert", card_file("card.bin", card), file("card.json")}).exit, 0);
    RunResult r = cli({"view", file("card.json")});
    EXPECT_RUN(r, 0);
    for (const char* says :
         {"(json): a MIFARE Classic 4K card, 40 sectors, 256 blocks", "UID 11 22 33 44, SAK 18, ATQA 0002",
          "sector 32 (blocks 128..143): key A known, key B known",
          "blocks 133..137 (C1C2C3 000): key A read, write, increment, decrement/transfer/restore;",
          "block 143 trailer (C1C2C3 011): key A read access bits; key B write key A, read access "
          "bits, write access bits, write key B",
          "block 129  D2 04 00 00 2D FB FF FF D2 04 00 00 05 FA 05 FA  value 1234 (inverse and copy "
          "match), address 5"})
        EXPECT_TRUE(contains(r.out, says)) << says << "\n" << r.out;
    EXPECT_FALSE(contains(r.out, "A0 5A 00 11")) << "keys are masked";
    r = cli({"--json", "view", "--show-keys", file("card.json")});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "\"card_size\":\"4K\"")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"key_a\":\"A05A00110AA5\"")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"value\":{\"value\":1234,\"address\":5}")) << r.out;
    // acl says the same of the card.
    start({"--gap", "21", "--card", file("card.bin")});
    r = cli({"--key", "A05A001120A5", "acl", "--sector", "32"});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "  blocks 133..137 (C1C2C3 000): key A read, write, increment, "
                                "decrement/transfer/restore;"))
        << r.out;
    stop();
}

// A key file's name is no dump format: refused, unless the keys are asked
// for, which writes them as a dictionary the tool reads back.
TEST_F(Cli, ConvertWritesKeysOnlyWhenAsked) {
    const Bytes card = keyed_card(card::CardSize::kMini);
    const std::string in = card_file("card.bin", card);
    RunResult r = cli({"convert", in, file("keys.dic")});
    EXPECT_RUN(r, kExitUsage);
    EXPECT_TRUE(contains(r.err, "named as a key file, not a dump: --key-output")) << r.err;
    EXPECT_FALSE(exists(file("keys.dic")));
    r = cli({"convert", in, file("keys.dic"), "--key-output"});
    EXPECT_RUN(r, 0);
    const Bytes dic = read_bytes(file("keys.dic"));
    const std::string text(dic.begin(), dic.end());
    EXPECT_TRUE(contains(text, "\nA05A001100A5\nB05B002200B5\n")) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 10);
    r = cli({"convert", in, file("card-key.bin"), "--key-output"});
    EXPECT_RUN(r, 0);
    EXPECT_EQ(read_bytes(file("card-key.bin")), keyed_card_keys(card::CardSize::kMini));
}

// A trailer a file did not read (proxmark3 writes zero access bytes there)
// is no configuration for the simulator to serve: it gets the transport
// configuration with the keys the file knows, and the sector opens.
TEST_F(Cli, SimulatorServesATrailerNotReadAsTransportWithTheKnownKeys) {
    const std::string json = R"({"Created": "proxmark3", "FileType": "mfcard",
      "blocks": {"0": "DEADBEEF220804006263646566676869",
                 "3": "FFFFFFFFFFFFFF078069FFFFFFFFFFFF",
                 "4": "11111111111111111111111111111111",
                 "7": "00000000000000000000000000000000"},
      "SectorKeys": {"1": {"KeyA": "A1B2C3D4E5F6"}}})";
    start({"--card", card_file("pm3.json", Bytes(json.begin(), json.end()))});
    RunResult r = cli({"--key-type", "A", "--key", kKeyA2, "read", "4"});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "block  4  11 11 11 11")) << r.out;
    r = cli({"--key-type", "A", "read", "7"});  // the factory key is not sector 1's key A
    EXPECT_RUN(r, kExitStatus);
    const Bytes saved = stop();
    EXPECT_EQ(block_of(saved, 7), (Bytes{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0xFF, 0x07, 0x80, 0x69,
                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// A card whose ATQA says its UID has 7 bytes: the reader's reply carries
// only 4 of them, and the tool says so.
TEST_F(Cli, ALongUidIsSaidToBeCutShort) {
    start({"--atqa", "0044"});
    RunResult r = cli({"card-type"});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "MIFARE Classic 1K (7-byte UID)")) << r.out;
    EXPECT_TRUE(contains(r.out, "longer than 4 bytes (ATQA 0044)")) << r.out;
    r = cli({"--json", "card-type"});
    EXPECT_TRUE(contains(r.out, "\"uid_complete\":false")) << r.out;
    r = cli({"dump", file("dump.bin")});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.err, "dump: the card's UID is longer than 4 bytes")) << r.err;
}

TEST_F(Cli, ConvertPicksFormatsByNameContentsOrOptionAndSaysWhatIsLost) {
    const Bytes card = custom_card();
    const std::string raw = card_file("card.bin", card);
    // --format where OUT's name says nothing; IN's contents say it then.
    RunResult r = cli({"convert", "--format", "eml", raw, file("card.txt")});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "(raw) to " + file("card.txt") + " (eml)")) << r.out;
    EXPECT_RUN(cli({"convert", raw, file("card.eml")}), 0);
    EXPECT_EQ(read_bytes(file("card.txt")), read_bytes(file("card.eml")));
    r = cli({"--json", "convert", file("card.txt"), file("back.bin")});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "\"from_format\":\"eml\"")) << r.out;
    EXPECT_EQ(read_bytes(file("back.bin")), card);
    // Nothing says what IN is: refused, nothing written.
    r = cli({"convert", card_file("note.txt", Bytes{'h', 'i', '\n'}), file("out.bin")});
    EXPECT_RUN(r, kExitFile);
    EXPECT_TRUE(contains(r.err, "neither its name nor its contents")) << r.err;
    EXPECT_FALSE(exists(file("out.bin")));
    EXPECT_RUN(cli({"convert", "--format", "tiff", raw, file("out")}), kExitUsage);
    EXPECT_FALSE(exists(file("out")));
    // JSON stays UTF-8 whatever a file name holds: a Latin-1 name's byte
    // becomes U+FFFD; the file itself keeps its name.
    r = cli({"--json", "convert", raw, file("caf\xE9.mct")});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "caf\xEF\xBF\xBD.mct\",\"to_format\":\"mct\"")) << r.out;
    EXPECT_TRUE(exists(file("caf\xE9.mct")));

    // A partial dump: sector 2 not read, nor block 5 of sector 1.
    r = cli({"convert", raw, file("whole.mct")});
    ASSERT_EQ(r.exit, 0);
    const Bytes whole = read_bytes(file("whole.mct"));
    // To standard output: the file alone there, the words on standard error.
    r = cli({"convert", "--format", "mct", raw, "-"});
    EXPECT_RUN(r, 0);
    EXPECT_EQ(r.out, std::string(whole.begin(), whole.end()));
    EXPECT_TRUE(contains(r.err, "converted")) << r.err;
    EXPECT_RUN(cli({"--json", "convert", raw, "-"}), kExitUsage);
    std::string mct(whole.begin(), whole.end());
    const std::string unread(32, '-');
    const auto replace_line = [&](int line, const std::string& with) {
        std::size_t at = 0;
        for (int i = 0; i < line; ++i) at = mct.find('\n', at) + 1;
        mct.replace(at, mct.find('\n', at) - at, with);
    };
    replace_line(5 + 2, unread);                              // block 5
    for (int b = 8; b < 12; ++b) replace_line(b + 3, unread);  // sector 2
    const std::string partial = card_file("partial.mct", Bytes(mct.begin(), mct.end()));
    r = cli({"convert", partial, file("partial.bin")});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.err, "partial.mct is a partial dump: sector 2 was not read")) << r.err;
    EXPECT_TRUE(contains(r.err, "all zeros in")) << r.err;
    EXPECT_TRUE(contains(r.err, "blocks not read (sector 1) are written as zeros")) << r.err;
    Bytes want = card;
    std::memset(block_at(want, 5), 0, kBlockSize);
    std::memset(block_at(want, 8), 0, 4 * kBlockSize);
    EXPECT_EQ(read_bytes(file("partial.bin")), want);
    // A format that marks what was not read keeps the marks.
    r = cli({"convert", partial, file("partial.json")});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.err, "partial.json marks it as not read")) << r.err;
    EXPECT_FALSE(contains(r.err, "written as zeros")) << r.err;
    EXPECT_RUN(cli({"convert", file("partial.json"), file("again.mct")}), 0);
    EXPECT_RUN(cli({"convert", partial, file("direct.mct")}), 0);
    EXPECT_EQ(read_bytes(file("again.mct")), read_bytes(file("direct.mct")));
}

TEST_F(Cli, RestoreNeverWritesBlockZeroAndTrailersOnlyWhenAsked) {
    start();
    Bytes dump = custom_card();
    block_at(dump, 0)[0] = 0x01;  // another UID
    // Another card's dump is refused as it is.
    RunResult r = cli({"--json", "restore", card_file("dump.bin", dump)});
    EXPECT_RUN(r, kExitUnsafe);
    EXPECT_TRUE(contains(r.err, "UID 01ADBEEF")) << r.err;
    EXPECT_TRUE(contains(r.err, "UID DEADBEEF")) << r.err;
    EXPECT_RUN(cli({"read", "1"}), 0);
    r = cli({"restore", "--force", file("dump.bin")});
    EXPECT_RUN(r, 0);
    const Bytes card = stop();
    EXPECT_EQ(block_of(card, 0), block_of(fresh(), 0));
    for (int b = 1; b < kBlocks; ++b) {
        const Bytes want = block_of(is_trailer(b) ? fresh() : dump, b);
        EXPECT_EQ(block_of(card, b), want) << "block " << b;
    }
}

// ------------------------------------------------------------ safety

struct UnsafeCase {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

TEST_F(Cli, UnsafeTrailerAndBlockZeroWritesAreRefusedAndChangeNothing) {
    uint8_t frozen[16] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0,    0,
                          0,    0x69, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
    encode_access_bits(AccessBits{{0, 0, 0, 7}}, frozen);
    const std::string frozen_hex = hex(frozen, 16, "");
    Bytes bad_dump = custom_card();
    block_at(bad_dump, 39)[7] ^= 0x10;  // sector 9: invalid access bits
    const UnsafeCase cases[] = {
        {"key A as read", {"write", "7", "000000000000FF078069FFFFFFFFFFFF"}, "hidden key A"},
        // Key B hidden by these access bits: zeros are what a read showed.
        {"key B as read", {"write", "7", "A1B2C3D4E5F67F078869000000000000"}, "hidden key B"},
        {"key B as read, offset", {"write", "7", "--offset", "10", "000000000000"}, "hidden key B"},
        {"invalid bits",
         {"write", "7", "A1B2C3D4E5F6FF078169FFFFFFFFFFFF"},
         "access bits are invalid"},
        {"frozen bits", {"write", "7", frozen_hex}, "locked for good"},
        {"trailer in a range",
         {"write", "6", std::string(32, '0') + frozen_hex},
         "locked for good"},
        {"part of the bits",
         {"write", "7", "--offset", "7", "0780"},
         "only part of the access bits"},
        {"block 0", {"write", "0", std::string(32, '0')}, "block 0"},
        {"restore", {"restore", "--trailers", card_file("bad.bin", bad_dump)}, "sector 9"},
    };
    start();
    for (const UnsafeCase& c : cases) {
        const RunResult r = cli(c.args);
        EXPECT_RUN(r, kExitUnsafe) << c.name;
        EXPECT_TRUE(contains(r.err, c.message)) << c.name << ": " << r.err;
        EXPECT_TRUE(contains(r.err, "--force")) << c.name << ": " << r.err;
    }
    // Safe trailers pass; --force overrides the check.
    EXPECT_RUN(cli({"write", "11", "A1B2C3D4E5F6FF078069B0B1B2B3B4B5"}), 0);
    EXPECT_RUN(cli({"write", "7", "--force", frozen_hex}), 0);
    Bytes want = fresh();
    std::memcpy(block_at(want, 11),
                "\xA1\xB2\xC3\xD4\xE5\xF6\xFF\x07\x80\x69\xB0\xB1\xB2\xB3\xB4\xB5", 16);
    std::memcpy(block_at(want, 7), frozen, 16);
    EXPECT_EQ(stop(), want);
}

TEST_F(Cli, ASectorWithInvalidAccessBitsOpensToNoKey) {
    // Why the tool refuses such a trailer: the card blocks the sector for good.
    start();
    EXPECT_RUN(cli({"write", "7", "--force", "A1B2C3D4E5F6FF078169FFFFFFFFFFFF"}), 0);
    RunResult r = cli({"--key", kKeyA2, "read", "4"});
    EXPECT_RUN(r, kExitStatus);
    EXPECT_TRUE(contains(r.err, "the key does not open the sector")) << r.err;
    r = cli({"--key", kKeyA2, "change-key", "4", "--new-key", kKeyB2, "--force"});
    EXPECT_RUN(r, kExitStatus);
    EXPECT_RUN(cli({"read", "8"}), 0) << "other sectors are not affected";
}

// ------------------------------------------------------------ bad input

struct BadInput {
    const char* name;
    std::vector<std::string> args;
    int exit;
    const char* message;
    std::vector<std::string> env = {};
};

TEST_F(Cli, SingleSecretsTakeExactlyOneKey) {
    start();
    const std::string two_text = std::string(kKeyA2) + "\n" + kKeyB2 + "\n";
    const std::string two = card_file("two.txt", Bytes(two_text.begin(), two_text.end()));
    const std::string dump = card_file("dump.bin", custom_card());
    const BadInput cases[] = {
        {"two new keys", {"change-key", "4", "--new-key-file", two}, kExitUsage, "2 key lines"},
        {"dump as new key", {"change-key", "4", "--new-key-file", dump}, kExitUsage, "card dump"},
        {"new key twice",
         {"change-key", "4", "--new-key", kKeyA2, "--new-key", kKeyB2},
         kExitUsage,
         "give --new-key once"},
        {"two new passwords",
         {"set-password", "--new-password-file", two},
         kExitUsage,
         "exactly one key"},
        {"two new passwords in one command",
         {"change-password", "--new-password-file", two},
         kExitUsage,
         "exactly one key"},
        {"two reader passwords", {"logon", "--password-file", two}, kExitUsage, "exactly one key"},
    };
    for (const BadInput& c : cases) {
        const RunResult r = cli(c.args);
        EXPECT_RUN(r, c.exit) << c.name;
        EXPECT_TRUE(contains(r.err, c.message)) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.name;
        for (const char* secret : {kKeyA2, kKeyB2, "A1 B2", "B0 B1"})
            EXPECT_FALSE(contains(r.err, secret)) << c.name << ": " << r.err;
    }
    EXPECT_RUN(cli({"logon"}), 0) << "the reader password is unchanged";
    const std::string one_text = std::string("# the new key A\n") + kKeyA2 + "\n";
    EXPECT_RUN(cli({"change-key", "4", "--new-key-file",
                    card_file("one.txt", Bytes(one_text.begin(), one_text.end()))}),
               0);
    Bytes want = fresh();
    std::memcpy(block_at(want, 7), "\xA1\xB2\xC3\xD4\xE5\xF6", 6);
    EXPECT_EQ(stop(), want);
}

TEST_F(Cli, BadInputGivesAClearMessageAndNonzeroExit) {
    start();
    write_bytes(file("short.bin"), Bytes(1000, 0));
    const BadInput cases[] = {
        {"short key",
         {"--key", "A0A1A2A3A4", "read", "4"},
         kExitUsage,
         "malformed key: expected 6 bytes"},
        {"odd key", {"--key", "A0A1A2A3A4A", "read", "4"}, kExitUsage, "malformed key"},
        {"non-hex key", {"--key", "S3CR3TK3YXYZ", "read", "4"}, kExitUsage, "not a hex digit"},
        {"bad env key", {"read", "4"}, kExitUsage, "PKMIFARE232_KEY", {"PKMIFARE232_KEY=A0A1"}},
        // 5 + 7 bytes: not to be read as two keys of 6.
        {"env keys split wrong",
         {"read", "4"},
         kExitUsage,
         "PKMIFARE232_KEY: item 1",
         {"PKMIFARE232_KEY=FFFFFFFFFF FFFFFFFFFFFFFF"}},
        {"env key not hex",
         {"read", "4"},
         kExitUsage,
         "PKMIFARE232_KEY: item 2",
         {"PKMIFARE232_KEY=FFFFFFFFFFFF,S3CR3TK3YXYZ"}},
        {"bad new key", {"change-key", "4", "--new-key", "XYZ"}, kExitUsage, "malformed new key"},
        {"missing key file",
         {"--key-file", file("none.txt"), "read", "4"},
         kExitFile,
         "No such file"},
        {"missing dump", {"restore", file("none.bin")}, kExitFile, "No such file"},
        {"short dump", {"restore", file("short.bin")}, kExitFile, "1024 (1K) or 4096 (4K)"},
        {"short key file", {"--key-file", file("short.bin"), "read", "4"}, kExitFile, "neither"},
        {"dump no folder", {"dump", file("no/dir/card.bin")}, kExitFile, "no folder"},
        {"bad data", {"write", "4", "0011Z"}, kExitUsage, "malformed data"},
        {"partial block", {"write", "4", "00112233"}, kExitUsage, "multiple of 16"},
        {"too long at offset",
         {"write", "4", "--offset", "15", "0011"},
         kExitUsage,
         "at most 1 bytes"},
        {"block range", {"read", "256"}, kExitUsage, "0 to 255"},
        {"count range", {"read", "252", "5"}, kExitUsage, "COUNT"},
        {"unknown command", {"frobnicate"}, kExitUsage, "unknown command 'frobnicate'"},
        {"unknown option", {"--colour", "version"}, kExitUsage, "unknown option --colour"},
        {"option elsewhere",
         {"version", "--offset", "2"},
         kExitUsage,
         "does not apply to 'version'"},
        {"missing value", {"read", "4", "--key"}, kExitUsage, "needs a value"},
        {"no command", {}, kExitUsage, "no command"},
        {"port range", {"--port", "x", "version"}, kExitUsage, "--port"},
        {"port without device", {"--port", "9", "version"}, kExitPort, "no such device: com9 is "},
    };
    for (const BadInput& c : cases) {
        const RunResult r = cli(c.args, "", c.env);
        EXPECT_RUN(r, c.exit) << c.name;
        EXPECT_TRUE(contains(r.err, c.message)) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_FALSE(contains(r.err, "S3CR3T")) << "keys are never echoed: " << r.err;
    }
    EXPECT_FALSE(exists(file("no")));
    // With --json the failure is an object on stdout as well.
    const RunResult r = cli({"--json", "--key", "A0", "read", "4"});
    EXPECT_EQ(
        r.out,
        "{\"ok\":false,\"command\":\"read\",\"exit\":2,\"error\":\"malformed key: expected 6 bytes "
        "(12 hex digits), got 1\"}\n");
}

TEST_F(Cli, SimulatorRejectsBadOptions) {
    write_bytes(file("short.bin"), Bytes(100, 0));
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{"--gap", "10"}, kExitUsage},
        {{"--fault", "gremlins"}, kExitUsage},
        {{"--password", "123"}, kExitUsage},
        {{"--bogus"}, kExitUsage},
        {{"--card", file("short.bin")}, kExitFile},
        {{"--card", file("none.bin")}, kExitFile},
        {{"--card-type", "2k"}, kExitUsage},
        // A card file has its own size.
        {{"--card-type", "4k", "--card", file("short.bin")}, kExitUsage},
    };
    for (const auto& [args, exit] : cases) {
        const RunResult r = test::run_program(PKM_SIM, args);
        EXPECT_RUN(r, exit) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_TRUE(contains(r.err, "pkmifare232-sim: ")) << r.err;
    }
}

// ------------------------------------------------------------ ports and line faults

TEST_F(Cli, OpenFailuresNameTheirCause) {
    test::PortDir ports;  // sets PKMIFARE232_PORT_DIR
    ASSERT_EQ(::symlink("/dev/pts/99999", (ports.path() + "/com3").c_str()), 0);
    RunResult r = cli({"--port", "3", "version"});
    EXPECT_RUN(r, kExitPort);
    EXPECT_TRUE(contains(r.err, "com3 is " + ports.path() + "/com3")) << r.err;
    EXPECT_TRUE(contains(r.err, "a link to /dev/pts/99999, which does not exist")) << r.err;

    // Held by another program (here: this test).
    std::unique_ptr<sim::PseudoTerminal> pty = sim::PseudoTerminal::create();
    ASSERT_TRUE(pty);
    ports.link(4, pty->slave_path());
    platform::OpenError err;
    std::unique_ptr<platform::SerialPort> held =
        platform::SerialPort::open(pty->slave_path().c_str(), &err);
    ASSERT_TRUE(held);
    r = cli({"--port", "4", "version"});
    EXPECT_RUN(r, kExitPort);
    EXPECT_TRUE(contains(r.err, "is held by another program")) << r.err;
    EXPECT_TRUE(contains(r.err, "pid " + std::to_string(::getpid()))) << r.err;
    held.reset();

    // A port with nothing behind it that answers.
    r = cli({"--port", "4", "read", "4"});
    EXPECT_RUN(r, kExitNoAnswer);
    EXPECT_TRUE(contains(r.err, "no answer from the reader within 1 s")) << r.err;
    EXPECT_TRUE(contains(r.err, "is the reader powered and connected? com4 is")) << r.err;
}

TEST_F(Cli, BusyPortNamesTheLockHolderNotTheSimulator) {
    start();
    // The first command holds the port for about 1.9 s.
    test::SimProcess first(PKM_CLI, {"beep", "--short", "0", "--long", "3"});
    const std::string pid = std::to_string(first.pid());
    bool locked = false;
    for (int i = 0; i < 1000 && !locked && !first.exited(); ++i) {
        locked = contains(test::read_text("/proc/locks"), " " + pid + " ");
        if (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(locked) << first.err();
    RunResult r = cli({"version"});
    EXPECT_RUN(r, kExitPort);
    EXPECT_TRUE(contains(r.err, "is held by another program")) << r.err;
    EXPECT_TRUE(contains(r.err, ": pid " + pid + " (pkmifare232). Close it")) << r.err;
    EXPECT_FALSE(contains(r.err, "(pkmifare232-sim)")) << r.err;
    for (int i = 0; i < 1000 && !first.exited(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(first.stop(), 0) << first.err();

    // A holder without the lock (an exclusive open only) is found among the
    // processes that have the device open, where the simulator is left out.
    char target[256] = {};
    ASSERT_GT(::readlink((sim_->port_dir() + "/com1").c_str(), target, sizeof target - 1), 0);
    const int fd = ::open(target, O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ioctl(fd, TIOCEXCL), 0);
    r = cli({"version"});
    EXPECT_RUN(r, kExitPort);
    EXPECT_TRUE(contains(r.err, ": pid " + std::to_string(::getpid()) + " (")) << r.err;
    EXPECT_FALSE(contains(r.err, "(pkmifare232-sim)")) << r.err;
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
    EXPECT_RUN(cli({"version"}), 0);
}

TEST_F(Cli, OutputThatCannotBeWrittenIsAFailure) {
    start();
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{"--json", "read", "4"}, kExitFailure},
        {{"read", "4"}, kExitFailure},
        {{"--help"}, kExitFailure},
        {{"--json", "--port", "9", "version"}, kExitPort},  // a failure keeps its own code
    };
    for (const auto& [args, exit] : cases) {
        std::vector<std::string> sh = {"-c", "exec \"$0\" \"$@\" >/dev/full", PKM_CLI};
        sh.insert(sh.end(), args.begin(), args.end());
        const RunResult r = test::run_program("/bin/sh", sh);
        EXPECT_RUN(r, exit) << args.back();
        EXPECT_TRUE(contains(r.err, "pkmifare232: cannot write standard output")) << r.err;
    }
}

struct FaultCase {
    const char* fault;
    std::vector<std::string> args;
    int exit;
    const char* message;
};

TEST_F(Cli, LineFaultsMapToTheirExitCodes) {
    const FaultCase cases[] = {
        {"silence", {"read", "4"}, kExitNoAnswer, "no answer from the reader within 1 s"},
        {"silence", {"version"}, kExitBadAnswer, "no, late or malformed answer"},
        {"bad-checksum", {"read", "4"}, kExitBadReply, "reply checksum wrong"},
        {"bad-checksum",
         {"state"},
         kExitRefused,
         "refused the request, or its reply was malformed"},
        {"wrong-ack", {"reset"}, kExitRefused, "refused"},
        {"merged-ack", {"card-type"}, kExitBadAnswer, "malformed answer"},
    };
    for (const FaultCase& c : cases) {
        start({"--fault", std::string(c.fault) + ":100"});
        const RunResult r = cli(c.args);
        EXPECT_RUN(r, c.exit) << c.fault << " " << c.args[0];
        EXPECT_TRUE(contains(r.err, c.message)) << c.fault << ": " << r.err;
        stop();
    }
}

TEST_F(Cli, CardRefusalsShowTheReaderStatus) {
    start({"--no-card", "--commands"}, "saved.bin", true);
    RunResult r = cli({"--json", "card-type"});
    EXPECT_RUN(r, kExitStatus);
    EXPECT_TRUE(contains(r.err, "no card in the field (reader status 0x10)")) << r.err;
    EXPECT_TRUE(contains(r.out, "\"result\":16,\"result_name\":\"ReaderStatus\"")) << r.out;
    // The control commands of the simulator program put the card back.
    EXPECT_EQ(sim_->send("card insert"), "ok");
    EXPECT_RUN(cli({"card-type"}), 0);
    EXPECT_EQ(sim_->send("fault silence 1"), "ok");
    EXPECT_RUN(cli({"version"}), kExitBadAnswer);
    EXPECT_RUN(cli({"version"}), 0);
    EXPECT_EQ(sim_->send("frobnicate").rfind("error: ", 0), 0u);
}

TEST_F(Cli, PortsFindsTheSimulatorAndWarnsAboutSlowAdapters) {
    start({"--commands"}, "saved.bin", true);
    // Only the simulator: an empty sysfs and device folder, so that no
    // serial device of this machine is listed, let alone probed.
    test::ScratchDir empty;
    ::setenv("PKMIFARE232_SYSFS_ROOT", empty.path().c_str(), 1);
    ::setenv("PKMIFARE232_DEV_ROOT", empty.path().c_str(), 1);
    RunResult r = cli({"ports"});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, sim_->port_dir() + "/com1 -> /dev/pts/")) << r.out;
    EXPECT_TRUE(contains(r.out, "not probed")) << r.out;
    EXPECT_EQ(sim_->send("status"), "requests 0 acks 0") << "listing sends nothing";
    r = cli({"ports", "--probe"});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "reader answers, version 01 02 03")) << r.out;
    r = cli({"--json", "ports", "--probe"});
    EXPECT_TRUE(
        contains(r.out,
                 "\"port\":1,\"status\":\"reader answers, version 01 02 03\",\"reader\":true,"
                 "\"version\":\"010203\""))
        << r.out;

    test::ScratchDir sys;
    ASSERT_EQ(std::system(("mkdir -p " + sys.path() + "/bus/usb-serial/devices/ttyUSB0 " +
                           sys.path() + "/bus/usb-serial/devices/ttyUSB1")
                              .c_str()),
              0);
    write_bytes(sys.path() + "/bus/usb-serial/devices/ttyUSB0/latency_timer", {'1', '6', '\n'});
    write_bytes(sys.path() + "/bus/usb-serial/devices/ttyUSB1/latency_timer", {'1', '\n'});
    r = cli({"ports"}, "", {"PKMIFARE232_SYSFS_ROOT=" + sys.path()});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.err, "ttyUSB0: USB latency timer is 16 ms")) << r.err;
    EXPECT_TRUE(
        contains(r.err, "echo 1 | sudo tee /sys/bus/usb-serial/devices/ttyUSB0/latency_timer"))
        << r.err;
    EXPECT_FALSE(contains(r.err, "ttyUSB1")) << r.err;
}

// ------------------------------------------------------------ outputs, signals, statuses

TEST_F(Cli, DumpWritesThroughLinksFifosAndStandardOutput) {
    const Bytes card = custom_card();
    start({"--card", card_file("card.bin", card)});
    const std::vector<std::string> keys = {"--key", kKeyA2, "--key", kKeyA5};
    const auto dump_to = [&](const std::string& where) {
        std::vector<std::string> args = keys;
        args.insert(args.end(), {"dump", where});
        return cli(args);
    };
    // A link stays a link; the file it names is replaced.
    ASSERT_EQ(::mkdir(file("real").c_str(), 0700), 0);
    write_bytes(file("real/target.bin"), {'o', 'l', 'd'});
    ASSERT_EQ(::symlink("real/target.bin", file("link.bin").c_str()), 0);
    EXPECT_RUN(dump_to(file("link.bin")), 0);
    struct stat st;
    ASSERT_EQ(::lstat(file("link.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_bytes(file("real/target.bin")), card);

    // A FIFO is written into, and its reader gets the card.
    ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0600), 0);
    test::SimProcess reader("/bin/sh", {"-c", "exec timeout 10 cat \"$0\" > \"$0.out\"", file("fifo")});
    EXPECT_RUN(dump_to(file("fifo")), 0);
    for (int i = 0; i < 500 && !reader.exited(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(reader.exited());
    EXPECT_EQ(read_bytes(file("fifo.out")), card);
    ASSERT_EQ(::lstat(file("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // "-" is standard output, not a file of that name.
    std::vector<std::string> sh = {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir_.path(),
                                   PKM_CLI};
    sh.insert(sh.end(), keys.begin(), keys.end());
    sh.insert(sh.end(), {"dump", "-"});
    const RunResult r = test::run_program("/bin/sh", sh);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), card);
    EXPECT_TRUE(contains(r.err, "dumped 64 blocks")) << r.err;
    EXPECT_FALSE(exists(file("-")));
}

// The simulator's request count ("requests N acks M").
int requests(test::SimProcess& sim) {
    const std::string status = sim.send("status");
    return status.rfind("requests ", 0) == 0 ? std::atoi(status.c_str() + 9) : -1;
}

// Writes `entries` ("path" for a folder, "path=text" for a file, "path->target"
// for a link) under `root`.
void make_tree(const std::string& root, const std::vector<std::string>& entries) {
    for (const std::string& e : entries) {
        const std::size_t link = e.find("->"), eq = e.find('=');
        const std::string path = root + "/" + e.substr(0, std::min(link, eq));
        ASSERT_EQ(std::system(("mkdir -p \"$(dirname '" + path + "')\"").c_str()), 0);
        if (link != std::string::npos)
            ASSERT_EQ(::symlink(e.substr(link + 2).c_str(), path.c_str()), 0) << path;
        else if (eq != std::string::npos)
            write_bytes(path, Bytes(e.begin() + static_cast<long>(eq) + 1, e.end()));
        else
            ASSERT_EQ(std::system(("mkdir -p '" + path + "'").c_str()), 0);
    }
}

std::string dev_numbers(const std::string& device) {
    struct stat st;
    EXPECT_EQ(::stat(device.c_str(), &st), 0) << device;
    return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

// The dump waits for its output (a FIFO nobody reads yet) with the port
// closed: another command gets the reader meanwhile. The test is the FIFO's
// reader at the end, so the dump always ends.
TEST_F(Cli, DumpReleasesThePortBeforeItWaitsForItsOutput) {
    const Bytes card = custom_card();
    start({"--card", card_file("card.bin", card), "--commands"}, "saved.bin", true);
    ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0600), 0);
    test::SimProcess dump(PKM_CLI, {"--key", kKeyA2, "--key", kKeyA5, "dump", file("fifo")});
    // 16 sectors, two reads each: the card is read, the FIFO's open waits.
    for (int i = 0; i < 500 && requests(*sim_) < 32 && !dump.exited(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bool port_free = false;
    RunResult r;
    for (int i = 0; i < 50 && !port_free; ++i) {
        r = cli({"version"});
        port_free = r.exit == 0;
        if (!port_free) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(port_free) << "the dump holds the port while its output blocks: " << r.err;
    EXPECT_FALSE(dump.exited()) << dump.err();

    const int fd = ::open(file("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    Bytes got;
    for (int idle = 0; idle < 100;) {
        uint8_t buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            got.insert(got.end(), buf, buf + n);
        } else if (n == 0 && dump.exited()) {
            break;
        } else {
            ++idle;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ::close(fd);
    for (int i = 0; i < 200 && !dump.exited(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(dump.stop(), 0) << dump.err();
    EXPECT_EQ(got, card);
}

// A card file (keys and all) is never written down a serial line: not into
// the reader's own port, whatever device that is, nor into any serial device
// sysfs knows (a fake sysfs here calls a pseudo-terminal ttyUSB0). Both are
// judged without opening them, and before the card is read.
TEST_F(Cli, NoOutputGoesDownASerialLine) {
    start({"--commands"}, "saved.bin", true);
    RunResult r = cli({"dump", sim_->port_dir() + "/com1"});
    EXPECT_RUN(r, kExitFile);
    EXPECT_TRUE(contains(r.err, "it is the reader's own port")) << r.err;
    r = cli({"--json", "dump", "--format", "eml", sim_->port_dir() + "/com1"});
    EXPECT_RUN(r, kExitFile);
    EXPECT_TRUE(contains(r.out, "\"ok\":false,\"command\":\"dump\",\"exit\":3")) << r.out;
    r = cli({"keys", "--output", sim_->port_dir() + "/com1"});
    EXPECT_RUN(r, kExitFile);
    EXPECT_TRUE(contains(r.err, "it is the reader's own port")) << r.err;
    // convert opens no port, and still writes into none of the reader's.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--format", "eml"}, {"--key-output"}, {}}) {
        std::vector<std::string> words = {"convert", card_file("card.bin", fresh())};
        words.insert(words.end(), args.begin(), args.end());
        words.push_back(sim_->port_dir() + "/com1");
        r = cli(words);
        EXPECT_RUN(r, kExitFile);
        EXPECT_TRUE(contains(r.err, "it is the reader's own port")) << r.err;
    }
    EXPECT_EQ(requests(*sim_), 0) << "refused before the card was read";

    std::unique_ptr<sim::PseudoTerminal> line = sim::PseudoTerminal::create();
    ASSERT_TRUE(line);
    test::ScratchDir sys;
    const std::string usb = "devices/pci0000:00/usb1/1-2/1-2:1.0/ttyUSB0";
    make_tree(sys.path(),
              {usb + "/tty/ttyUSB0/dev=" + dev_numbers(line->slave_path()) + "\n",
               usb + "/tty/ttyUSB0/device->../../..",
               "dev/char/" + dev_numbers(line->slave_path()) + "->../../" + usb + "/tty/ttyUSB0"});
    const std::vector<std::string> env = {"PKMIFARE232_SYSFS_ROOT=" + sys.path()};
    r = cli({"dump", line->slave_path()}, "", env);
    EXPECT_RUN(r, kExitFile);
    EXPECT_TRUE(contains(r.err, "it is the serial line ttyUSB0")) << r.err;
    r = cli({"convert", card_file("card.bin", fresh()), "--format", "eml", line->slave_path()}, "",
            env);
    EXPECT_RUN(r, kExitFile);
    EXPECT_TRUE(contains(r.err, "ttyUSB0")) << r.err;
    r = cli({"convert", card_file("card.bin", fresh()), "--key-output", line->slave_path()}, "",
            env);
    EXPECT_RUN(r, kExitFile);
    EXPECT_TRUE(contains(r.err, "ttyUSB0")) << r.err;
    uint8_t buf[64];
    EXPECT_EQ(line->read_some(buf, sizeof buf, 100), 0) << "nothing reached the line";
    EXPECT_EQ(requests(*sim_), 0);
    // The same pseudo-terminal, not a serial line by sysfs, is a terminal:
    // a text format may go there.
    EXPECT_RUN(cli({"convert", file("card.bin"), "--format", "eml", line->slave_path()}), 0);
    EXPECT_GT(line->read_some(buf, sizeof buf, 1000), 0);
}

// A dump with other names (hard links) is not parted from them by a new
// file in its place: refused up front, before the card is read, or with
// --in-place written into, every name seeing the new dump. So for every
// output: convert's and keys --output's too.
TEST_F(Cli, AHardLinkedDumpKeepsItsLinksInPlaceOrIsRefused) {
    start({"--commands"}, "saved.bin", true);
    const Bytes old = {'o', 'l', 'd'};
    write_bytes(file("dump.bin"), old);
    ASSERT_EQ(::link(file("dump.bin").c_str(), file("copy.bin").c_str()), 0);
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"dump", file("dump.bin")},
          {"keys", "--output", file("dump.bin")},
          {"convert", card_file("card.bin", fresh()), file("dump.bin")}}) {
        const RunResult r = cli(words);
        EXPECT_RUN(r, kExitFile);
        EXPECT_TRUE(contains(r.err, "2 hard links")) << r.err;
        EXPECT_TRUE(contains(r.err, "--in-place")) << r.err;
    }
    EXPECT_EQ(requests(*sim_), 0) << "refused before the card was read";
    EXPECT_EQ(read_bytes(file("copy.bin")), old);
    // The simulator's --save, at its start.
    const RunResult save = test::run_program(PKM_SIM, {"--quiet", "--save", file("dump.bin")});
    EXPECT_NE(save.exit, 0);
    EXPECT_TRUE(contains(save.err, "2 hard links")) << save.err;
    struct stat was, now;
    ASSERT_EQ(::stat(file("dump.bin").c_str(), &was), 0);
    EXPECT_RUN(cli({"dump", "--in-place", file("dump.bin")}), 0);
    ASSERT_EQ(::stat(file("copy.bin").c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_EQ(now.st_nlink, 2u);
    EXPECT_EQ(read_bytes(file("copy.bin")), fresh()) << "the other name holds the dump";
    EXPECT_RUN(cli({"convert", "--in-place", "--format", "eml", file("card.bin"), file("copy.bin")}),
               0);
    const std::string eml = test::read_text(file("dump.bin"));
    EXPECT_EQ(std::count(eml.begin(), eml.end(), '\n'), 64) << "the other name holds the .eml";
    EXPECT_FALSE(contains(test::run_program("/bin/ls", {dir_.path()}).out, ".tmp"));
}

// The temporaries that appear in a folder: watched (inotify) so that a
// writer can be killed the moment it has made one, and counted.
class TemporaryWatch {
public:
    explicit TemporaryWatch(const std::string& folder) : folder_(folder) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~TemporaryWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Waits (up to 10 s, or until `p` ends) for a temporary to be made.
    void wait_for_one(test::SimProcess& p) {
        bool seen = false;
        for (int waited = 0; !seen && waited < 10000 && !p.exited(); waited += 5) {
            pollfd e{fd_, POLLIN, 0};
            if (::poll(&e, 1, 5) <= 0) continue;
            alignas(inotify_event) char buf[4096];
            const ssize_t got = ::read(fd_, buf, sizeof buf);
            for (ssize_t at = 0; at < got;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                seen |= ev->len && contains(ev->name, ".tmp.");
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
    }
    // Forgets the events so far; how many temporaries are there that were
    // not seen before.
    int new_ones() {
        alignas(inotify_event) char drain[4096];
        while (::read(fd_, drain, sizeof drain) > 0) {
        }
        std::istringstream names(test::run_program("/bin/ls", {"-A", folder_}).out);
        int count = 0;
        for (std::string name; std::getline(names, name);)
            count += contains(name, ".tmp.") && seen_.insert(name).second;
        return count;
    }

private:
    std::string folder_;
    int fd_ = -1;
    std::set<std::string> seen_;
};

// Dumps killed outright (SIGKILL) as they write their file, or at any other
// moment, leave at most a temporary each; the next dump of that file
// removes them. PKM_KILLED_DUMPS=50 for the long run.
TEST_F(Cli, KilledDumpsLeaveNoTemporaryAfterTheNextRun) {
    start({"--card-type", "mini"});
    const char* n = std::getenv("PKM_KILLED_DUMPS");
    const int runs = n && std::atoi(n) > 0 ? std::atoi(n) : 8;
    const std::string out = file("out"), dump = file("out/card.bin");
    ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
    TemporaryWatch watch(out);
    ASSERT_TRUE(watch.ok());
    std::mt19937 rng(22);
    int left = 0;
    for (int i = 0; i < runs; ++i) {
        test::SimProcess d(PKM_CLI, {"dump", dump});
        // At a moment of chance (in an exchange, perhaps), or the moment its
        // temporary appears, the last one so, with the reader idle.
        if (i % 2 == runs % 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 800));
        else
            watch.wait_for_one(d);
        d.stop(SIGKILL);
        left += watch.new_ones() > 0;
    }
    const RunResult r = cli({"dump", dump});
    EXPECT_RUN(r, 0);
    EXPECT_EQ(test::run_program("/bin/ls", {"-A", out}).out, "card.bin\n")
        << left << " of " << runs << " killed dumps left a temporary";
    std::printf("%d of %d killed dumps left a temporary; none after the next run\n", left, runs);
}

// So for the other outputs: keys --output, and the simulator's --save,
// killed as they write.
TEST_F(Cli, KilledKeyOutputsAndSimulatorSavesLeaveNoTemporary) {
    start({"--card-type", "mini"});
    const std::string out = file("out");
    ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
    TemporaryWatch watch(out);
    ASSERT_TRUE(watch.ok());
    int left = 0;
    for (int i = 0; i < 3; ++i) {
        test::SimProcess k(PKM_CLI, {"keys", "--output", out + "/card-key.bin"});
        watch.wait_for_one(k);
        k.stop(SIGKILL);
        left += watch.new_ones();
    }
    for (int i = 0; i < 3; ++i) {
        test::SimProcess sim(PKM_SIM, {"--quiet", "--port", std::to_string(10 + i), "--port-dir",
                                       file("ports"), "--save", out + "/saved.bin"});
        ASSERT_FALSE(sim.wait_ready().empty()) << sim.err();
        ::kill(sim.pid(), SIGTERM);  // it saves its card as it ends
        watch.wait_for_one(sim);
        sim.stop(SIGKILL);
        left += watch.new_ones();
    }
    EXPECT_RUN(cli({"keys", "--output", out + "/card-key.bin"}), 0);
    {
        test::SimProcess sim(PKM_SIM, {"--quiet", "--port-dir", file("ports2"), "--save",
                                       out + "/saved.bin"});
        ASSERT_FALSE(sim.wait_ready().empty()) << sim.err();
        EXPECT_EQ(sim.stop(SIGTERM), 0);
    }
    EXPECT_EQ(test::run_program("/bin/ls", {"-A", out}).out, "card-key.bin\nsaved.bin\n")
        << left << " temporaries were left by 6 killed writers";
    std::printf("%d temporaries left by 6 killed writers; none after the next runs\n", left);
}

// The system console is no reader's line: the tool does not open it unless
// told to by name. A fake sysfs calls the simulator's pseudo-terminal ttyS0
// and the console; no device of this machine is opened.
TEST_F(Cli, TheSystemConsoleIsUsedOnlyWhenAllowedByName) {
    start({"--commands"}, "saved.bin", true);
    test::ScratchDir sys;
    char target[256] = {};
    ASSERT_GT(::readlink((sim_->port_dir() + "/com1").c_str(), target, sizeof target - 1), 0);
    make_tree(sys.path(), {"class/tty/ttyS0/dev=" + dev_numbers(target) + "\n",
                           "class/tty/console/dev=5:1\n", "class/tty/console/active=tty0 ttyS0\n"});
    const std::vector<std::string> env = {"PKMIFARE232_SYSFS_ROOT=" + sys.path()};
    RunResult r = cli({"version"}, "", env);
    EXPECT_RUN(r, kExitPort);
    EXPECT_TRUE(contains(r.err, "the system console (ttyS0)")) << r.err;
    EXPECT_TRUE(contains(r.err, "--allow-console")) << r.err;
    r = cli({"--json", "card-type"}, "", env);
    EXPECT_RUN(r, kExitPort);
    EXPECT_TRUE(contains(r.out, "\"ok\":false,\"command\":\"card-type\",\"exit\":4")) << r.out;
    EXPECT_EQ(sim_->send("status"), "requests 0 acks 0") << "nothing was sent";
    r = cli({"--allow-console", "version"}, "", env);
    EXPECT_RUN(r, 0);
    EXPECT_EQ(r.out, "reader version 01 02 03\n");
    // Another console line leaves the port alone.
    write_bytes(sys.path() + "/class/tty/console/active", {'t', 't', 'y', '0', '\n'});
    EXPECT_RUN(cli({"version"}, "", env), 0);
}

// A read the reader accepts with a byte too few or too many is no success,
// for every command that reads (the card has distinct data in every block:
// a shifted reply would show).
TEST_F(Cli, AReadReplyOfTheWrongLengthFailsEveryCommand) {
    const Bytes card = custom_card();
    const std::vector<std::vector<std::string>> commands = {
        {"read", "4"},
        {"read", "4", "3"},
        {"read", "5", "--offset", "2", "--length", "4"},
        {"--json", "read", "6", "--offset", "15"},
        {"acl", "4"},
        {"dump", file("out.bin")},
    };
    for (const char* fault : {"short-reply", "long-reply"}) {
        start({"--card", card_file("card.bin", card), "--fault", std::string(fault) + ":1000"});
        for (const std::vector<std::string>& args : commands) {
            const RunResult r = cli(args);
            EXPECT_RUN(r, kExitBadAnswer) << fault << ": " << args[0] << " " << args[1];
            // dump asks for the card's type (its size) first, whose reply the
            // fault cuts as well: the library refuses that one.
            if (args[0] == "dump")
                EXPECT_TRUE(contains(r.err, "dump: card type")) << fault << ": " << r.err;
            else
                EXPECT_TRUE(contains(r.err, "bytes for the")) << fault << ": " << r.err;
            if (args[0] == "--json") {
                EXPECT_TRUE(contains(r.out, "\"ok\":false,\"command\":\"read\",\"exit\":14"))
                    << r.out;
            }
        }
        EXPECT_FALSE(exists(file("out.bin"))) << fault;
        stop();
    }
}

// --format for the simulator's files where their names say nothing.
TEST_F(Cli, SimulatorSavesInTheFormatAskedWhereTheNameSaysNothing) {
    const Bytes card = custom_card();
    ASSERT_EQ(cli({"convert", card_file("card.bin", card), "--format", "nfc", file("card.dat")}).exit,
              0);
    start({"--card", file("card.dat"), "--format", "nfc"}, "saved.dat");
    const Bytes saved = stop("saved.dat");
    EXPECT_EQ(std::string(saved.begin(), saved.end()).rfind("Filetype: Flipper NFC device\n", 0),
              0u);
    EXPECT_RUN(cli({"convert", file("saved.dat"), file("back.bin")}), 0);
    EXPECT_EQ(read_bytes(file("back.bin")), card);
}

TEST_F(Cli, SimulatorChecksItsSaveDestinationAtStart) {
    test::SimProcess bad(PKM_SIM, {"--quiet", "--save", file("none/card.bin")});
    for (int i = 0; i < 500 && !bad.exited(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(bad.exited()) << "a run whose card cannot be saved must not start";
    EXPECT_EQ(bad.stop(), kExitFile);
    EXPECT_TRUE(contains(bad.err(), "none")) << bad.err();
    EXPECT_EQ(bad.out(), "");

    // Through a link, the linked file gets the card.
    write_bytes(file("target.bin"), {'x'});
    ASSERT_EQ(::symlink("target.bin", file("link.bin").c_str()), 0);
    start({}, "link.bin");
    EXPECT_RUN(cli({"write", "4", std::string(32, 'A')}), 0);
    EXPECT_EQ(sim_->stop(SIGTERM), 0) << sim_->err();
    struct stat st;
    ASSERT_EQ(::lstat(file("link.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    Bytes want = fresh();
    std::memset(block_at(want, 4), 0xAA, kBlockSize);
    EXPECT_EQ(read_bytes(file("target.bin")), want);
}

// Waits until `pid` holds a lock (the library's, on the port).
bool wait_for_lock(pid_t pid) {
    const std::string needle = " " + std::to_string(pid) + " ";
    for (int i = 0; i < 1000; ++i) {
        if (contains(test::read_text("/proc/locks"), needle)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST_F(Cli, ASignalEndsTheToolWithThePortReleased) {
    start();
    // In the middle of a command, and the moment the port is locked (while
    // the library is still opening it).
    for (int pause_ms : {100, 0}) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            test::SimProcess busy(PKM_CLI, {"beep", "--short", "0", "--long", "3"});
            ASSERT_TRUE(wait_for_lock(busy.pid())) << busy.err();
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            EXPECT_EQ(busy.stop(sig), 128 + sig);
            const RunResult r = cli({"version"});
            EXPECT_RUN(r, 0) << "after signal " << sig << ", " << pause_ms << " ms in";
        }
    }
    // A closed output: the trace goes to a pipe that its reader closes.
    const RunResult piped = test::run_program(
        "/bin/sh", {"-c", "\"$0\" --trace read 0 64 2>&1 >/dev/null | head -c 20 >/dev/null", PKM_CLI});
    EXPECT_EQ(piped.exit, 0) << piped.err;
    EXPECT_RUN(cli({"version"}), 0) << "after a closed output";
}

TEST_F(Cli, KilledClientFreesTheLineAtOnce) {
    start();
    char target[256] = {};
    ASSERT_GT(::readlink((sim_->port_dir() + "/com1").c_str(), target, sizeof target - 1), 0);
    // A client that dies holding the line as the library holds it (kill -9:
    // no clean-up of its own).
    const pid_t child = ::fork();
    if (child == 0) {
        platform::OpenError err;
        std::unique_ptr<platform::SerialPort> held = platform::SerialPort::open(target, &err);
        ::raise(held ? SIGKILL : SIGABRT);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_RUN(cli({"version"}), 0) << "the line stays held after its holder died";
    // A living holder keeps it, and so does another program's exclusive mode.
    {
        platform::OpenError err;
        std::unique_ptr<platform::SerialPort> held = platform::SerialPort::open(target, &err);
        ASSERT_TRUE(held);
        EXPECT_RUN(cli({"version"}), kExitPort);
    }
    const int fd = ::open(target, O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ioctl(fd, TIOCEXCL), 0);
    EXPECT_RUN(cli({"version"}), kExitPort);
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
    EXPECT_RUN(cli({"version"}), 0);
}

// A reader whose firmware says "wrong key" with another value.
uint8_t wrong_key_as_0x12(uint8_t s) { return s == sim::kStatusAuthFailed ? 0x12 : s; }
uint8_t wrong_key_as_0x42(uint8_t s) { return s == sim::kStatusAuthFailed ? 0x42 : s; }

TEST_F(Cli, KeySearchGoesOnOverStatusesOfAnotherReader) {
    for (auto map : {wrong_key_as_0x12, wrong_key_as_0x42}) {
        sim::Options options;
        options.map_status = map;
        sim::Simulator reader(options);
        ASSERT_TRUE(reader.start());
        test::PortDir ports;
        ports.link(1, reader.device());
        // The first key is wrong, the default one opens the sector.
        RunResult r = cli({"--key", "111111111111", "read", "4"});
        EXPECT_RUN(r, 0);
        // No key opens it: the status is shown as the reader sent it.
        r = cli({"--key", "111111111111", "read", "4"}, "", {"PKMIFARE232_KEY=222222222222"});
        EXPECT_RUN(r, kExitStatus);
        EXPECT_TRUE(contains(r.err, map == wrong_key_as_0x42
                                        ? "status 0x42, a value this tool does not know"
                                        : "(reader status 0x12)"))
            << r.err;
        EXPECT_TRUE(contains(r.err, "tried 2 keys as key A and B")) << r.err;
    }
}

// All the key files of one command together stay within the cap of one
// file (64 MiB), files measured before any is read, standard input counted
// as it comes; the message names the cap. Below it, they are all read.
TEST_F(Cli, KeyFilesTogetherStayWithinTheCapOfOne) {
    start({"--commands"}, "saved.bin", true);
    const auto comment_file = [&](const std::string& name, std::size_t mib, const char* key) {
        std::string text = "# " + std::string(mib << 20, 'x') + "\n" + key + "\n";
        write_bytes(file(name), Bytes(text.begin(), text.end()));
        return file(name);
    };
    const std::string a = comment_file("a.dic", 30, "A0A1A2A3A4A5"),
                      b = comment_file("b.dic", 30, "B0B1B2B3B4B5"),
                      c = comment_file("c.dic", 40, "C0C1C2C3C4C5");
    RunResult r = cli({"--key-file", a, "--key-file", c, "read", "4"});
    EXPECT_RUN(r, kExitFile);
    EXPECT_TRUE(contains(r.err, "2 files of 70.0 MiB together")) << r.err;
    EXPECT_TRUE(contains(r.err, "64 MiB that the key files of one command may hold")) << r.err;
    r = cli({"--key-file", a, "--key-file", b, "--key-file", c, "change-key", "7", "--new-key-file",
             c});
    EXPECT_RUN(r, kExitFile);
    EXPECT_TRUE(contains(r.err, "4 files of 140.0 MiB")) << r.err;
    r = cli({"--key-file", c, "--key-file", "-", "read", "4"}, test::read_text(a));
    EXPECT_RUN(r, kExitFile);
    EXPECT_TRUE(contains(r.err, "cannot read standard input: with it, 70.0 MiB")) << r.err;
    EXPECT_EQ(requests(*sim_), 0) << "refused before the port was opened";
    r = cli({"--json", "--key-file", a, "--key-file", b, "read", "4"});
    EXPECT_RUN(r, 0);
}

TEST_F(Cli, KeyDictionariesAsUsersHaveThem) {
    start({"--card", card_file("card.bin", custom_card())});
    // Standard input: every line, not just the first.
    const std::string lines = std::string("111111111111\n222222222222 # not this one\n") + kKeyA2 + "\n";
    RunResult r = cli({"--json", "--key-type", "A", "--key-file", "-", "read", "8"}, lines);
    EXPECT_RUN(r, 0);
    // A public dictionary: UTF-8 and other bytes in comments, CRLF,
    // trailing blanks, a byte order mark.
    const std::string dict = "\xEF\xBB\xBF# Schl\xC3\xBCssel \xE2\x80\x94 \xFF\r\n\r\n"
                             "FFFFFFFFFFFF   \r\n"
                             "a1b2c3d4e5f6 # sector 2 \xC3\xA9\r\n";
    r = cli({"--json", "--key-type", "A", "--key-file", card_file("dict.dic", Bytes(dict.begin(), dict.end())),
             "dump", file("dump.bin")},
            "", {"PKMIFARE232_KEY=" + std::string(kKeyA5)});
    EXPECT_RUN(r, 0);
    // $PKMIFARE232_KEY in place of the default keys, then the file.
    EXPECT_TRUE(contains(r.out, "{\"sector\":2,\"key_type\":\"A\",\"origin\":{\"index\":2,\"source\":\"" +
                                    file("dict.dic") + "\",\"line\":4},"))
        << r.out;
    // Mistyped lines, as community dictionaries hold them, are skipped with
    // a warning naming the file, the line and why; --strict refuses them.
    const std::string bad = "FFFFFFFFFFFF\r\n# fine\r\nFFFFFFFFFFF\r\nEl67EC67C7FF\r\n" +
                            std::string(kKeyA2) + "0\r\n" + kKeyA2 + "\r\n";
    const std::string bad_dic = card_file("bad.dic", Bytes(bad.begin(), bad.end()));
    r = cli({"--key-type", "A", "--key-file", bad_dic, "read", "8"});
    EXPECT_RUN(r, 0);
    for (const char* says : {"bad.dic, line 3 skipped: an odd number of hex digits",
                             "bad.dic, line 4 skipped: a character that is not a hex digit",
                             "bad.dic, line 5 skipped: an odd number",
                             "bad.dic: 2 keys read, 3 lines skipped"})
        EXPECT_TRUE(contains(r.err, says)) << says << "\n" << r.err;
    EXPECT_FALSE(contains(r.err, "67EC67")) << "lines are never echoed: " << r.err;
    // A file of many bad lines names the first few and counts the rest.
    std::string many = std::string(kKeyA2) + "\n";
    for (int i = 0; i < 500; ++i) many += "not a key\n";
    r = cli({"--key-type", "A", "--key-file",
             card_file("many.dic", Bytes(many.begin(), many.end())), "read", "8"});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.err, "many.dic, line 21 skipped")) << r.err;
    EXPECT_FALSE(contains(r.err, "many.dic, line 22 skipped")) << r.err;
    EXPECT_TRUE(contains(r.err, "many.dic: 480 more lines skipped, not named")) << r.err;
    EXPECT_TRUE(contains(r.err, "many.dic: 1 keys read, 500 lines skipped")) << r.err;
    r = cli({"--key-file", bad_dic, "--strict", "read", "4"});
    EXPECT_RUN(r, kExitFile);
    EXPECT_TRUE(contains(r.err, "line 3")) << r.err;
    // Flipper Zero's own dictionaries are .nfc files: read by what they hold.
    const std::string flipper = std::string("# Flipper's user dictionary\n") + kKeyA2 + "\n";
    r = cli({"--key-type", "A", "--key-file",
             card_file("mf_classic_dict_user.nfc", Bytes(flipper.begin(), flipper.end())), "read",
             "8"});
    EXPECT_RUN(r, 0);
    // --key-format names the kind instead of the contents.
    r = cli({"--key-format", "json", "--key-file", file("mf_classic_dict_user.nfc"), "read", "8"});
    EXPECT_RUN(r, kExitFile);
    EXPECT_TRUE(contains(r.err, "not valid JSON")) << r.err;
    const std::string table = std::string("| 002 | ") + kKeyA2 + " | 1 | ------------ | 0 |\n";
    r = cli({"--key-type", "A", "--key-format", "key-table", "--key-file",
             card_file("found.txt", Bytes(table.begin(), table.end())), "read", "8"});
    EXPECT_RUN(r, 0);
    // And given where a card dump is wanted, one is refused as what it is.
    r = cli({"restore", file("mf_classic_dict_user.nfc")});
    EXPECT_RUN(r, kExitFile);
    EXPECT_TRUE(contains(r.err, "a dictionary of keys, not a card dump")) << r.err;
    r = cli({"--key-file", "-", "change-key", "4", "--new-key-file", "-"}, lines);
    EXPECT_RUN(r, kExitUsage);
}

// Runs the tool with its standard error on a terminal; returns what the
// terminal showed.
std::string run_on_terminal(const std::vector<std::string>& args, int* exit_code) {
    std::unique_ptr<sim::PseudoTerminal> pty = sim::PseudoTerminal::create();
    if (!pty) return "no pseudo-terminal";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int slave = ::open(pty->slave_path().c_str(), O_RDWR | O_NOCTTY);
        ::dup2(slave, 2);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        test::exec_program(PKM_CLI, args);
    }
    std::string shown;
    int status = 0;
    for (;;) {
        uint8_t buf[4096];
        const long n = pty->read_some(buf, sizeof buf, 50);
        if (n > 0) shown.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
        if (n <= 0 && ::waitpid(pid, &status, WNOHANG) == pid) break;
    }
    uint8_t buf[4096];
    for (long n; (n = pty->read_some(buf, sizeof buf, 50)) > 0;)
        shown.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
    *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return shown;
}

TEST_F(Cli, LongKeySearchShowsProgressOnATerminal) {
    start({"--card", card_file("card.bin", custom_card())});
    std::string keys;
    for (int i = 0; i < 20; ++i) keys += "0000000000" + std::to_string(10 + i) + "\n";
    keys += std::string(kKeyA2) + "\n";
    int code = -1;
    const std::string shown =
        run_on_terminal({"--key-file", card_file("keys.txt", Bytes(keys.begin(), keys.end())),
                         "read", "8"},
                        &code);
    EXPECT_EQ(code, 0) << shown;
    // 21 keys of the file and the 4 default ones, as key A and B.
    EXPECT_TRUE(contains(shown, "key 1 of 50 as key A")) << shown;
    EXPECT_TRUE(contains(shown, "key 21 of 50 as key A, about ")) << shown;
    EXPECT_TRUE(contains(shown, " left")) << shown;
    EXPECT_FALSE(contains(shown, "A1 B2")) << shown;
}

// ------------------------------------------------------------ traces

TEST_F(Cli, TracesNeverShowKeys) {
    start({"--trace"});
    std::vector<std::string> traces;
    // A1 B2 .. is tried first (and refused), then the default key.
    RunResult r = cli({"--trace", "--key", kKeyA2, "read", "4"});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.err, "> 02 24 0C 00 04 01 00 00 00 ** ** ** ** ** ** ** 03")) << r.err;
    traces.push_back(r.err);
    // Trailer data carries keys too; its access bits are no secret.
    // (Access bits 7F 07 88: key B is a key there, and in charge.)
    r = cli({"--trace", "write", "11", "A1B2C3D4E5F67F078869B0B1B2B3B4B5"});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.err, "** ** ** ** ** ** 7F 07 88 69 ** ** ** ** ** **")) << r.err;
    traces.push_back(r.err);
    r = cli({"--trace", "--password", "B0B1B2B3B4B5", "logon"});
    EXPECT_RUN(r, kExitRefused);
    traces.push_back(r.err);
    r = cli(
        {"--trace", "--key", kKeyB2, "change-key", "8", "--key-type", "B", "--new-key", kKeyA2});
    EXPECT_RUN(r, 0);
    traces.push_back(r.err);
    stop();
    traces.push_back(sim_->out());
    EXPECT_TRUE(contains(traces.back(), "< 02 24 0C")) << traces.back();
    // The keys, and their masked form (xor 5A) as they travel.
    for (const std::string& text : traces)
        for (const char* secret : {"A1 B2 C3", "FB E8 99", "B0 B1 B2", "EA EB E8"})
            EXPECT_FALSE(contains(text, secret)) << secret << " in:\n" << text;
}

// ------------------------------------------------------------ the simulator program

TEST_F(Cli, SimulatorCleansUpOnSigintAndSigterm) {
    for (int sig : {SIGINT, SIGTERM}) {
        test::SimProcess sim(PKM_SIM, {"--quiet"});
        ASSERT_FALSE(sim.wait_ready().empty()) << sim.err();
        EXPECT_EQ(sim.first_line(),
                  "PKMIFARE232_PORT_DIR=" + sim.port_dir() + " PKMIFARE232_PORT=1");
        const std::string link = sim.port_dir() + "/com1";
        char target[256] = {};
        ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u) << target;
        EXPECT_EQ(sim.stop(sig), 0) << sig;
        EXPECT_FALSE(exists(link));
        EXPECT_FALSE(exists(sim.port_dir())) << "the temporary folder it made";
    }
}

TEST_F(Cli, SimulatorInAGivenFolderLeavesTheFolderAndRefusesATakenPort) {
    const std::string ports = file("ports");
    ASSERT_EQ(::mkdir(ports.c_str(), 0755), 0);
    ASSERT_EQ(::symlink("/dev/pts/99999", (ports + "/com3").c_str()),
              0);  // left by a killed simulator
    test::SimProcess first(PKM_SIM, {"--port-dir", ports, "--port", "3", "--quiet"});
    ASSERT_FALSE(first.wait_ready().empty()) << first.err();
    EXPECT_EQ(first.first_line(), "PKMIFARE232_PORT_DIR=" + ports + " PKMIFARE232_PORT=3");

    const RunResult second =
        test::run_program(PKM_SIM, {"--port-dir", ports, "--port", "3", "--quiet"});
    EXPECT_RUN(second, kExitFailure);
    EXPECT_TRUE(contains(second.err, ports + "/com3 already exists")) << second.err;

    ::setenv("PKMIFARE232_PORT_DIR", ports.c_str(), 1);
    EXPECT_RUN(cli({"version"}, "", {"PKMIFARE232_PORT=3"}), 0);
    EXPECT_EQ(first.stop(SIGTERM), 0);
    EXPECT_FALSE(exists(ports + "/com3"));
    EXPECT_TRUE(exists(ports));
}

// ------------------------------------------------------------ help

TEST_F(Cli, EveryCommandHasHelpWithExamples) {
    const char* commands[] = {"reset",     "version", "state",        "beep",
                              "sleep",     "logon",   "set-password", "change-password",
                              "card-type", "read",    "write",        "change-key",
                              "acl",       "dump",    "restore",      "convert",
                              "ports"};
    for (const char* c : commands) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{c, "--help"}, {"help", c}, {"-h", c}}) {
            const RunResult r = cli(args);
            EXPECT_RUN(r, 0) << c;
            EXPECT_TRUE(contains(r.out, std::string("SYNOPSIS\n    pkmifare232 ") + c))
                << c << ":\n"
                << r.out;
            EXPECT_TRUE(contains(r.out, std::string("NAME\n    pkmifare232 ") + c + " - "))
                << r.out;
            EXPECT_TRUE(contains(r.out, "EXAMPLES")) << c;
        }
    }
    const RunResult main_help = cli({"--help"});
    EXPECT_RUN(main_help, 0);
    for (const char* part :
         {"SYNOPSIS", "COMMANDS", "KEYS AND PASSWORDS", "ENVIRONMENT", "EXIT STATUS", "EXAMPLES"})
        EXPECT_TRUE(contains(main_help.out, part)) << part;
    const RunResult sim_help = test::run_program(PKM_SIM, {"--help"});
    EXPECT_RUN(sim_help, 0);
    EXPECT_TRUE(contains(sim_help.out, "EXAMPLES")) << sim_help.out;
}

// ------------------------------------------- whole-card writes: plan, read-back

// A dump of custom_card() that sets new keys (key A != key B) in every
// sector, and in sector 3 access bits under which only key B writes data
// and the trailer (78 77 88).
Bytes rekeyed(const Bytes& card) {
    Bytes dump = card;
    for (int s = 0; s < kSectors; ++s) {
        uint8_t* t = block_at(dump, trailer_of(s));
        const uint8_t a[] = {0xA0, static_cast<uint8_t>(s), 1, 2, 3, 4};
        const uint8_t b[] = {0xB0, static_cast<uint8_t>(s), 5, 6, 7, 8};
        std::memcpy(t, a, 6);
        std::memcpy(t + 10, b, 6);
        std::memcpy(t + 6, s == 3 ? "\x78\x77\x88\x69" : "\x7F\x07\x88\x69", 4);
    }
    return dump;
}

TEST_F(Cli, RestoreReadsBackWritesOnlyWhatDiffersAndSaysSo) {
    start({"--gap", "21", "--commands"}, "saved.bin", true);
    const Bytes dump = rekeyed(custom_card());
    const std::string path = card_file("dump.bin", dump);
    // The plan alone: nothing written.
    RunResult r = cli({"restore", "--trailers", "--dry-run", path});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "block   4: write with key A")) << r.out;
    EXPECT_TRUE(contains(r.out, "plan: 63 blocks to write, 0 already as")) << r.out;
    r = cli({"--json", "restore", "--trailers", "--dry-run", path});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "\"written\":0,")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"left_blocks\":[]")) << r.out;
    EXPECT_TRUE(contains(r.out, "{\"block\":15,\"sector\":3,\"result\":\"to_write\",\"key_type\":\"A\"}")) << r.out;
    // A write the card answers as done but never makes, and one that
    // leaves garbage: both read back, written again, and right after.
    EXPECT_EQ(sim_->send("fault torn-write@2"), "ok");
    r = cli({"--json", "restore", "--trailers", path});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.err, "read back not as written; writing again")) << r.err;
    EXPECT_TRUE(contains(r.out, "\"written\":63,\"verified\":63")) << r.out;
    // Done: a second run writes nothing, and verify passes.
    r = cli({"--json", "restore", "--trailers", path});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "\"written\":0,")) << r.out;
    EXPECT_RUN(cli({"--key-file", path, "verify", path}), 0);
    // A torn trailer keeps its old bytes: found by logging in with the new
    // keys, and written again.
    EXPECT_EQ(cli({"--key-file", path, "wipe"}).exit, 0);
    EXPECT_EQ(sim_->send("fault torn-garbage@17"), "ok");  // the first trailer
    r = cli({"restore", "--trailers", path});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.err, "the trailer of sector 0 does not read back as written")) << r.err;
    EXPECT_EQ(stop(), dump);
}

TEST_F(Cli, ARestoreCutShortIsFinishedByTheSameCommand) {
    // Slow enough to be cut in the middle.
    start({"--gap", "120", "--commands"}, "saved.bin", true);
    const Bytes dump = rekeyed(custom_card());
    const std::string path = card_file("dump.bin", dump);
    {
        test::SimProcess run(PKM_CLI, {"restore", "--trailers", path});
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_EQ(run.stop(SIGINT), kExitInterrupted) << run.err();
        EXPECT_TRUE(contains(run.err(), "interrupted: ")) << run.err();
        EXPECT_TRUE(contains(run.err(), "the same command finishes the job")) << run.err();
    }
    // The card taken away after a write: the run fails saying how far it
    // got; put back, the same command finishes.
    EXPECT_EQ(sim_->send("fault remove-card@3"), "ok");
    RunResult r = cli({"restore", "--trailers", path});
    EXPECT_NE(r.exit, 0);
    EXPECT_TRUE(contains(r.err, "blocks written before, each read back; the same command finishes the job")) << r.err;
    EXPECT_EQ(sim_->send("card insert"), "ok");
    r = cli({"restore", "--trailers", path});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "already equal")) << r.out;
    r = cli({"restore", "--trailers", path});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "the card already equals")) << r.out;
    EXPECT_EQ(stop(), dump);
}

TEST_F(Cli, ABlockNoKeyMayWriteIsLeftAndNamed) {
    // Sector 1's block 4 is read-only (data condition 010: bits 6E 07 91 ...
    // built here from the model), and the dump wants other bytes there.
    Bytes card = custom_card();
    AccessBits bits{{2, 0, 0, 1}};
    encode_access_bits(bits, block_at(card, 7));
    start({"--card", card_file("card.bin", card)});
    Bytes dump = card;
    block_at(dump, 4)[0] ^= 0xFF;
    block_at(dump, 5)[0] ^= 0xFF;
    const std::string path = card_file("dump.bin", dump);
    RunResult r = cli({"--json", "restore", path});
    EXPECT_RUN(r, kExitLeft);
    EXPECT_TRUE(contains(r.err, "block 4: its access bits (C1C2C3 010) let no key known write it; left")) << r.err;
    EXPECT_TRUE(contains(r.err, "nothing is written (--partial writes the others)")) << r.err;
    EXPECT_TRUE(contains(r.out, "\"left_blocks\":[4,5]")) << r.out;  // 5 not yet written
    r = cli({"--json", "restore", "--partial", path});
    EXPECT_RUN(r, kExitLeft);
    EXPECT_TRUE(contains(r.out, "\"written\":1,")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"left_blocks\":[4]")) << r.out;
    Bytes want = card;
    block_at(want, 5)[0] ^= 0xFF;
    EXPECT_EQ(stop(), want);
}

TEST_F(Cli, ARawDumpsZeroKeyIsWrittenOnlyWhenTheUserNamesIt) {
    // Sector 4's key A is 000000000000 on the card; a raw dump holds zeros
    // there, as it does for a key the card hid.
    Bytes card = custom_card();
    std::memset(block_at(card, 19), 0, 6);
    start({"--card", card_file("card.bin", card)});
    ASSERT_EQ(cli({"--key", kKeyA2, "--key", kKeyA5, "dump", file("full.bin")}).exit, 0);
    stop();
    Bytes other = fresh();
    block_at(other, 0)[0] = 0x12;  // another UID
    block_at(other, 0)[4] ^= 0x12 ^ 0xDE;
    start({"--card", card_file("blank.bin", other)}, "clone.bin");
    RunResult r = cli({"restore", "--trailers", "--to-other-card", file("full.bin")});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.err, "sector 4: key A left as the card has it")) << r.err;
    EXPECT_EQ(block_of(stop("clone.bin"), 19)[0], 0xFF);
    start({"--card", card_file("blank.bin", other)}, "clone.bin");
    r = cli({"--key", "000000000000", "restore", "--trailers", "--to-other-card", file("full.bin")});
    EXPECT_RUN(r, 0);
    EXPECT_FALSE(contains(r.err, "left as the card has it")) << r.err;
    const Bytes clone = stop("clone.bin");
    EXPECT_EQ(block_of(clone, 19), block_of(card, 19));
}

TEST_F(Cli, TheKeyThatAuthenticatedIsReportedWithTheAccessBitsRefusal) {
    // Sector 8: key A 123456ABCDEF, data written with key B only (78 77 88).
    Bytes card = custom_card();
    std::memcpy(block_at(card, 35), "\x12\x34\x56\xAB\xCD\xEF\x78\x77\x88\x69", 10);
    start({"--card", card_file("card.bin", card)});
    const RunResult r = cli({"--key", "123456ABCDEF", "--key-type", "A", "write", "32",
                             "00112233445566778899AABBCCDDEEFF"});
    EXPECT_RUN(r, kExitStatus);
    EXPECT_TRUE(contains(r.err, "0x18")) << r.err;
    EXPECT_TRUE(contains(r.err, "key 1 of them (--key) authenticated as key A, and the access bits forbid this")) << r.err;
    EXPECT_FALSE(contains(r.err, "123456")) << r.err;
    // --force on a trailer the checks refuse says what it skips.
    const RunResult f = cli({"--force", "write", "7", "FFFFFFFFFFFF00000000FFFFFFFFFFFF"});
    EXPECT_TRUE(contains(f.err, "write --force: block 7: ")) << f.err;
    EXPECT_TRUE(contains(f.err, "written anyway")) << f.err;
    stop();
}

TEST_F(Cli, VerifyComparesAndWipeReturnsTheCardToFactoryState) {
    const Bytes card = custom_card();
    start({"--gap", "21", "--card", card_file("card.bin", card)});
    const std::string same = card_file("same.bin", card);
    Bytes changed = card;
    block_at(changed, 9)[3] ^= 1;
    const std::string other = card_file("other.bin", changed);
    EXPECT_RUN(cli({"verify", same}), 0);
    RunResult r = cli({"--json", "verify", other});
    EXPECT_RUN(r, kExitDiffers);
    EXPECT_TRUE(contains(r.out, "\"left_blocks\":[9]")) << r.out;
    r = cli({"--key-file", same, "wipe", "--sectors", "2,4-5"});
    EXPECT_RUN(r, 0);
    r = cli({"--json", "wipe", "--sectors", "2,4-5"});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "\"written\":0,")) << r.out;
    EXPECT_RUN(cli({"wipe", "--sectors", "2,40"}), kExitUsage);
    Bytes want = card;
    const Bytes factory = fresh();
    for (int s : {2, 4, 5})
        for (int b = first_block(s); b <= trailer_of(s); ++b)
            std::memcpy(block_at(want, b), factory.data() + b * kBlockSize, kBlockSize);
    EXPECT_EQ(stop(), want);
}

TEST_F(Cli, DiffMarksTheBytesAndShowsValueBlocksAsNumbers) {
    // Two dumps taken before and after a purchase: the balance in block 9
    // goes from 100 to 90; block 20 changes in one byte; the second file is
    // another format.
    const auto value = [](int32_t v, uint8_t addr) {
        Bytes b(16);
        for (int i = 0; i < 4; ++i) {
            b[i] = b[8 + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
            b[4 + i] = static_cast<uint8_t>(~b[i]);
        }
        b[12] = b[14] = addr;
        b[13] = b[15] = static_cast<uint8_t>(~addr);
        return b;
    };
    Bytes before = custom_card(), after = custom_card();
    std::memcpy(block_at(before, 9), value(100, 9).data(), 16);
    std::memcpy(block_at(after, 9), value(90, 9).data(), 16);
    block_at(after, 20)[3] ^= 1;
    const std::string a = card_file("before.bin", before);
    ASSERT_EQ(cli({"convert", card_file("after.bin", after), file("after.json")}).exit, 0);
    RunResult r = cli({"diff", a, file("after.json")});
    EXPECT_RUN(r, kExitDiffers);
    EXPECT_TRUE(contains(r.out, "value 100 -> 90 (-10)")) << r.out;
    EXPECT_TRUE(contains(r.out, "              ^^          ^^          ^^   ")) << r.out;
    EXPECT_FALSE(contains(r.out, "sector 3")) << r.out;  // the same: hidden
    EXPECT_TRUE(contains(r.out, "2 blocks differ")) << r.out;
    r = cli({"--json", "diff", a, file("after.json")});
    EXPECT_TRUE(contains(r.out, "\"block\":20,\"sector\":5,\"differs\":true,\"bytes\":[3]")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"value_a\":100,\"value_b\":90")) << r.out;
    r = cli({"diff", "--all", a, a});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "sector 3 (the same)")) << r.out;
    // A 4K file against a 1K one: the blocks the 1K card lacks differ.
    const sim::CardMemory big = sim::fresh_card(CardSize::k4K);
    r = cli({"--json", "diff", a, card_file("big.bin", Bytes(big.begin(), big.end()))});
    EXPECT_RUN(r, kExitDiffers);
    EXPECT_TRUE(contains(r.out, "\"block\":255,\"sector\":39,\"differs\":true,\"a\":null")) << r.out;
}

struct AccessCase {
    const char* bits;   // C1C2C3
    const char* key_a;  // the words acl prints
    const char* key_b;
};

// From the access tables of the card: data blocks under a trailer whose key
// B is a key (011), and trailers, whose key B grants nothing where it is
// readable (000, 010, 001).
const AccessCase kDataCases[] = {
    {"000", "read, write, increment, decrement/transfer/restore",
     "read, write, increment, decrement/transfer/restore"},
    {"010", "read", "read"},
    {"100", "read", "read, write"},
    {"110", "read, decrement/transfer/restore", "read, write, increment, decrement/transfer/restore"},
    {"001", "read, decrement/transfer/restore", "read, decrement/transfer/restore"},
    {"011", "nothing", "read, write"},
    {"101", "nothing", "read"},
    {"111", "nothing", "nothing"},
};
const AccessCase kTrailerCases[] = {
    {"000", "write key A, read access bits, read key B, write key B", "nothing"},
    {"010", "read access bits, read key B", "nothing"},
    {"100", "read access bits", "write key A, read access bits, write key B"},
    {"110", "read access bits", "read access bits"},
    {"001", "write key A, read access bits, write access bits, read key B, write key B", "nothing"},
    {"011", "read access bits", "write key A, read access bits, write access bits, write key B"},
    {"101", "read access bits", "read access bits, write access bits"},
    {"111", "read access bits", "read access bits"},
};

TEST_F(Cli, AccessFromWordsRoundTripsThroughAcl) {
    start({"--gap", "21"});
    const auto acl_line = [&](int sector, const char* block) {
        const RunResult r = cli({"acl", "--sector", std::to_string(sector)});
        EXPECT_RUN(r, 0);
        const std::size_t at = r.out.find(block);
        return at == std::string::npos ? r.out : r.out.substr(at, r.out.find('\n', at) - at);
    };
    // Each data condition in a sector of its own (8..15), asked for in words.
    for (int i = 0; i < 8; ++i) {
        const AccessCase& c = kDataCases[i];
        const int s = 8 + i;
        const std::string words = std::string("key A ") + c.key_a + "; key B " + c.key_b;
        const RunResult r = cli({"access", std::to_string(s), "--trailer", "011", "--data0", words});
        EXPECT_RUN(r, 0) << c.bits;
        const std::string line = acl_line(s, ("block " + std::to_string(4 * s)).c_str());
        EXPECT_TRUE(contains(line, words)) << c.bits << ": " << line;
        EXPECT_TRUE(contains(line, std::string("C1C2C3 ") + c.bits)) << line;
    }
    // Each trailer condition in sectors 0..7; locking ones only with --force.
    for (int i = 0; i < 8; ++i) {
        const AccessCase& c = kTrailerCases[i];
        const std::string words = std::string("key A ") + c.key_a + "; key B " + c.key_b;
        RunResult r = cli({"access", std::to_string(i), "--trailer", words});
        const bool locks = std::string("000 010 100 110 111").find(c.bits) != std::string::npos;
        if (locks) {
            EXPECT_RUN(r, kExitUnsafe) << c.bits;
            r = cli({"access", std::to_string(i), "--trailer", words, "--force"});
        }
        EXPECT_RUN(r, 0) << c.bits;
        const std::string line = acl_line(i, "trailer");
        EXPECT_TRUE(contains(line, words)) << c.bits << ": " << line;
    }
    // acl's own line fed back; a word no condition has is named with the choices.
    const std::string fed = acl_line(9, "block 36");
    EXPECT_RUN(cli({"access", "10", "--data1", fed, "--dry-run"}), 0);
    const RunResult bad = cli({"access", "10", "--data1", "key A fly"});
    EXPECT_RUN(bad, kExitUsage);
    EXPECT_TRUE(contains(bad.err, "010: key A read; key B read")) << bad.err;
    stop();
}

TEST_F(Cli, AccessRecordsNewKeysFirstAndChangeKeyWritesWithKeyBWhereOnlyItMay) {
    start({"--gap", "21"});
    // New keys only with a file that records them first.
    RunResult r = cli({"access", "4", "--preset", "keyB-writes", "--new-key-b", "B0B1B2B3B4B5"});
    EXPECT_RUN(r, kExitUsage);
    r = cli({"--json", "access", "4", "--preset", "keyB-writes", "--new-key-b", "B0B1B2B3B4B5",
             "--output", file("s4.dic")});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "\"access_bits\":\"78778869\"")) << r.out;
    EXPECT_TRUE(contains(test::read_text(file("s4.dic")), "B0B1B2B3B4B5")) << "recorded";
    // 78 77 88: only key B writes key A; change-key writes the whole trailer.
    r = cli({"--key-file", file("s4.dic"), "change-key", "16", "--new-key", "A1A2A3A4A5A6"});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.err, "the whole trailer is written with key B")) << r.err;
    const Bytes card = stop();
    EXPECT_EQ(block_of(card, 19),
              (Bytes{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0x78, 0x77, 0x88, 0x69, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5}));
    const RunResult help = cli({"change-key", "--help"});
    EXPECT_TRUE(contains(help.out, "--key-type A|B]")) << help.out;
    EXPECT_FALSE(contains(help.out, "AB")) << help.out;
}

TEST_F(Cli, Block0IsWrittenOnlyWithBlock0LastAndTheUidComparedAfter) {
    // A clone card whose block 0 takes a write; the dump is of another card.
    Bytes dump = custom_card();
    const uint8_t uid[] = {0x12, 0x34, 0x56, 0x78};
    std::memcpy(block_at(dump, 0), uid, 4);
    block_at(dump, 0)[4] = 0x12 ^ 0x34 ^ 0x56 ^ 0x78;
    const std::string path = card_file("dump.bin", dump);
    start({"--gap", "21", "--writable-block0"});
    RunResult r = cli({"--json", "restore", "--trailers", "--to-other-card", path});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "\"left_blocks\":[]")) << r.out;
    EXPECT_FALSE(contains(r.out, "\"block\":0,")) << r.out;  // not in scope
    block_at(dump, 4)[0] ^= 0xFF;  // a data block to write before block 0
    card_file("dump.bin", dump);
    r = cli({"--trace", "restore", "--trailers", "--block0", "--to-other-card", path});
    EXPECT_RUN(r, 0);
    // The write of block 0 (address 00 00) is the last write, and a card
    // type request follows it.
    const std::size_t last_write = r.err.rfind("write card");
    ASSERT_NE(last_write, std::string::npos) << r.err;
    const std::size_t line = r.err.rfind('\n', last_write);
    EXPECT_TRUE(contains(r.err.substr(line, last_write - line), "02 23 1C 00 00 01")) << r.err;
    EXPECT_NE(r.err.find("card type", last_write), std::string::npos) << r.err;
    EXPECT_EQ(stop(), dump);
}

// Every row of the format table is in every text that lists formats: the
// manual's CARD FILES (help and man page), --format's help and choices in
// completion, dump's and restore's help (the dump formats), and the
// simulator's --card and --format help. A row added to the table shows up
// in all of them, and a list typed by hand anywhere would miss it.
TEST_F(Cli, EveryFormatOfTheTableIsInEveryTextThatListsFormats) {
    const std::string help = cli({"help"}).out;
    const std::string man = cli({"--generate", "man"}).out;
    const std::string bash = cli({"--generate", "bash"}).out;
    const std::string dump = cli({"dump", "--help"}).out;
    const std::string restore = cli({"restore", "--help"}).out;
    const std::string sim = test::run_program(PKM_SIM, {"--help"}).out;
    const std::string card_files = help.substr(help.find("CARD FILES"));
    for (const formats::FormatInfo& f : formats::formats()) {
        const std::string name = f.name, named = name + " (" + f.extensions + ")";
        SCOPED_TRACE(name);
        EXPECT_TRUE(contains(card_files, "  " + named + "\n")) << card_files;
        EXPECT_TRUE(contains(card_files, f.description)) << card_files;
        std::string roff = f.description;  // as the man page escapes it
        for (std::size_t at = roff.find('-'); at != std::string::npos; at = roff.find('-', at + 2))
            roff.replace(at, 1, "\\-");
        EXPECT_TRUE(contains(man.substr(man.find(".SH CARD FILES")), roff)) << man;
        EXPECT_TRUE(contains(dump, named) || !f.blocks) << dump;  // --format's help
        EXPECT_TRUE(contains(bash, name)) << bash;
        if (!f.blocks) continue;
        EXPECT_TRUE(contains(dump.substr(0, dump.find("OPTIONS")), named)) << dump;
        EXPECT_TRUE(contains(restore.substr(0, restore.find("OPTIONS")), name)) << restore;
        EXPECT_TRUE(contains(sim, named)) << sim;
    }
}

}  // namespace
}  // namespace pkm::tools
