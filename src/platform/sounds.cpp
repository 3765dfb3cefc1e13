/*
 * Finds named sounds as files on disk and plays them through libcanberra, with an in-memory
 * recorder as the other implementation. A lookup through the Canberra library tries the name as a
 * file and then its alias, and returns a sound that holds the file path, a playback id and the
 * library's context. Volume is kept in the sound and turned into decibels only when it is played.
 * The recording side shares one mutex-guarded library among its sounds, so each play is logged
 * there together with the volume set at that moment.
 */
#include "platform/sounds.h"

#include <canberra.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

namespace platform::sounds {

namespace fs = std::filesystem;

namespace {

// Familiar alert names and the freedesktop theme sounds that stand in for them.
const std::map<std::string, std::string>& aliases() {
    static const std::map<std::string, std::string> table = {
        {"Tink", "message"},           {"Pop", "bell"},
        {"Glass", "complete"},         {"Ping", "message-new-instant"},
        {"Basso", "dialog-error"},     {"Blow", "window-attention"},
        {"Bottle", "dialog-information"}, {"Frog", "dialog-warning"},
        {"Funk", "suspend-error"},     {"Hero", "service-login"},
        {"Morse", "audio-volume-change"}, {"Purr", "power-plug"},
        {"Sosumi", "window-question"}, {"Submarine", "phone-incoming-call"},
    };
    return table;
}

// Lists the folders in search order, the user's before the system's, so a user's file wins over a
// system file of the same name. An XDG_DATA_HOME that is unset or empty falls back to HOME, and
// with neither only the system folders remain.
std::vector<fs::path> sound_dirs() {
    std::vector<fs::path> dirs;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) {
        dirs.push_back(fs::path(data) / "sounds");
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        dirs.push_back(fs::path(home) / ".local/share/sounds");
    }
    dirs.push_back("/usr/share/sounds/freedesktop/stereo");
    dirs.push_back("/usr/share/sounds");
    return dirs;
}

std::optional<fs::path> find_file(const std::string& base) {
    for (const auto& dir : sound_dirs()) {
        for (const char* ext : {".oga", ".ogg", ".wav"}) {
            fs::path p = dir / (base + ext);
            // The error_code overload keeps an unreadable or absent folder from throwing, so the
            // search simply moves on.
            std::error_code ec;
            if (fs::is_regular_file(p, ec)) return p;
        }
    }
    return std::nullopt;
}

class CanberraSound final : public Sound {
public:
    CanberraSound(ca_context* ctx, fs::path file, uint32_t id) : ctx_(ctx), file_(std::move(file)), id_(id) {}
    void stop() override { ca_context_cancel(ctx_, id_); }
    void set_volume(float volume) override { volume_ = volume; }
    // Amplitude becomes decibels as 20·log10(volume): 1.0 gives 0.00 and 0.5 gives -6.02. Zero has
    // no finite logarithm, so zero and below use -100 instead.
    bool play() override {
        // libcanberra takes the volume in decibels.
        const double db = volume_ <= 0.0f ? -100.0 : 20.0 * std::log10(static_cast<double>(volume_));
        char db_text[32];
        std::snprintf(db_text, sizeof db_text, "%.2f", db);
        return ca_context_play(ctx_, id_, CA_PROP_MEDIA_FILENAME, file_.c_str(), CA_PROP_CANBERRA_VOLUME, db_text,
                               CA_PROP_CANBERRA_CACHE_CONTROL, "never", nullptr) == CA_SUCCESS;
    }

private:
    // Borrowed from the Canberra object that made this sound, which also destroys it.
    ca_context* ctx_;
    fs::path file_;
    uint32_t id_;
    float volume_ = 1.0f;
};

class Canberra final : public Library {
public:
    Canberra() {
        if (ca_context_create(&ctx_) != CA_SUCCESS) ctx_ = nullptr;
        if (ctx_) ca_context_change_props(ctx_, CA_PROP_APPLICATION_NAME, "Tovira", nullptr);
    }
    ~Canberra() override {
        if (ctx_) ca_context_destroy(ctx_);
    }
    std::shared_ptr<Sound> named(const std::string& name) override {
        if (!ctx_) return nullptr;
        auto file = find_file(name);
        // The literal name goes first, so a file called Glass is preferred over the alias
        // complete.
        if (!file) {
            auto alias = aliases().find(name);
            if (alias != aliases().end()) file = find_file(alias->second);
        }
        if (!file) return nullptr;
        return std::make_shared<CanberraSound>(ctx_, *file, next_id_++);
    }

private:
    ca_context* ctx_ = nullptr;
    uint32_t next_id_ = 1;
};

}  // namespace

std::shared_ptr<Library> make_canberra() { return std::make_shared<Canberra>(); }

// Stays outside the unnamed namespace because the header befriends
// platform::sounds::RecordedSound; inside it, this would be a different class without access to
// the private members.
class RecordedSound final : public Sound {
public:
    RecordedSound(std::shared_ptr<RecordingLibrary> lib, std::string name) : lib_(std::move(lib)), name_(std::move(name)) {}
    void stop() override {}
    void set_volume(float volume) override { volume_ = volume; }
    bool play() override {
        std::lock_guard lock(lib_->m_);
        lib_->plays_.push_back({name_, volume_});
        return lib_->play_ok_;
    }

private:
    std::shared_ptr<RecordingLibrary> lib_;
    std::string name_;
    float volume_ = 1.0f;
};

std::shared_ptr<Sound> RecordingLibrary::named(const std::string& name) {
    std::lock_guard lock(m_);
    // Logged before the check, so lookups of unknown names are recorded too.
    lookups_.push_back(name);
    if (!known_.contains(name)) return nullptr;
    // shared_from_this needs the library to be owned by a shared_ptr already; the sound then keeps
    // it alive.
    return std::make_shared<RecordedSound>(shared_from_this(), name);
}

std::vector<RecordingLibrary::Play> RecordingLibrary::plays() {
    std::lock_guard lock(m_);
    return plays_;
}
std::vector<std::string> RecordingLibrary::lookups() {
    std::lock_guard lock(m_);
    return lookups_;
}
void RecordingLibrary::set_play_result(bool ok) {
    std::lock_guard lock(m_);
    play_ok_ = ok;
}

}  // namespace platform::sounds
