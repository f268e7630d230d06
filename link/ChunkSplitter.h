// Splits the received byte stream into chunks: a chunk starts with its first
// byte and ends when 20 ms pass without a new byte, or when 128 bytes have
// arrived. Fed byte counts and timestamps by the caller, so it holds no
// clock of its own and its tests need no sleeping.
#ifndef PKM_LINK_CHUNKSPLITTER_H
#define PKM_LINK_CHUNKSPLITTER_H

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace pkm::link {

class ChunkSplitter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kSilence{20};
    static constexpr std::size_t kCap = 128;  // bytes one chunk may gather
    static constexpr std::size_t kPublished = 96;  // bytes of it handed over

    void reset() { size_ = 0; }
    std::size_t size() const { return size_; }
    std::size_t room() const { return kCap - size_; }

    // `count` more bytes arrived at `now` (count <= room()).
    void feed(std::size_t count, Clock::time_point now) {
        if (count == 0) return;
        size_ += count;
        last_ = now;
    }

    bool complete(Clock::time_point now) const {
        return size_ != 0 && (size_ >= kCap || now - last_ >= kSilence);
    }

    // How long the receiver may sleep before the chunk could be complete;
    // negative (no limit) while nothing has been gathered.
    std::chrono::microseconds time_left(Clock::time_point now) const {
        if (size_ == 0) return std::chrono::microseconds(-1);
        if (size_ >= kCap) return std::chrono::microseconds(0);
        const auto left = std::chrono::ceil<std::chrono::microseconds>(last_ + kSilence - now);
        return left.count() < 0 ? std::chrono::microseconds(0) : left;
    }

    // Bytes to publish: the chunk, cut to 96.
    std::size_t published_size() const { return size_ < kPublished ? size_ : kPublished; }

private:
    std::size_t size_ = 0;
    Clock::time_point last_{};
};

}  // namespace pkm::link

#endif
