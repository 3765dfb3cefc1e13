// Counts the accessibility calls an application is asked, as the bus sees
// them: a monitor on the desktop's accessibility bus (the D-Bus Monitoring
// interface) counts every method call addressed to the application's
// connections, by method name, whoever sends it. Needs the session bus the
// accessibility bus is announced on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMessage GDBusMessage;

namespace testsupport {

class BusCallCounter {
public:
    // Watches the calls to the process `pid`; the application must already
    // be on the accessibility bus.
    explicit BusCallCounter(int pid);
    ~BusCallCounter();
    BusCallCounter(const BusCallCounter&) = delete;
    BusCallCounter& operator=(const BusCallCounter&) = delete;

    // Empty when watching, else why not.
    const std::string& error() const { return error_; }

    // The calls seen since the last `take` (or the start), by method name,
    // once every call sent before this one has been seen; then starts again.
    // Empty with `ok` false when the bus did not catch up within `limit`.
    std::map<std::string, uint64_t> take(bool* ok = nullptr,
                                         std::chrono::milliseconds limit = std::chrono::seconds(5));

    static uint64_t total(const std::map<std::string, uint64_t>& counts);

private:
    static GDBusMessage* filter(GDBusConnection* c, GDBusMessage* m, int incoming, void* self);

    std::string error_;
    GDBusConnection* control_ = nullptr;
    GDBusConnection* monitor_ = nullptr;
    unsigned filter_id_ = 0;
    std::set<std::string> names_;  // the application's connections

    std::mutex m_;
    std::condition_variable cv_;
    std::map<std::string, uint64_t> counts_;
    uint64_t marker_sent_ = 0, marker_seen_ = 0;
};

}  // namespace testsupport
