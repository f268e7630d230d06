// Turns on one link, in the order the calls arrived: a ticket lock. A call
// draws a ticket and runs when every ticket drawn before it has run, so no
// call waits longer than the calls ahead of it take (a plain mutex lets a
// thread that has just let go take it again, and a waiting call can be
// passed over for seconds). Closing draws from a queue of its own that goes
// ahead of every waiting call: it is to end the link, not to wait its turn
// behind commands that would only answer 1 once it has.
//
// Nothing here allocates; a turn is taken and given back under one mutex,
// and the waiters sleep on one condition variable.
#ifndef PKM_API_TURNS_H
#define PKM_API_TURNS_H

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace pkm::api {

class Turns {
public:
    enum class Kind { kCall, kClose };

    // A place in the queue, drawn at construction, the turn itself taken
    // by wait() (or at construction, by Turn below); given back when the
    // ticket ends.
    class Ticket {
    public:
        Ticket(Turns& turns, Kind kind) : turns_(turns), kind_(kind), number_(turns.draw(kind)) {}
        ~Ticket() {
            if (held_) turns_.give_back();
        }
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        void wait() {
            turns_.wait_for(kind_, number_);
            held_ = true;
        }

    private:
        Turns& turns_;
        Kind kind_;
        uint64_t number_;
        bool held_ = false;
    };

    // The common case: draw, wait, and hold for the scope.
    class Turn {
    public:
        explicit Turn(Turns& turns, Kind kind = Kind::kCall) : ticket_(turns, kind) { ticket_.wait(); }

    private:
        Ticket ticket_;
    };

    // Tickets drawn and not yet given back (waiting or running): for tests.
    unsigned outstanding() {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<unsigned>((next_[0] - served_[0]) + (next_[1] - served_[1])) +
               (busy_ ? 1u : 0u);
    }

private:
    static int index(Kind kind) { return kind == Kind::kClose ? 1 : 0; }

    uint64_t draw(Kind kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        return next_[index(kind)]++;
    }

    void wait_for(Kind kind, uint64_t number) {
        const int q = index(kind);
        std::unique_lock<std::mutex> lock(mutex_);
        // A call waits while a close is waiting; a close only for the turn
        // in progress and for closes drawn before it.
        cond_.wait(lock, [&] {
            if (busy_ || served_[q] != number) return false;
            return q == 1 || next_[1] == served_[1];
        });
        ++served_[q];
        busy_ = true;
    }

    void give_back() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            busy_ = false;
        }
        cond_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    uint64_t next_[2] = {0, 0};    // next ticket to draw, per queue
    uint64_t served_[2] = {0, 0};  // tickets that have had their turn
    bool busy_ = false;            // a turn is in progress
};

}  // namespace pkm::api

#endif
