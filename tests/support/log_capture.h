// Captures log records for a test and restores the previous state afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging.h"

namespace testsupport {

// Code under test logs through the global logging functions into a shared CaptureLogger, which
// stores owned records under a mutex. LogCapture puts that logger in place, keeps its own
// reference to it, and answers queries from copied snapshots, so a query sees only what was logged
// before it.
struct Record {
    logging::Level level;
    std::string target;
    std::string message;
};

class CaptureLogger : public logging::Logger {
public:
    // Turns nothing down itself; LogCapture narrows the capture through the global maximum level
    // instead.
    bool enabled(logging::Level, std::string_view) const override { return true; }
    void log(logging::Level level, std::string_view target, std::string_view message) override {
        std::lock_guard lock(mutex_);
        // The views are copied into strings because they need not outlive this call.
        records_.push_back({level, std::string(target), std::string(message)});
    }
    std::vector<Record> records() const {
        std::lock_guard lock(mutex_);
        // The copy is made while the lock is held, so callers can iterate it while other threads
        // go on logging.
        return records_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

// Installs a capturing logger at the given level for the life of the object.
class LogCapture {
public:
    // The old level is read in the initializer list, before the body overwrites it.
    explicit LogCapture(logging::Level level = logging::Level::Trace)
        : logger_(std::make_shared<CaptureLogger>()), previous_level_(logging::max_level()) {
        logging::replace_logger_for_tests(logger_);
        logging::set_max_level(level);
    }
    ~LogCapture() {
        logging::replace_logger_for_tests(nullptr);
        logging::set_max_level(previous_level_);
    }
    std::vector<Record> records() const { return logger_->records(); }
    // Matches the level exactly: asking for one level leaves out more severe records too.
    std::vector<std::string> messages(logging::Level level) const {
        std::vector<std::string> out;
        for (auto& r : logger_->records())
            if (r.level == level) out.push_back(r.message);
        return out;
    }
    // An empty needle matches once one record of that level exists.
    bool contains(logging::Level level, const std::string& needle) const {
        for (auto& m : messages(level))
            if (m.find(needle) != std::string::npos) return true;
        return false;
    }
    // Whether any line, at any level, holds `needle`.
    bool contains(const std::string& needle) const {
        for (auto& r : logger_->records())
            if (r.message.find(needle) != std::string::npos) return true;
        return false;
    }

private:
    std::shared_ptr<CaptureLogger> logger_;
    logging::Level previous_level_;
};

}  // namespace testsupport
