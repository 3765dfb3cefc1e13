// A small first-in-first-out channel between threads: any number of senders,
// one receiver. The receiver learns when every sender is gone (closed), and a
// sender learns when the receiver is gone. A bounded channel (`make_bounded`)
// holds at most its capacity: `send` then waits for room, `try_send` never
// waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace chan {

template <class T>
struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::condition_variable space;  // bounded channels: room was made
    std::deque<T> queue;
    size_t capacity = 0;  // 0: unbounded
    int senders = 0;
    bool receiver_alive = true;
};

enum class TrySend { Sent, Full, Closed };

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State<T>> s) : state_(std::move(s)) { attach(); }
    Sender(const Sender& o) : state_(o.state_) { attach(); }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // Queues a value, waiting for room in a bounded channel; false when the
    // receiver is gone (the value is dropped).
    bool send(T value) const {
        if (!state_) return false;
        std::unique_lock lock(state_->mutex);
        if (state_->capacity > 0)
            state_->space.wait(lock, [&] {
                return !state_->receiver_alive || state_->queue.size() < state_->capacity;
            });
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(value));
        state_->cv.notify_all();
        return true;
    }
    // Queues a value without waiting: Full when a bounded channel has no
    // room, Closed when the receiver is gone; the value is dropped then.
    TrySend try_send(T value) const {
        if (!state_) return TrySend::Closed;
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return TrySend::Closed;
        if (state_->capacity > 0 && state_->queue.size() >= state_->capacity) return TrySend::Full;
        state_->queue.push_back(std::move(value));
        state_->cv.notify_all();
        return TrySend::Sent;
    }
    void reset() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) state_->cv.notify_all();
        }
        state_.reset();
    }
    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    std::shared_ptr<State<T>> state_;
};

enum class RecvStatus { Value, Timeout, Closed };

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State<T>> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        close();
        state_ = std::move(o.state_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Waits for the next value; none once every sender is gone and the queue
    // is empty.
    std::optional<T> recv() {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop_locked();
    }
    std::optional<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        return pop_locked();
    }
    // Waits at most `d`; `status` tells a time-out from a closed channel.
    std::optional<T> recv_for(std::chrono::steady_clock::duration d, RecvStatus& status) {
        std::unique_lock lock(state_->mutex);
        bool ready = state_->cv.wait_for(lock, d, [&] { return !state_->queue.empty() || state_->senders == 0; });
        if (!ready) {
            status = RecvStatus::Timeout;
            return std::nullopt;
        }
        auto v = pop_locked();
        status = v ? RecvStatus::Value : RecvStatus::Closed;
        return v;
    }
    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->queue.clear();
        state_->space.notify_all();
    }

private:
    std::optional<T> pop_locked() {
        if (state_->queue.empty()) return std::nullopt;
        T v = std::move(state_->queue.front());
        state_->queue.pop_front();
        if (state_->capacity > 0) state_->space.notify_one();
        return v;
    }
    std::shared_ptr<State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make() {
    auto s = std::make_shared<State<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

// A channel that holds at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_bounded(size_t capacity) {
    auto s = std::make_shared<State<T>>();
    s->capacity = capacity == 0 ? 1 : capacity;
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace chan
