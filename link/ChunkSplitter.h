// Splits the received byte stream into chunks: a chunk starts with its first
// byte and ends when 20 ms pass without a new byte, or when 128 bytes have
// arrived. Fed byte counts and timestamps by the caller, so it holds no
// clock of its own and its tests need no sleeping.
//
// With frame hand-off on (the library's own link only), a chunk also ends
// after a short quiet when the bytes gathered so far are a whole answer:
// the lone acknowledgement byte, or a frame that checks out at the length
// its own length byte gives. Anything else still waits for the silence.
#ifndef PKM_LINK_CHUNKSPLITTER_H
#define PKM_LINK_CHUNKSPLITTER_H

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "protocol/frame.h"

namespace pkm::link {

// The link's fixed numbers, which a program probing a line itself uses too:
// the reader's line (19200 baud, 8 data bits, no parity, one stop bit), how
// long ReadCom waits for a chunk, and how long WriteCom may take to send.
constexpr unsigned kLineBaud = 19200;
constexpr unsigned kLineDataBits = 8;
constexpr unsigned kLineStopBits = 1;
constexpr std::chrono::milliseconds kChunkWait{1000};
constexpr std::chrono::milliseconds kWriteLimit{40};

class ChunkSplitter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kSilence{20};
    // The short quiet that closes a whole answer. A byte takes 0.52 ms at
    // 19200 baud (10 bits) and the bytes of one burst follow each other
    // back to back, so 2 ms is almost four byte times without a byte: no
    // byte of the same burst is still on its way. Measured (bench_link), the
    // gaps a reader sees inside a burst paced at 19200 are 0.52 ms median,
    // 0.67 ms at most. It can only cut off bytes that follow an answer that
    // is already whole; a burst that is not yet whole is never closed by it,
    // and a receiver that wakes late finds the next byte waiting and keeps
    // gathering (see quiet_ended).
    static constexpr std::chrono::microseconds kQuiet{2000};
    static constexpr std::size_t kCap = 128;  // bytes one chunk may gather
    static constexpr std::size_t kPublished = 96;  // bytes of it handed over

    ChunkSplitter() = default;
    explicit ChunkSplitter(bool frame_handoff) : frame_handoff_(frame_handoff) {}

    void reset() {
        size_ = 0;
        whole_ = false;
    }
    std::size_t size() const { return size_; }
    std::size_t room() const { return kCap - size_; }
    // The gathered bytes are a whole answer (hand-off on only).
    bool whole() const { return whole_; }

    // `count` more bytes arrived at `now` (count <= room()). `gathered`, when
    // given, holds the chunk's bytes from its first, size() of them after
    // this call; without it the chunk is never taken for a whole answer.
    void feed(std::size_t count, Clock::time_point now, const uint8_t* gathered = nullptr) {
        if (count == 0) return;
        size_ += count;
        last_ = now;
        whole_ = frame_handoff_ && gathered != nullptr && protocol::answer_whole(gathered, size_);
    }

    // The chunk ends now, whatever may be waiting to be read: 20 ms of
    // silence, or the cap.
    bool complete(Clock::time_point now) const {
        return size_ != 0 && (size_ >= kCap || now - last_ >= kSilence);
    }

    // The chunk may end now, but only if no further byte waits to be read:
    // a whole answer followed by the short quiet. A byte that is already
    // waiting when the receiver looks (it may wake late) could belong to the
    // same burst, so it is gathered instead of being split off on a guess.
    bool quiet_ended(Clock::time_point now) const {
        return whole_ && size_ != 0 && now - last_ >= kQuiet;
    }

    // How long the receiver may sleep before the chunk could end; negative
    // (no limit) while nothing has been gathered. Zero once the chunk is
    // complete; for a whole answer past its quiet, also zero: a look at the
    // line without waiting.
    std::chrono::microseconds time_left(Clock::time_point now) const {
        if (size_ == 0) return std::chrono::microseconds(-1);
        if (size_ >= kCap) return std::chrono::microseconds(0);
        const auto end = last_ + (whole_ ? std::chrono::microseconds(kQuiet) : kSilence);
        const auto left = std::chrono::ceil<std::chrono::microseconds>(end - now);
        return left.count() < 0 ? std::chrono::microseconds(0) : left;
    }

    // When the chunk ends if no further byte comes: its quiet's end for a
    // whole answer, else its silence's end (at once at the cap). Only while
    // size() is not 0.
    Clock::time_point ends_at() const {
        if (size_ >= kCap) return last_;
        return whole_ ? last_ + kQuiet : last_ + kSilence;
    }
    Clock::time_point last() const { return last_; }

    // complete() || quiet_ended() for a chunk known only by these figures
    // (the link hands one to a waiting caller, who closes it): size bytes,
    // whole or not, the last at `last`. `more_waiting` is asked only when
    // the answer hangs on it: whether a further byte waits to be read.
    template <typename MoreWaiting>
    static bool ends(std::size_t size, bool whole, Clock::time_point last, Clock::time_point now,
                     MoreWaiting more_waiting) {
        if (size == 0) return false;
        if (size >= kCap || now - last >= kSilence) return true;
        return whole && now - last >= kQuiet && !more_waiting();
    }

    // Bytes to publish: the chunk, cut to 96.
    std::size_t published_size() const { return size_ < kPublished ? size_ : kPublished; }

private:
    bool frame_handoff_ = false;
    bool whole_ = false;
    std::size_t size_ = 0;
    Clock::time_point last_{};
};

}  // namespace pkm::link

#endif
