/*
 * Asks the desktop's media players over the session bus whether one is playing, and pauses or
 * resumes them. In the bus backend a request sets one deadline, lists the names on the bus, then
 * queries the players one after another with the time that is left. A pause remembers the players
 * it stopped, so that a later play resumes just those. The scripted variant answers from values
 * set by its caller, behind the same interface.
 */
#include "platform/media.h"

#include <gio/gio.h>

#include <string>
#include <thread>

namespace platform::media {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";

// Clamped at zero because GDBus reads -1 as its own default timeout, so a passed deadline must not
// turn into a long wait. With 1.5 ms left the cast truncates to 1.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
}

class Mpris final : public Media {
public:
    // Takes over the caller's reference to the bus; the destructor releases it.
    explicit Mpris(GDBusConnection* bus) : bus_(bus) {}
    ~Mpris() override { g_object_unref(bus_); }

    std::optional<bool> is_playing(std::chrono::milliseconds timeout) override {
        const auto deadline = Clock::now() + timeout;
        auto names = players(deadline);
        if (!names) return std::nullopt;
        for (const auto& name : *names) {
            auto status = playback_status(name, deadline);
            // A timeout leaves the question open, so the answer is none, not false; an earlier
            // player found playing has already returned true.
            if (!status) return std::nullopt;
            if (*status == "Playing") return true;
        }
        return false;
    }

    bool send(Command command) override {
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        auto names = players(deadline);
        if (!names) return false;
        std::lock_guard lock(m_);
        if (command == Command::Pause) {
            // Each pause starts a new list, holding only players that were playing and accepted
            // the call. One that was already paused stays out and is not resumed later.
            paused_.clear();
            for (const auto& name : *names) {
                auto status = playback_status(name, deadline);
                if (status && *status == "Playing" && call(name, "Pause", deadline)) paused_.push_back(name);
            }
            return !paused_.empty();
        }
        // Play resumes the players we paused.
        bool any = false;
        // The call stands left of `||` so that it is made for each player even after one has
        // succeeded.
        for (const auto& name : paused_) any = call(name, "Play", deadline) || any;
        // Cleared whatever the calls returned, so a second play without a pause in between sends
        // nothing and returns false.
        paused_.clear();
        return any;
    }

private:
    std::optional<std::vector<std::string>> players(Clock::time_point deadline) {
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "ListNames", nullptr,
                                                      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                                                      remaining_ms(deadline), nullptr, &err);
        if (!reply) {
            if (err) g_error_free(err);
            return std::nullopt;
        }
        std::vector<std::string> out;
        GVariantIter* iter = nullptr;
        const gchar* name = nullptr;
        g_variant_get(reply, "(as)", &iter);
        // `&s` borrows the string from the reply, so matching names are copied before the reply is
        // released.
        while (g_variant_iter_loop(iter, "&s", &name)) {
            if (g_str_has_prefix(name, kPrefix)) out.emplace_back(name);
        }
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        return out;
    }

    std::optional<std::string> playback_status(const std::string& name, Clock::time_point deadline) {
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, name.c_str(), kPath, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", kPlayer, "PlaybackStatus"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
            remaining_ms(deadline), nullptr, &err);
        if (!reply) {
            // Read before the error is freed. Only a timeout gives none, which makes `is_playing`
            // give up; another error, such as a player that has just left the bus, gives an empty
            // status and the search goes on.
            const bool timed_out = err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
            if (err) g_error_free(err);
            if (timed_out) return std::nullopt;
            return std::string();  // a player that does not answer is not playing
        }
        GVariant* inner = nullptr;
        g_variant_get(reply, "(v)", &inner);
        std::string out = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) ? g_variant_get_string(inner, nullptr) : "";
        g_variant_unref(inner);
        g_variant_unref(reply);
        return out;
    }

    bool call(const std::string& name, const char* method, Clock::time_point deadline) {
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, name.c_str(), kPath, kPlayer, method, nullptr, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, remaining_ms(deadline), nullptr, &err);
        if (!reply) {
            if (err) g_error_free(err);
            return false;
        }
        g_variant_unref(reply);
        return true;
    }

    GDBusConnection* bus_;
    std::mutex m_;
    std::vector<std::string> paused_;
};

}  // namespace

std::shared_ptr<Media> make_mpris() {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        if (err) g_error_free(err);
        return nullptr;
    }
    return std::make_shared<Mpris>(bus);
}

// The delay is copied and the lock released before sleeping, so other threads can change the
// script meanwhile; `playing_` is read after the wait. A delay of 300 ms with a 200 ms timeout
// sleeps 200 and gives none, while a delay equal to the timeout still answers.
std::optional<bool> ScriptedMedia::is_playing(std::chrono::milliseconds timeout) {
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(m_);
        delay = delay_;
    }
    if (delay > timeout) {
        std::this_thread::sleep_for(timeout);
        return std::nullopt;
    }
    std::this_thread::sleep_for(delay);
    std::lock_guard lock(m_);
    return playing_;
}

bool ScriptedMedia::send(Command command) {
    std::lock_guard lock(m_);
    // Recorded before the result is decided, so `commands` also lists sends that were set to fail;
    // those leave `playing_` as it was.
    commands_.push_back(command);
    if (!send_ok_) return false;
    playing_ = command == Command::Play;
    return true;
}

void ScriptedMedia::set_playing(bool playing) {
    std::lock_guard lock(m_);
    playing_ = playing;
}
void ScriptedMedia::set_answer_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(m_);
    delay_ = delay;
}
void ScriptedMedia::set_send_result(bool ok) {
    std::lock_guard lock(m_);
    send_ok_ = ok;
}
std::vector<Command> ScriptedMedia::commands() {
    std::lock_guard lock(m_);
    return commands_;
}

}  // namespace platform::media
