// An accessibility layer that stalls like a helper whose application does
// not answer: every call waits until the test lets the calls through (or a
// long bound passes), then answers as the layer it wraps. `calls` counts the
// calls that began, so a test can see that something did ask.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/accessibility.h"

namespace testsupport {

// Puts one gate in front of a wrapped backend: the forwarding overrides other than trusted() pass
// through stall() before they reach inner_. Callers block on their own threads, so the test needs
// another thread to call let_through(). The gate opens once and stays open, and later calls go
// straight on. The object must outlive any call still waiting, since that call uses m_ and cv_.
class StalledAccessibility final : public platform::accessibility::Backend {
public:
    explicit StalledAccessibility(std::shared_ptr<platform::accessibility::Backend> inner) : inner_(std::move(inner)) {}

    // Sets the flag under m_, so a caller between its check and its sleep can't miss the wake-up;
    // notify_all releases all the waiting calls, not just one.
    void let_through() {
        std::lock_guard l(m_);
        open_ = true;
        cv_.notify_all();
    }
    int calls() const { return calls_.load(); }

    // Neither waits nor counts, so a permission check answers at once even while the gate is shut.
    bool trusted() override { return inner_->trusted(); }
    template <class T>
    using R = platform::accessibility::Result<T>;
    using E = platform::accessibility::Element;
    using AxError = platform::accessibility::AxError;

    // The comma operator finishes stall() before the inner call starts and returns the inner
    // result, so the answer reflects the state after the wait.
    R<E> focused_element() override { return stall(), inner_->focused_element(); }
    R<E> application_focused_element(int pid) override { return stall(), inner_->application_focused_element(pid); }
    R<E> application_focused_window(int pid) override { return stall(), inner_->application_focused_window(pid); }
    R<E> window_of(const E& e) override { return stall(), inner_->window_of(e); }
    R<int> pid_of(const E& e) override { return stall(), inner_->pid_of(e); }
    R<E> parent(const E& e) override { return stall(), inner_->parent(e); }
    R<std::string> role(const E& e) override { return stall(), inner_->role(e); }
    R<std::string> toolkit(const E& e) override { return stall(), inner_->toolkit(e); }
    R<std::string> title(const E& e) override { return stall(), inner_->title(e); }
    R<std::u16string> value(const E& e) override { return stall(), inner_->value(e); }
    R<std::u16string> selected_text(const E& e) override { return stall(), inner_->selected_text(e); }
    R<platform::accessibility::Range> selected_text_range(const E& e) override {
        return stall(), inner_->selected_text_range(e);
    }
    R<std::u16string> string_for_range(const E& e, platform::accessibility::Range r) override {
        return stall(), inner_->string_for_range(e, r);
    }
    R<bool> is_settable(const E& e, platform::accessibility::Settable what) override {
        return stall(), inner_->is_settable(e, what);
    }
    R<platform::accessibility::Point> position(const E& e) override { return stall(), inner_->position(e); }
    R<platform::accessibility::Size> size(const E& e) override { return stall(), inner_->size(e); }
    R<platform::accessibility::Rect> bounds(const E& e) override { return stall(), inner_->bounds(e); }
    R<platform::accessibility::NodeAttributes> read_node(const E& e) override {
        return stall(), inner_->read_node(e);
    }
    AxError set_selected_text_range(const E& e, platform::accessibility::Range r) override {
        return stall(), inner_->set_selected_text_range(e, r);
    }
    AxError set_selected_text(const E& e, std::u16string_view text) override {
        return stall(), inner_->set_selected_text(e, text);
    }
    void set_application_flag(int pid, std::string_view attribute, bool on) override {
        stall();
        inner_->set_application_flag(pid, attribute, on);
    }
    AxError set_focused(const E& e) override { return stall(), inner_->set_focused(e); }

private:
    void stall() {
        // Counted before the wait, so calls() already reads 1 while the first call is still
        // blocked.
        ++calls_;
        std::unique_lock l(m_);
        // Waiting gives up m_, so several calls can stall together and let_through() can get in.
        // Each has its own limit: calls begun at 0 s and 10 s go on at 30 s and 40 s if the gate
        // stays shut. A timeout isn't reported as an error.
        cv_.wait_for(l, std::chrono::seconds(30), [&] { return open_; });
    }

    std::shared_ptr<platform::accessibility::Backend> inner_;
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
    // Atomic because it is raised and read without m_.
    std::atomic<int> calls_{0};
};

}  // namespace testsupport
