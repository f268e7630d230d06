#include "card_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "card/model/access_text.h"
#include "card_in_field.h"
#include "protocol/reader_status.h"
#include "tools/common/exit_guard.h"

namespace pkm::tools {

namespace {

int slot(int mode) { return mode == kKeyModeB ? 1 : 0; }
KeyType type_of(int mode) { return mode == kKeyModeB ? KeyType::kB : KeyType::kA; }
constexpr int kModes[] = {kKeyModeA, kKeyModeB};

// What the card holds now in one sector, and the keys that open it.
struct Sector {
    bool opened = false;
    uint8_t refusal = 0;              // the most telling status when no key opened it
    std::optional<Key> key[2];        // key A and key B as they are now, where known
    bool b_is_data = false;           // key B readable: key[1] is its value, no key
    bool bits_valid = false;
    AccessBits bits{};
    uint8_t shown[kBlockSize] = {};   // the trailer as read
    std::vector<uint8_t> now;         // the sector's blocks as read
    std::vector<bool> have;           // which of them could be read
};

enum class Action { kEqual, kWrite, kLeft };
enum class Outcome { kPending, kEqual, kVerified, kUnverifiable, kLeft, kDiffers };

struct BlockPlan {
    int block = 0;
    Action action = Action::kLeft;
    int write_mode = kKeyModeA;
    int verify_mode = -1;    // -1: not readable once written
    std::string why;         // for a block left, or what differs (verify)
    Outcome outcome = Outcome::kPending;
    uint8_t data[kBlockSize] = {};  // what is to be there
};

class Writer {
public:
    Writer(Context& ctx, const CardJob& job) : ctx_(ctx), job_(job) {}
    int run();
    int run_plan_and_write();

private:
    bool in_scope(int b) const {
        if (!job_.target.read.test(static_cast<std::size_t>(b))) return false;
        if (is_trailer(b)) return job_.trailers;
        return b != kManufacturerBlock || job_.block0 || job_.compare_only;
    }
    std::vector<Key> candidates(int s, int mode) const;
    uint8_t read_trailer(int s, const Key& k, int mode, uint8_t* out);
    Sector probe(int s);
    void read_data(int s, Sector* st);
    int read_mode(const Sector& st, int b) const;
    void plan_data(int s, const Sector& st, BlockPlan* p) const;
    void plan_trailer(int s, const Sector& st, BlockPlan* p);
    bool trailer_equal(const Sector& st, const uint8_t* t) const;
    void note_change(int s, const Sector& st, const uint8_t* t);
    bool trailer_verified(int s, const uint8_t* t);
    void write_run(std::vector<BlockPlan*>& run);
    void write_trailer(BlockPlan* p);
    void write_block0(BlockPlan* p);
    [[noreturn]] void fail_at(uint8_t r, const std::string& what);
    void check_stop();
    void progress(const char* what, int done, int total);
    int finish();

    Context& ctx_;
    const CardJob& job_;
    std::vector<BlockPlan> plan_;
    std::vector<Sector> sectors_;
    std::vector<std::string> notes_;  // keys left as the card has them
    std::vector<Json> changes_;       // the trailers that change, and how
    std::optional<Key> last_[2];      // the key A and key B that opened the last sector
    int written_ = 0;
    int to_write_ = 0;
    bool shown_progress_ = false;
    bool interrupted_ = false;
    struct Stop {};
};

std::vector<Key> Writer::candidates(int s, int mode) const {
    std::vector<Key> keys;
    const card::SectorKeys& t = job_.target.keys[static_cast<std::size_t>(s)];
    const std::optional<Key>& mine = mode == kKeyModeB ? t.b : t.a;
    const std::optional<Key>& other = mode == kKeyModeB ? t.a : t.b;
    // The image's own key first: on a re-run the card has it already.
    if (mine) add_unique(&keys, *mine);
    // Then the key that opened the last sector: cards often share one.
    if (last_[slot(mode)]) add_unique(&keys, *last_[slot(mode)]);
    if (const auto k = job_.keys.stated_for(s, mode)) add_unique(&keys, *k);
    for (const Key& k : job_.keys.keys) add_unique(&keys, k);
    if (other) add_unique(&keys, *other);
    return keys;
}

uint8_t Writer::read_trailer(int s, const Key& k, int mode, uint8_t* out) {
    uint8_t data[96] = {};
    int32_t got = kBlockSize;
    const uint8_t r = call_read(ctx_, trailer_of(s), 1, 0, mode, k, &got, data);
    if (r == 0) std::memcpy(out, data, kBlockSize);
    return r;
}

[[noreturn]] void Writer::fail_at(uint8_t r, const std::string& what) {
    std::string how_far;
    if (!job_.compare_only)
        how_far = "; " + std::to_string(written_) + " blocks written before" +
                  (written_ ? ", each read back; the same command finishes the job" : "");
    fail_result(r, job_.command + ": " + what + how_far);
}

Sector Writer::probe(int s) {
    Sector st;
    const std::string name = "sector " + std::to_string(s);
    const auto search = [&](int mode) {
        const std::vector<Key> keys = candidates(s, mode);
        uint8_t t[kBlockSize];
        for (const Key& k : keys) {
            const uint8_t r = read_trailer(s, k, mode, t);
            if (r == 0) {
                st.key[slot(mode)] = k;
                last_[slot(mode)] = k;
                if (!st.opened) std::memcpy(st.shown, t, kBlockSize);
                st.opened = true;
                return;
            }
            if (!key_could_help(r)) fail_at(r, "reading " + name);
            if (st.refusal == 0 || r == protocol::kStatusNotAllowed) st.refusal = r;
        }
    };
    search(kKeyModeA);
    if (st.opened) st.bits_valid = decode_access_bits(st.shown, &st.bits);
    if (st.opened && st.bits_valid && card::key_b_readable(st.bits)) {
        st.key[1] = key_b_of(st.shown);
        st.b_is_data = true;
    } else if (!st.opened || !st.bits_valid || card::may_authenticate(st.bits, KeyType::kB)) {
        const bool was = st.opened;
        search(kKeyModeB);
        if (!was && st.opened) st.bits_valid = decode_access_bits(st.shown, &st.bits);
    }
    read_data(s, &st);
    return st;
}

int Writer::read_mode(const Sector& st, int b) const {
    if (!st.opened || !st.bits_valid) return -1;
    const uint8_t c = st.bits.c[card::access_group(b)];
    for (int m : kModes)
        if (st.key[slot(m)] && !(m == kKeyModeB && st.b_is_data) &&
            card::may_authenticate(st.bits, type_of(m)) &&
            card::permits(st.bits, card::data_access(c).read, type_of(m)))
            return m;
    return -1;
}

void Writer::read_data(int s, Sector* st) {
    const int first = first_block(s), n = blocks_in_sector(s);
    st->now.assign(static_cast<std::size_t>(n * kBlockSize), 0);
    st->have.assign(static_cast<std::size_t>(n), false);
    if (!st->opened) return;
    std::memcpy(st->now.data() + (n - 1) * kBlockSize, st->shown, kBlockSize);
    st->have[static_cast<std::size_t>(n - 1)] = true;
    for (int b = first; b < trailer_of(s);) {
        const int m = read_mode(*st, b);
        if (m < 0 || !in_scope(b)) {
            ++b;
            continue;
        }
        int count = 1;
        while (count < 3 && b + count < trailer_of(s) && in_scope(b + count) &&
               read_mode(*st, b + count) == m)
            ++count;
        uint8_t data[96] = {};
        int32_t got = count * kBlockSize;
        const uint8_t r = call_read(ctx_, b, count, 0, m, *st->key[slot(m)], &got, data);
        if (r != 0 && !key_could_help(r)) fail_at(r, "reading block " + std::to_string(b));
        if (r == 0) {
            std::memcpy(st->now.data() + (b - first) * kBlockSize, data,
                        static_cast<std::size_t>(count * kBlockSize));
            for (int i = 0; i < count; ++i) st->have[static_cast<std::size_t>(b - first + i)] = true;
        }
        b += count;
    }
}

void Writer::plan_data(int s, const Sector& st, BlockPlan* p) const {
    const int b = p->block;
    std::memcpy(p->data, job_.target.block(b), kBlockSize);
    if (!st.opened) {
        p->why = "no key known opens sector " + std::to_string(s) + " (" + result_text(st.refusal) + ")";
        return;
    }
    if (!st.bits_valid) {
        p->why = "the access bits of sector " + std::to_string(s) + " are invalid";
        return;
    }
    const std::size_t at = static_cast<std::size_t>(b - first_block(s));
    if (st.have[at] && std::memcmp(st.now.data() + at * kBlockSize, p->data, kBlockSize) == 0) {
        p->action = Action::kEqual;
        return;
    }
    p->verify_mode = read_mode(st, b);
    if (job_.compare_only) {
        if (!st.have[at]) {
            p->why = "not readable with the keys known";
            return;
        }
        std::string list;
        for (int i = 0; i < kBlockSize; ++i)
            if (st.now[at * kBlockSize + static_cast<std::size_t>(i)] != p->data[i])
                list += (list.empty() ? "" : ", ") + std::to_string(i);
        p->why = "byte" + std::string(list.find(',') == std::string::npos ? " " : "s ") + list +
                 ": the card " + hex(st.now.data() + at * kBlockSize, kBlockSize) + ", the file " +
                 hex(p->data, kBlockSize);
        return;
    }
    const uint8_t c = st.bits.c[card::access_group(b)];
    for (int m : kModes)
        if (st.key[slot(m)] && !(m == kKeyModeB && st.b_is_data) &&
            card::may_authenticate(st.bits, type_of(m)) &&
            card::permits(st.bits, card::data_access(c).write, type_of(m))) {
            p->action = Action::kWrite;
            p->write_mode = m;
            return;
        }
    p->why = "its access bits (C1C2C3 " + std::string(1, '0' + ((c >> 2) & 1)) +
             std::string(1, '0' + ((c >> 1) & 1)) + std::string(1, '0' + (c & 1)) +
             ") let no key known write it";
}

bool Writer::trailer_equal(const Sector& st, const uint8_t* t) const {
    if (!st.opened || !st.bits_valid) return false;
    if (std::memcmp(access_bytes(st.shown), access_bytes(t), kAccessSize + 1) != 0) return false;
    if (!st.key[0] || *st.key[0] != key_a_of(t)) return false;
    return st.key[1] && *st.key[1] == key_b_of(t);
}

void Writer::plan_trailer(int s, const Sector& st, BlockPlan* p) {
    const int b = p->block;
    uint8_t* t = p->data;
    std::memcpy(t, job_.target.block(b), kBlockSize);
    const card::SectorKeys& known = job_.target.keys[static_cast<std::size_t>(s)];
    const bool zero_given = job_.keys.given(Key{});
    AccessBits next{};
    const bool next_valid = decode_access_bits(t, &next);
    const std::string name = "sector " + std::to_string(s);
    std::string unknown;
    // A key the image does not know (zeros in a raw dump) is where the card
    // hid it: a key of zeros the user names is meant; else the card's key
    // stays, and the user is told.
    const auto settle = [&](int mode, const std::optional<Key>& k) {
        const char* which = mode == kKeyModeA ? "key A" : "key B";
        const auto put = [&](const Key& v) { mode == kKeyModeA ? put_key_a(t, v) : put_key_b(t, v); };
        if (k) return put(*k);
        if (mode == kKeyModeB && next_valid && card::key_b_readable(next)) return;  // data
        if (zero_given) return put(Key{});
        if (job_.force) return;
        const std::optional<Key>& now = st.key[slot(mode)];
        if (now && !(mode == kKeyModeB && st.b_is_data)) {
            put(*now);
            notes_.push_back(name + ": " + which + " left as the card has it (" + job_.source +
                             " holds zeros where the card hid it; --key 000000000000 writes zeros)");
            return;
        }
        unknown += std::string(unknown.empty() ? "" : " and ") + which;
    };
    settle(kKeyModeA, known.a);
    settle(kKeyModeB, known.b);
    if (!st.opened) {
        p->why = "no key known opens " + name + " (" + result_text(st.refusal) + ")";
        return;
    }
    if (trailer_equal(st, t)) {
        p->action = Action::kEqual;
        return;
    }
    if (job_.compare_only) {
        std::vector<std::string> parts;
        if (std::memcmp(access_bytes(st.shown), access_bytes(t), kAccessSize + 1) != 0)
            parts.push_back("access bytes " + hex(access_bytes(st.shown), kAccessSize + 1) +
                            ", the file " + hex(access_bytes(t), kAccessSize + 1));
        if (!st.key[0] || *st.key[0] != key_a_of(t)) parts.push_back("key A does not open it");
        if (!st.key[1] || *st.key[1] != key_b_of(t))
            parts.push_back(st.b_is_data ? "key B differs" : "key B does not open it");
        for (const std::string& x : parts) p->why += (p->why.empty() ? "" : ", ") + x;
        return;
    }
    if (!unknown.empty()) {
        p->why = unknown + " not known: " + job_.source +
                 " holds zeros where the card hid it, and no key given opens the sector as that key";
        return;
    }
    if (!st.bits_valid) {
        p->why = "the access bits of " + name + " are invalid";
        return;
    }
    // The bytes the card has now, where known: a byte that differs, or
    // whose value is not known, must be writable by the key.
    uint8_t now[kBlockSize];
    std::memcpy(now, st.shown, kBlockSize);
    bool known_now[kBlockSize];
    for (int i = 0; i < kBlockSize; ++i) known_now[i] = !card::is_key_byte(i);
    if (st.key[0]) {
        put_key_a(now, *st.key[0]);
        for (int i = 0; i < kCardKeySize; ++i) known_now[kKeyAOffset + i] = true;
    }
    if (st.key[1]) {
        put_key_b(now, *st.key[1]);
        for (int i = 0; i < kCardKeySize; ++i) known_now[kKeyBOffset + i] = true;
    }
    for (int m : kModes) {
        if (!st.key[slot(m)] || (m == kKeyModeB && st.b_is_data) ||
            !card::may_authenticate(st.bits, type_of(m)))
            continue;
        bool ok = true;
        for (int i = 0; i < kBlockSize && ok; ++i)
            if (!known_now[i] || now[i] != t[i])
                ok = card::trailer_byte_writable(st.bits, i, type_of(m));
        if (ok) {
            p->action = Action::kWrite;
            p->write_mode = m;
            note_change(s, st, t);
            return;
        }
    }
    p->why = "its access bits let no key known write the parts that change";
}

// "access bits FF 07 80 69 -> 7F 07 88 69, key B changes", said before
// anything is written (never the key values).
void Writer::note_change(int s, const Sector& st, const uint8_t* t) {
    std::vector<std::string> parts;
    const bool bits = std::memcmp(access_bytes(st.shown), access_bytes(t), kAccessSize + 1) != 0;
    if (bits)
        parts.push_back("access bits " + hex(access_bytes(st.shown), kAccessSize + 1) + " -> " +
                        hex(access_bytes(t), kAccessSize + 1));
    const auto key_change = [&](const char* name, const std::optional<Key>& now, const Key& next) {
        if (!now) {
            parts.push_back(std::string(name) + " set (its current value is not known)");
            return true;
        }
        if (*now == next) return false;
        parts.push_back(std::string(name) + " changes");
        return true;
    };
    const bool a = key_change("key A", st.key[0], key_a_of(t));
    const bool b = key_change("key B", st.key[1], key_b_of(t));
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
    ctx_.warn(job_.command + ": sector " + std::to_string(s) + " trailer (block " +
              std::to_string(trailer_of(s)) + ") will change: " + text);
    changes_.push_back(Json()
                           .num("sector", s)
                           .boolean("access_bits_change", bits)
                           .boolean("key_a_change", a)
                           .boolean("key_b_change", b));
}

// Logs in with the keys the trailer `t` sets and compares what the card
// shows: the access bytes, and key B where it is readable.
bool Writer::trailer_verified(int s, const uint8_t* t) {
#ifdef PKM_MUTANT_NO_READ_BACK
    (void)s, (void)t;
    return true;
#endif
    AccessBits bits;
    if (!decode_access_bits(t, &bits)) return false;
    bool checked = false;
    for (int m : kModes) {
        if (!card::may_authenticate(bits, type_of(m))) continue;
        uint8_t shown[kBlockSize];
        const Key k = m == kKeyModeA ? key_a_of(t) : key_b_of(t);
        const uint8_t r = read_trailer(s, k, m, shown);
        if (r != 0 && !key_could_help(r)) fail_at(r, "reading back block " + std::to_string(trailer_of(s)));
        if (r != 0) return false;
        if (std::memcmp(access_bytes(shown), access_bytes(t), kAccessSize + 1) != 0) return false;
        if (m == kKeyModeA && card::key_b_readable(bits) &&
            std::memcmp(key_b(shown), key_b(t), kCardKeySize) != 0)
            return false;
        checked = true;
    }
    return checked;
}

void Writer::check_stop() {
    if (stop_asked()) throw Stop{};
}

// A progress bar on a terminal; nothing elsewhere.
void Writer::progress(const char* what, int done, int total) {
    if (total <= 0 || !isatty(STDERR_FILENO) || ctx_.json) return;
    const int width = 32, fill = std::min(done, total) * width / total;
    std::fprintf(stderr, "\r%s %s [%s%s] %d/%d", job_.command.c_str(), what,
                 std::string(static_cast<std::size_t>(fill), '#').c_str(),
                 std::string(static_cast<std::size_t>(width - fill), '.').c_str(), done, total);
    std::fflush(stderr);
    shown_progress_ = true;
}

// Data blocks of one sector, one request, then read back and compared; a
// block that differs is written once more.
void Writer::write_run(std::vector<BlockPlan*>& run) {
    const int first = run[0]->block, n = static_cast<int>(run.size());
    const int s = sector_of(first);
    const Sector& st = sectors_[static_cast<std::size_t>(s)];
    uint8_t data[3 * kBlockSize];
    for (int i = 0; i < n; ++i) std::memcpy(data + i * kBlockSize, run[static_cast<std::size_t>(i)]->data, kBlockSize);
    const int wm = run[0]->write_mode, vm = run[0]->verify_mode;
    for (int attempt = 0;; ++attempt) {
        check_stop();
        const uint8_t r = call_write(ctx_, first, n, 0, wm, *st.key[slot(wm)], n * kBlockSize, data);
        if (r) fail_at(r, "writing block " + std::to_string(first));
        if (attempt == 0) written_ += n;
        progress("writing", written_, to_write_);
        if (vm < 0) {
            for (BlockPlan* p : run) p->outcome = Outcome::kUnverifiable;
            return;
        }
#ifdef PKM_MUTANT_NO_READ_BACK
        for (BlockPlan* p : run) p->outcome = Outcome::kVerified;
        return;
#endif
        uint8_t back[96] = {};
        int32_t got = n * kBlockSize;
        const uint8_t rr = call_read(ctx_, first, n, 0, vm, *st.key[slot(vm)], &got, back);
        if (rr) fail_at(rr, "reading back block " + std::to_string(first));
        bool all = true;
        for (int i = 0; i < n; ++i) {
            const bool same = std::memcmp(back + i * kBlockSize, data + i * kBlockSize, kBlockSize) == 0;
            run[static_cast<std::size_t>(i)]->outcome = same ? Outcome::kVerified : Outcome::kDiffers;
            all = all && same;
        }
        if (all) return;
        if (attempt == 1) {
            for (BlockPlan* p : run)
                if (p->outcome == Outcome::kDiffers) {
                    p->why = "read back not as " + job_.source + " says after a second write";
                    throw Failure{kExitDiffers, job_.command + ": block " + std::to_string(p->block) +
                                                    " written twice, and it reads back not as " +
                                                    job_.source + " says; " + std::to_string(written_) +
                                                    " blocks written"};
                }
        }
        ctx_.warn(job_.command + ": block " + std::to_string(first) +
                  (n > 1 ? ".." + std::to_string(first + n - 1) : "") +
                  " read back not as written; writing again");
    }
}

void Writer::write_trailer(BlockPlan* p) {
    const int s = sector_of(p->block);
    for (int attempt = 0;; ++attempt) {
        check_stop();
        const Sector& st = sectors_[static_cast<std::size_t>(s)];
        const uint8_t r = call_write(ctx_, p->block, 1, 0, p->write_mode, *st.key[slot(p->write_mode)],
                                     kBlockSize, p->data);
        if (r) fail_at(r, "writing the trailer of sector " + std::to_string(s));
        if (attempt == 0) ++written_;
        progress("writing", written_, to_write_);
        if (trailer_verified(s, p->data)) {
            p->outcome = Outcome::kVerified;
            return;
        }
        // What the card has now decides how to write it again: the write
        // may not have happened, or happened in part.
        sectors_[static_cast<std::size_t>(s)] = probe(s);
        BlockPlan again = *p;
        again.action = Action::kLeft;
        plan_trailer(s, sectors_[static_cast<std::size_t>(s)], &again);
        if (again.action == Action::kEqual) {
            p->outcome = Outcome::kVerified;
            return;
        }
        if (attempt == 1 || again.action != Action::kWrite) {
            p->outcome = Outcome::kDiffers;
            throw Failure{kExitDiffers, job_.command + ": the trailer of sector " + std::to_string(s) +
                                            " (block " + std::to_string(p->block) +
                                            ") does not read back as " + job_.source +
                                            " says after a second write; " + std::to_string(written_) +
                                            " blocks written"};
        }
        ctx_.warn(job_.command + ": the trailer of sector " + std::to_string(s) +
                  " does not read back as written; writing again");
        p->write_mode = again.write_mode;
    }
}

// Block 0, last: the sector's keys may have changed with its trailer.
void Writer::write_block0(BlockPlan* p) {
    check_stop();
    sectors_[0] = probe(0);
    BlockPlan again = *p;
    again.action = Action::kLeft;
    plan_data(0, sectors_[0], &again);
    if (again.action == Action::kEqual) {
        p->outcome = Outcome::kEqual;
        return;
    }
    if (again.action != Action::kWrite)
        throw Failure{kExitLeft, job_.command + ": block 0: " + again.why};
    p->write_mode = again.write_mode;
    p->verify_mode = again.verify_mode;
    std::vector<BlockPlan*> run{p};
    write_run(run);
    const FieldCard field = card_in_field(ctx_, job_.command);
    const std::string want = hex(p->data, kUidSize, "");
    if (field.uid() != want)
        throw Failure{kExitDiffers, job_.command + ": block 0 written, but the card answers UID " +
                                        field.uid() + ", not " + want};
}

int Writer::run() {
    // Until the plan is made nothing is written; a stop asked then ends it
    // with nothing written, as one asked later ends it after the block in
    // hand.
    defer_stop_signals(true);
    try {
        const int code = run_plan_and_write();
        defer_stop_signals(false);
        return code;
    } catch (const Stop&) {
        interrupted_ = true;
    } catch (...) {
        defer_stop_signals(false);
        if (shown_progress_) std::fputs("\r\033[K", stderr);
        throw;
    }
    defer_stop_signals(false);
    return finish();
}

int Writer::run_plan_and_write() {
    const int sectors = job_.target.sectors();
    sectors_.resize(static_cast<std::size_t>(sectors));
    for (int s = 0; s < sectors; ++s) {
        bool any = false;
        for (int b = first_block(s); b <= trailer_of(s); ++b) any = any || in_scope(b);
        if (!any) continue;
        check_stop();
        progress("planning", s, sectors);
        sectors_[static_cast<std::size_t>(s)] = probe(s);
        for (int b = first_block(s); b <= trailer_of(s); ++b) {
            if (!in_scope(b)) continue;
            BlockPlan p;
            p.block = b;
            if (is_trailer(b))
                plan_trailer(s, sectors_[static_cast<std::size_t>(s)], &p);
            else
                plan_data(s, sectors_[static_cast<std::size_t>(s)], &p);
            plan_.push_back(p);
        }
    }
    if (shown_progress_) std::fputs("\r\033[K", stderr), shown_progress_ = false;
    for (const std::string& n : notes_) ctx_.warn(job_.command + ": " + n);
    int to_write = 0, equal = 0, left = 0;
    for (const BlockPlan& p : plan_) {
        (p.action == Action::kWrite ? to_write : p.action == Action::kEqual ? equal : left)++;
        if (job_.dry_run && !job_.compare_only && p.action != Action::kEqual)
            ctx_.say("  block %3d: %s\n", p.block,
                     p.action == Action::kWrite
                         ? (std::string("write with key ") + mode_name(p.write_mode) +
                            (p.verify_mode < 0 && !is_trailer(p.block) ? ", not verifiable after" : ""))
                               .c_str()
                         : ("left: " + p.why).c_str());
    }
    if (job_.compare_only) return finish();
    ctx_.say("plan: %d blocks to write, %d already as %s, %d left\n", to_write, equal,
             job_.source.c_str(), left);
    for (const BlockPlan& p : plan_)
        if (p.action == Action::kLeft)
            ctx_.warn(job_.command + ": " +
                      (is_trailer(p.block) ? "sector " + std::to_string(sector_of(p.block)) +
                                                 " (block " + std::to_string(p.block) + ")"
                                           : "block " + std::to_string(p.block)) +
                      ": " + p.why + "; left");
    if (job_.dry_run) return finish();
    to_write_ = to_write;
    if (left && !job_.partial) {
        for (BlockPlan& p : plan_)
            if (p.action == Action::kWrite) p.outcome = Outcome::kPending;
        ctx_.warn(job_.command + ": " + std::to_string(left) + " blocks cannot be written, so " +
                  "nothing is written (--partial writes the others)");
        return finish();
    }
    {
        // Data blocks of the whole card first, then the trailers: a run cut
        // during the data leaves every key and access bit as it was.
        std::vector<BlockPlan*> run;
        const auto flush = [&] {
            if (!run.empty()) write_run(run);
            run.clear();
        };
        for (BlockPlan& p : plan_) {
            if (p.action != Action::kWrite || is_trailer(p.block) || p.block == kManufacturerBlock) {
                flush();
                continue;
            }
            if (!run.empty() && (run.size() == 3 || run.back()->block + 1 != p.block ||
                                 sector_of(run.back()->block) != sector_of(p.block) ||
                                 run.back()->write_mode != p.write_mode ||
                                 run.back()->verify_mode != p.verify_mode))
                flush();
            run.push_back(&p);
        }
        flush();
        for (BlockPlan& p : plan_)
            if (p.action == Action::kWrite && is_trailer(p.block)) write_trailer(&p);
        for (BlockPlan& p : plan_)
            if (p.action == Action::kWrite && p.block == kManufacturerBlock) write_block0(&p);
    }
    defer_stop_signals(false);
    return finish();
}

const char* outcome_name(const BlockPlan& p) {
    switch (p.outcome) {
        case Outcome::kVerified: return "verified";
        case Outcome::kUnverifiable: return "written, not verifiable";
        case Outcome::kDiffers: return "differs";
        case Outcome::kEqual: return "equal";
        case Outcome::kLeft: return "left";
        case Outcome::kPending: break;
    }
    switch (p.action) {
        case Action::kEqual: return "equal";
        case Action::kLeft: return "left";
        case Action::kWrite: break;
    }
    return "to write";
}

int Writer::finish() {
    if (shown_progress_) std::fputs("\r\033[K", stderr), shown_progress_ = false;
    int verified = 0, unverifiable = 0, equal = 0, left = 0, pending = 0, differs = 0;
    std::vector<Json> blocks;
    std::vector<int> left_blocks;
    for (BlockPlan& p : plan_) {
        if (p.outcome == Outcome::kPending && p.action != Action::kWrite)
            p.outcome = p.action == Action::kEqual ? Outcome::kEqual : Outcome::kLeft;
        if (job_.compare_only && p.action != Action::kEqual) p.outcome = Outcome::kDiffers;
        switch (p.outcome) {
            case Outcome::kVerified: ++verified; break;
            case Outcome::kUnverifiable: ++unverifiable; break;
            case Outcome::kEqual: ++equal; break;
            case Outcome::kLeft: ++left; left_blocks.push_back(p.block); break;
            case Outcome::kDiffers: ++differs; left_blocks.push_back(p.block); break;
            case Outcome::kPending:
                // A dry run leaves nothing: it only says what it would write.
                if (!job_.dry_run) ++pending, left_blocks.push_back(p.block);
                break;
        }
        Json j;
        j.num("block", p.block).num("sector", sector_of(p.block));
        std::string result = outcome_name(p);
        std::replace(result.begin(), result.end(), ' ', '_');
        result.erase(std::remove(result.begin(), result.end(), ','), result.end());
        j.str("result", result);
        if (p.action == Action::kWrite) j.str("key_type", mode_name(p.write_mode));
        if (!p.why.empty()) j.str("why", p.why);
        blocks.push_back(j);
        if (job_.compare_only && p.action != Action::kEqual)
            ctx_.say("  block %3d differs: %s\n", p.block, p.why.c_str());
    }
    ctx_.out.str("file", job_.source)
        .num("written", written_)
        .num("verified", verified)
        .num("not_verifiable", unverifiable)
        .num("equal", equal)
        .num("left", left + pending + differs)
        .numbers("left_blocks", left_blocks)
        .boolean("interrupted", interrupted_)
        .boolean("dry_run", job_.dry_run)
        .list("blocks", blocks);
    if (job_.trailers && !job_.compare_only) ctx_.out.list("trailer_changes", changes_);
    if (job_.compare_only) {
        if (differs == 0) {
            ctx_.say("the card equals %s (%d blocks compared)\n", job_.source.c_str(), equal);
            return kExitOk;
        }
        ctx_.say("the card differs from %s in %d of %d blocks\n", job_.source.c_str(), differs,
                 differs + equal);
        return kExitDiffers;
    }
    if (interrupted_) {
        ctx_.warn(job_.command + ": interrupted: " + std::to_string(written_) +
                  " blocks written and read back, " + std::to_string(pending) +
                  " not yet; the same command finishes the job");
        return kExitInterrupted;
    }
    if (job_.dry_run) return left ? kExitLeft : kExitOk;
    if (written_ == 0 && left == 0 && pending == 0) {
        ctx_.say("the card already equals %s: nothing written\n", job_.source.c_str());
        return kExitOk;
    }
    ctx_.say("%s: %d blocks written (%d verified, %d written but not verifiable), %d already "
             "equal, %d left\n",
             job_.command.c_str(), written_, verified, unverifiable, equal, left + pending);
    if (unverifiable)
        ctx_.warn(job_.command + ": " + std::to_string(unverifiable) +
                  " blocks written, not verifiable: their access bits let no key known read them");
    return left + pending ? kExitLeft : kExitOk;
}

}  // namespace

int run_card_job(Context& ctx, const CardJob& job) {
    Writer w(ctx, job);
    return w.run();
}

}  // namespace pkm::tools
