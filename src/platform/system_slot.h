#pragma once
// The one instance of a desktop service that the process uses: the stand-in
// a test installed, else the real service, made on first use by `Make` (and
// not tried again when it could not be made, so a machine without a display
// asks once). Constant-initialised, so it can be asked during start-up from
// any file.
#include <memory>
#include <mutex>

namespace platform {

template <class T, std::shared_ptr<T> (*Make)()>
class SystemSlot {
public:
    constexpr SystemSlot() = default;

    std::shared_ptr<T> get() {
        std::lock_guard lock(mutex_);
        if (test_) return test_;
        if (!tried_) {
            tried_ = true;
            real_ = Make();
        }
        return real_;
    }

    // Installs a test's stand-in; an empty pointer gives the real one back.
    void set_for_tests(std::shared_ptr<T> standin) {
        std::lock_guard lock(mutex_);
        test_ = std::move(standin);
    }

private:
    std::mutex mutex_;
    std::shared_ptr<T> test_;
    bool tried_ = false;
    std::shared_ptr<T> real_;
};

}  // namespace platform
