// Real cards as they answer, end to end through pkmifare232 and the
// simulator program: the SAK a card answers apart from the byte in its
// block 0, value blocks, the application directory, and the messages a new
// user meets. The card files are written here byte by byte from the
// published layouts.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ToolProcess.h"
#include "card/model/card.h"
#include "card/model/card_types.h"
#include "card/model/hex.h"
#include "sim/ReaderSim.h"
#include "tools/common/exit_codes.h"

namespace pkm::tools {
namespace {

using Bytes = std::vector<uint8_t>;
using test::read_bytes;
using test::RunResult;
using test::write_bytes;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

Bytes fresh(card::CardSize size = card::CardSize::k1K) {
    const sim::CardMemory c = sim::fresh_card(size);
    return Bytes(c.begin(), c.end());
}

uint8_t* block_at(Bytes& card, int block) { return card.data() + block * card::kBlockSize; }

void put(Bytes& card, int block, const std::string& hex_text) {
    Bytes b;
    std::string why;
    ASSERT_TRUE(card::parse_hex(hex_text, &b, &why)) << why;
    ASSERT_EQ(b.size(), 16u);
    std::memcpy(block_at(card, block), b.data(), 16);
}

std::string block_hex(const Bytes& card, int block) {
    return card::hex(card.data() + block * card::kBlockSize, card::kBlockSize, "");
}

// A card's blocks as a proxmark3 JSON file, with its Card section.
std::string json_of(const Bytes& card, const std::string& card_section) {
    std::string j = "{\"Created\": \"proxmark3\", \"FileType\": \"mfc v2\", \"Card\": {" +
                    card_section + "}, \"blocks\": {";
    for (std::size_t b = 0; b < card.size() / 16; ++b)
        j += (b ? ", \"" : "\"") + std::to_string(b) + "\": \"" +
             block_hex(card, static_cast<int>(b)) + "\"";
    return j + "}}";
}

class CardCli : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"PKMIFARE232_KEY", "PKMIFARE232_PASSWORD", "PKMIFARE232_PORT",
                              "PKMIFARE232_SYSFS_ROOT", "PKMIFARE232_DEV_ROOT",
                              "PKMIFARE232_PORT_DIR"})
            ::unsetenv(v);
    }
    void start(std::vector<std::string> args = {}) {
        args.insert(args.end(), {"--quiet", "--save", file("saved.bin")});
        sim_ = std::make_unique<test::SimProcess>(PKM_SIM, args, false);
        ASSERT_FALSE(sim_->wait_ready().empty()) << sim_->err();
        ::setenv("PKMIFARE232_PORT_DIR", sim_->port_dir().c_str(), 1);
    }
    Bytes stop() {
        EXPECT_EQ(sim_->stop(SIGTERM), 0) << sim_->err();
        sim_.reset();
        return read_bytes(file("saved.bin"));
    }
    std::string card_file(const std::string& name, const Bytes& card) {
        write_bytes(file(name), card);
        return file(name);
    }
    std::string text_file(const std::string& name, const std::string& text) {
        write_bytes(file(name), Bytes(text.begin(), text.end()));
        return file(name);
    }
    RunResult cli(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        return test::run_program(PKM_CLI, args, "", env);
    }
    std::string file(const std::string& name) const { return dir_.file(name); }
    std::string text_of(const std::string& name) const { return test::read_text(file(name)); }

    test::ScratchDir dir_;
    std::unique_ptr<test::SimProcess> sim_;
};

#define EXPECT_RUN(r, code) \
    EXPECT_EQ((r).exit, code) << "stdout: " << (r).out << "\nstderr: " << (r).err

// ------------------------------------------------------------ the SAK answered

// Hotel and access cards store 88 04 00 in block 0 and answer 08: the
// simulator answers 08 and serves block 0 as stored, and dump sizes the
// card by the answer and records it; --sak gives another answer.
TEST_F(CardCli, ABlock0OfAnotherSakIsServedAsStoredAndTheAnswerIsTheSizes) {
    Bytes hotel = fresh();
    block_at(hotel, 0)[5] = 0x88;
    start({"--card", card_file("hotel.bin", hotel)});
    RunResult r = cli({"card-type"});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "ATQA 0004, SAK 08: MIFARE Classic 1K")) << r.out;
    r = cli({"--json", "dump", file("hotel-dump.json")});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "\"card_size\":\"1K\"")) << r.out;
    EXPECT_TRUE(contains(text_of("hotel-dump.json"), "\"SAK\": \"08\"")) << text_of("hotel-dump.json");
    r = cli({"dump", file("hotel-dump.bin")});
    EXPECT_RUN(r, 0);
    EXPECT_EQ(read_bytes(file("hotel-dump.bin")), hotel);  // block 0 as stored
    EXPECT_EQ(stop(), hotel);

    // view: the answer the file states, and block 0's byte said apart.
    r = cli({"view", file("hotel-dump.json")});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "SAK 08, ATQA 0004")) << r.out;
    EXPECT_TRUE(contains(r.out, "block 0 holds SAK 88, ATQA 0004, not the answer")) << r.out;
    r = cli({"--json", "view", file("hotel.bin")});
    EXPECT_TRUE(contains(r.out, "\"sak\":\"08\"")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"sak_stated\":false")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"block0_sak\":\"88\"")) << r.out;

    start({"--card", file("hotel.bin"), "--sak", "88"});
    r = cli({"card-type"});
    EXPECT_TRUE(contains(r.out, "SAK 88: MIFARE Classic 1K (Infineon)")) << r.out;
    r = cli({"--json", "dump", file("infineon.json")});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "\"card_size\":\"1K\"")) << r.out;
    r = cli({"dump", file("infineon.nfc")});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(text_of("infineon.nfc"), "\nSAK: 88\n")) << text_of("infineon.nfc");
    stop();
    // A Flipper file's SAK line is the answer, whatever block 0 holds.
    start({"--card", file("infineon.nfc")});
    r = cli({"card-type"});
    EXPECT_TRUE(contains(r.out, "SAK 88: MIFARE Classic 1K (Infineon)")) << r.out;
    stop();
}

// 4K cards are seen storing 98 02 00 and answering 18; a Mini's proxmark3
// JSON says SAK 09 where its block 0 holds 89.
TEST_F(CardCli, A4KAndAMiniAreSizedByTheirAnswer) {
    Bytes big = fresh(card::CardSize::k4K);
    block_at(big, 0)[5] = 0x98;
    block_at(big, 0)[6] = 0x02;
    block_at(big, 0)[7] = 0x00;
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--sak", "38"}}) {
        start([&] {
            std::vector<std::string> a = {"--card", card_file("big.bin", big)};
            a.insert(a.end(), extra.begin(), extra.end());
            return a;
        }());
        RunResult r = cli({"card-type"});
        EXPECT_TRUE(contains(r.out, extra.empty() ? "SAK 18: MIFARE Classic 4K"
                                                  : "SAK 38: MIFARE Classic 4K behind a second"))
            << r.out;
        r = cli({"--json", "dump", file("big-dump.bin")});
        EXPECT_RUN(r, 0);
        EXPECT_TRUE(contains(r.out, "\"card_size\":\"4K\"")) << r.out;
        EXPECT_EQ(read_bytes(file("big-dump.bin")), big);
        stop();
    }

    Bytes mini = fresh(card::CardSize::kMini);
    block_at(mini, 0)[5] = 0x89;
    start({"--card", text_file("mini.json", json_of(mini, R"("UID": "DEADBEEF", "ATQA": "0400", "SAK": "09")"))});
    RunResult r = cli({"card-type"});
    EXPECT_TRUE(contains(r.out, "SAK 09: MIFARE Mini")) << r.out;
    r = cli({"--json", "dump", file("mini-dump.bin")});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "\"card_size\":\"Mini\"")) << r.out;
    EXPECT_EQ(read_bytes(file("mini-dump.bin")), mini);
    stop();
}

// Every SAK of the table sizes the card and names it; one it does not size
// is said, with its name where it has one, and --card-size names the size.
TEST_F(CardCli, EverySakOfTheTableSizesTheCardAndAnUnknownOneAsksForTheSize) {
    const struct {
        const char* sak;
        const char* type;  // the simulator's fresh card
        const char* size;  // as dump says it; nullptr: not sized
        const char* name;
    } cases[] = {
        {"08", "1k", "1K", "MIFARE Classic 1K"},
        {"88", "1k", "1K", "MIFARE Classic 1K (Infineon)"},
        {"28", "1k", "1K", "MIFARE Classic 1K behind a second (ISO 14443-4) interface"},
        {"09", "mini", "Mini", "MIFARE Mini"},
        {"18", "4k", "4K", "MIFARE Classic 4K"},
        {"38", "4k", "4K", "MIFARE Classic 4K behind a second (ISO 14443-4) interface"},
        {"98", "1k", nullptr, "not a MIFARE Classic answer (another maker's smart card)"},
        {"77", "1k", nullptr, "a card this tool does not know"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sak);
        start({"--card-type", c.type, "--sak", c.sak});
        RunResult r = cli({"card-type"});
        EXPECT_TRUE(contains(r.out, std::string("SAK ") + c.sak + ": " + c.name)) << r.out;
        r = cli({"--json", "keys"});
        if (c.size) {
            EXPECT_RUN(r, 0);
            EXPECT_TRUE(contains(r.out, std::string("\"card_size\":\"") + c.size + "\"")) << r.out;
        } else {
            EXPECT_RUN(r, kExitFailure);
            EXPECT_TRUE(contains(r.err, std::string("the card answers SAK ") + c.sak)) << r.err;
            EXPECT_TRUE(contains(r.err, "names no MIFARE Classic size; give its size with "
                                        "--card-size"))
                << r.err;
            r = cli({"--json", "keys", "--card-size", "1k"});
            EXPECT_RUN(r, 0);
            EXPECT_TRUE(contains(r.out, "\"card_size\":\"1K\"")) << r.out;
        }
        stop();
    }
}

// ------------------------------------------------------------ value blocks

// Sector 2 of this card: block 8 in value format (100 at address 8) under
// condition 100 (key B writes), block 9 in value format under 110 (key B
// writes and increments, A or B decrements), block 10 under 000; key A
// FF.., key B B0B1B2B3B4B5, hidden (trailer condition 011).
Bytes value_card() {
    Bytes c = fresh();
    put(c, 8, "64000000 9BFFFFFF 64000000 08F708F7");
    put(c, 9, "64000000 9BFFFFFF 64000000 09F609F6");
    uint8_t* t = block_at(c, 11);
    card::encode_access_bits(card::AccessBits{{4, 6, 0, 3}}, t);
    std::memcpy(t + 10, "\xB0\xB1\xB2\xB3\xB4\xB5", 6);
    return c;
}

TEST_F(CardCli, ValueSetAddAndSubRoundTripOnTheCard) {
    start({"--card", card_file("value.bin", value_card())});
    RunResult r = cli({"value", "4", "--set", "100"});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "block 4: value 100, address 4 written and read back")) << r.out;
    r = cli({"--json", "value", "4", "--add", "30"});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "\"operation\":\"add\",\"value\":130,\"address\":4,"
                                "\"copies_agree\":true,\"before\":{\"value\":100"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "\"atomic\":false")) << r.out;
    r = cli({"value", "4", "--sub", "200"});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "130 - 200 = -70")) << r.out;
    EXPECT_TRUE(contains(r.out, "not atomic")) << r.out;
    EXPECT_TRUE(contains(r.out, "decrement needs only the decrement right")) << r.out;
    r = cli({"--json", "value", "4"});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "\"block\":4,\"value\":-70,\"address\":4,\"copies_agree\":true"))
        << r.out;
    r = cli({"value", "5", "--set=-2", "--address", "0x10"});
    EXPECT_RUN(r, 0);
    // A change beyond the 32-bit range is refused and writes nothing.
    r = cli({"value", "5", "--sub", "2147483647"});
    EXPECT_RUN(r, kExitFailure);
    EXPECT_TRUE(contains(r.err, "leaves the range")) << r.err;
    // Key B writes block 9 under 110, where key A may only decrement.
    r = cli({"value", "9", "--key-type", "B", "--key", "B0B1B2B3B4B5", "--add", "1"});
    EXPECT_RUN(r, 0);
    const Bytes saved = stop();
    EXPECT_EQ(block_hex(saved, 4), "BAFFFFFF45000000BAFFFFFF04FB04FB");
    EXPECT_EQ(block_hex(saved, 5), "FEFFFFFF01000000FEFFFFFF10EF10EF");
    EXPECT_EQ(block_hex(saved, 9), "650000009AFFFFFF6500000009F609F6");
}

TEST_F(CardCli, ValueRefusesADataBlockAndABlockTheKeyMayNotWrite) {
    const Bytes card = value_card();
    start({"--card", card_file("value.bin", card)});
    // Block 6 holds zeros: data, not a value.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"value", "6"}, {"value", "6", "--add", "1"}}) {
        const RunResult r = cli(args);
        EXPECT_RUN(r, kExitFailure);
        EXPECT_TRUE(contains(r.err, "block 6 is not in value format: the value's inverse")) << r.err;
    }
    RunResult r = cli({"--json", "value", "6", "--sub", "1"});
    EXPECT_TRUE(contains(r.out, "\"ok\":false")) << r.out;
    EXPECT_TRUE(contains(r.out, "nothing written (--set writes a value block)")) << r.out;
    // Key A reads blocks 8 and 9, and may write neither.
    r = cli({"value", "8", "--key-type", "A", "--sub", "1"});
    EXPECT_RUN(r, kExitFailure);
    EXPECT_TRUE(contains(r.err, "refusing block 8: its access condition (C1C2C3 100")) << r.err;
    EXPECT_TRUE(contains(r.err, "does not let key A write it; key B may")) << r.err;
    r = cli({"value", "9", "--key-type", "A", "--sub", "1"});
    EXPECT_RUN(r, kExitFailure);
    EXPECT_TRUE(contains(r.err, "(C1C2C3 110: read A|B; write B; increment B; "
                                "decrement/transfer/restore A|B) does not let key A write it"))
        << r.err;
    r = cli({"value", "9", "--key-type", "A"});
    EXPECT_RUN(r, 0);  // showing needs only the read right
    EXPECT_TRUE(contains(r.out, "block 9: value 100, address 9")) << r.out;
    EXPECT_EQ(stop(), card);
}

// ------------------------------------------------------------ the directory

// An NFC-Forum-formatted 1K card: MAD1 14 01 and 03 E1 fifteen times, the
// directory's key A and access bits 78 77 88, general purpose byte C1.
Bytes nfc_forum_card() {
    Bytes c = fresh();
    put(c, 1, "140103E103E103E103E103E103E103E1");
    put(c, 2, "03E103E103E103E103E103E103E103E1");
    put(c, 3, "A0A1A2A3A4A5787788C1B0B1B2B3B4B5");
    return c;
}

TEST_F(CardCli, MadListsEachSectorsApplicationFromAFileOrTheCard) {
    // Sectors 1..8: cardholder information, free, defect, reserved,
    // additional directory information, not applicable, NDEF, and an
    // application of cluster 48; CRC 92 over the rest, by the layout's rule.
    Bytes specials = fresh();
    put(specials, 1, "92010400000001000200030005000" "3E1");
    put(specials, 2, "07480000000000000000000000000000");
    put(specials, 3, "A0A1A2A3A4A5787788C1B0B1B2B3B4B5");
    RunResult r = cli({"mad", card_file("specials.bin", specials)});
    EXPECT_RUN(r, 0);
    for (const char* line :
         {"MAD1: CRC 92 (matches), info byte 01, card publisher sector 1",
          "sector  1: 0004  cardholder information", "sector  2: 0000  free",
          "sector  3: 0001  defect", "sector  4: 0002  reserved",
          "sector  5: 0003  additional directory information",
          "sector  6: 0005  not applicable (beyond the card's memory)",
          "sector  7: E103  NDEF (NFC Forum)",
          "sector  8: 4807  function cluster 48, application 07", "sector 15: 0000  free"})
        EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;

    start({"--card", card_file("nfc.bin", nfc_forum_card())});
    r = cli({"--json", "mad"});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "\"directory\":{\"general_purpose_byte\":\"C1\","
                                "\"multi_application\":true,\"version\":1,\"mad1\":{\"crc\":\"14\""))
        << r.out;
    EXPECT_TRUE(contains(r.out, "{\"sector\":15,\"aid\":\"E103\",\"meaning\":\"NDEF (NFC Forum)\"}"))
        << r.out;
    stop();

    // A 4K card with MAD2 in sector 16: CRC 9E over 00 and 03 E1 23 times.
    Bytes big = fresh(card::CardSize::k4K);
    put(big, 1, "140103E103E103E103E103E103E103E1");
    put(big, 2, "03E103E103E103E103E103E103E103E1");
    put(big, 3, "A0A1A2A3A4A5787788C2B0B1B2B3B4B5");
    put(big, 64, "9E0003E103E103E103E103E103E103E1");
    put(big, 65, "03E103E103E103E103E103E103E103E1");
    put(big, 66, "03E103E103E103E103E103E103E103E1");
    put(big, 67, "A0A1A2A3A4A5787788C2B0B1B2B3B4B5");
    start({"--card", card_file("big.bin", big)});
    r = cli({"mad"});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "MAD2: CRC 9E (matches)")) << r.out;
    EXPECT_TRUE(contains(r.out, "sector 17: E103  NDEF")) << r.out;
    EXPECT_TRUE(contains(r.out, "sector 39: E103  NDEF")) << r.out;
    stop();
    r = cli({"view", file("big.bin")});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "application directory: general purpose byte C2 (MAD2")) << r.out;
    EXPECT_TRUE(contains(r.out, "sector 39: E103  NDEF")) << r.out;
}

TEST_F(CardCli, MadRefusesAWrongCrcOrNoDirectoryWithTheReason) {
    Bytes wrong = nfc_forum_card();
    block_at(wrong, 1)[0] = 0x15;
    RunResult r = cli({"mad", card_file("wrong.bin", wrong)});
    EXPECT_RUN(r, kExitFailure);
    EXPECT_TRUE(contains(r.err, "MAD1: its CRC is 15, but its bytes give 14")) << r.err;
    Bytes changed = nfc_forum_card();
    block_at(changed, 2)[15] = 0xE2;  // one ID changed under the same CRC
    r = cli({"mad", card_file("changed.bin", changed)});
    EXPECT_RUN(r, kExitFailure);
    EXPECT_TRUE(contains(r.err, "MAD1: its CRC is 14, but")) << r.err;
    // view shows the file, and says why the directory is not read.
    r = cli({"--json", "view", file("wrong.bin")});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "\"directory\":{\"general_purpose_byte\":\"C1\"")) << r.out;
    EXPECT_TRUE(contains(r.out, "its CRC is 15")) << r.out;
    r = cli({"mad", card_file("fresh.bin", fresh())});
    EXPECT_RUN(r, kExitFailure);
    EXPECT_TRUE(contains(r.err, "general purpose byte is 69: its bit 7 (DA) is clear")) << r.err;
    r = cli({"--json", "view", file("fresh.bin")});
    EXPECT_FALSE(contains(r.out, "directory")) << r.out;
}

// ------------------------------------------------------------ rough edges

// Each was met by a new user; each check failed before its change.
TEST_F(CardCli, DictionaryCommentsMayHoldAnyBytes) {
    const std::string nul(1, '\0');
    start();
    RunResult r = cli({"--key-file",
                       text_file("dict.txt", "# keys \x01 from" + nul + " a board\nFFFFFFFFFFFF\n"),
                       "read", "4"});
    EXPECT_RUN(r, 0);
    r = cli({"--key-file", text_file("bad.txt", "FFFFFFFFFFFF\n# ok" + nul + "\nFFFF" + nul + "FF\n"),
             "read", "4"});
    EXPECT_RUN(r, kExitFile);
    EXPECT_TRUE(contains(r.err, "line 3 holds a control byte outside a comment")) << r.err;
    stop();
}

TEST_F(CardCli, ErrorsSayTheirReasonAndNothingElse) {
    const std::string folder = file("a-folder");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"view", "/nonexistent.bin"}, "cannot open /nonexistent.bin: No such file or directory"},
        {{"view", folder}, "it is a folder"},
        {{"view", text_file("cut.json", "{\"blocks\": {\"0\": \"00")}, "not valid JSON"},
        {{"view", text_file("ul.json", "{\"FileType\": \"mfu\", \"blocks\": {}}")},
         "a MIFARE Ultralight/NTAG dump"},
        {{"restore", text_file("ul.json", "{\"FileType\": \"mfu\", \"blocks\": {}}")},
         "a MIFARE Ultralight/NTAG dump"},
        {{"view", text_file("tag.eml", "04112233\n44556677\n")},
         "line 1: 8 hex digits, a 4-byte page: the dump of a MIFARE Ultralight/NTAG or ISO "
         "15693 tag"},
    };
    for (const auto& c : cases) {
        const RunResult r = cli(c.args);
        EXPECT_RUN(r, kExitFile);
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_FALSE(contains(r.err, "--format")) << r.err;
    }
    // Where the format is what is not known, --format is the way out.
    const RunResult r = cli({"view", text_file("what", "hello\n")});
    EXPECT_TRUE(contains(r.err, "--format names it")) << r.err;
}

// proxmark3 writes a sector it could not read with its known keys and zero
// access bytes; a round trip through .bin keeps those keys, and restore
// takes such a sector as not read.
TEST_F(CardCli, ASectorNotReadKeepsItsKeysThroughRawFilesAndRestoreSkipsIt) {
    Bytes card = fresh();
    put(card, 8, "0102030405060708090A0B0C0D0E0F10");
    put(card, 11, "A1B2C3D4E5F6FF078069B0B1B2B3B4B5");
    std::string json = json_of(card, R"("UID": "DEADBEEF")");
    // Sector 2's trailer not read, as proxmark3 writes it, and its keys in
    // SectorKeys.
    json.replace(json.find("A1B2C3D4E5F6FF078069B0B1B2B3B4B5"), 32,
                 "A1B2C3D4E5F600000000B0B1B2B3B4B5");
    json.replace(json.size() - 1, 1,
                 ", \"SectorKeys\": {\"2\": {\"KeyA\": \"A1B2C3D4E5F6\", \"KeyB\": "
                 "\"B0B1B2B3B4B5\", \"AccessConditions\": \"00000000\"}}}");
    RunResult r = cli({"convert", text_file("in.json", json), file("out.bin")});
    EXPECT_RUN(r, 0);
    EXPECT_EQ(block_hex(read_bytes(file("out.bin")), 11), "A1B2C3D4E5F600000000B0B1B2B3B4B5");
    r = cli({"convert", file("out.bin"), file("back.json")});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(text_of("back.json"), "\"KeyA\": \"A1B2C3D4E5F6\"")) << text_of("back.json");
    EXPECT_TRUE(contains(text_of("back.json"), "\"KeyB\": \"B0B1B2B3B4B5\"")) << text_of("back.json");
    r = cli({"--json", "view", file("out.bin")});
    EXPECT_TRUE(contains(r.out, "{\"sector\":2,\"first_block\":8,\"last_block\":11,"
                                "\"key_a\":\"************\",\"key_a_known\":true,"
                                "\"key_b\":\"************\",\"key_b_known\":true"))
        << r.out;

    start();
    r = cli({"--json", "restore", file("out.bin")});
    EXPECT_RUN(r, 0);
    EXPECT_TRUE(contains(r.out, "\"skipped_sectors\":[2]")) << r.out;
    EXPECT_EQ(block_hex(stop(), 8), std::string(32, '0'));
}

TEST_F(CardCli, NoCardNoFolderAndNoCardTypeAreSaidAsSuch) {
    RunResult r = cli({"version"}, {"PKMIFARE232_PORT_DIR=" + file("gone")});
    EXPECT_RUN(r, kExitPort);
    EXPECT_TRUE(contains(r.err, "no such folder: " + file("gone") + " (PKMIFARE232_PORT_DIR)"))
        << r.err;

    start({"--no-card"});
    r = cli({"keys"});
    EXPECT_RUN(r, kExitStatus);
    EXPECT_TRUE(contains(r.err, "keys: no card answered")) << r.err;
    EXPECT_FALSE(contains(r.err, "nothing written")) << r.err;
    r = cli({"dump", file("none.bin")});
    EXPECT_TRUE(contains(r.err, "dump: no card answered; nothing written")) << r.err;
    stop();

    // A reply of its status alone, status 0: the library writes no card
    // type, and zeros are no card.
    start({"--fault", "status-only"});
    r = cli({"--json", "card-type"});
    EXPECT_RUN(r, kExitBadAnswer);
    EXPECT_TRUE(contains(r.err, "no card type")) << r.err;
    EXPECT_FALSE(contains(r.out, "\"uid\"")) << r.out;
    r = cli({"card-type"});  // the fault was for one request
    EXPECT_RUN(r, 0);
    stop();
}

}  // namespace
}  // namespace pkm::tools
