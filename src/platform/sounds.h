// Our event-sound layer: named sounds looked up once and played at a volume.
// The Linux backend plays sound files through libcanberra; the recording
// library stands in for it in tests.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace platform::sounds {

class Sound {
public:
    virtual ~Sound() = default;
    virtual void stop() = 0;
    virtual void set_volume(float volume) = 0;  // 0 … 1
    virtual bool play() = 0;                    // false when it could not start
};

class Library {
public:
    virtual ~Library() = default;
    // The sound of that name, or null when there is none.
    virtual std::shared_ptr<Sound> named(const std::string& name) = 0;
};

// Sound files from the user's and the system's sound folders (a name is a
// file's base name, or one of the familiar alert names mapped onto the
// freedesktop theme), played through libcanberra.
std::shared_ptr<Library> make_canberra();

// Records what a test's sounds did.
class RecordingLibrary final : public Library, public std::enable_shared_from_this<RecordingLibrary> {
public:
    struct Play {
        std::string name;
        float volume;
        bool operator==(const Play&) const = default;
    };
    explicit RecordingLibrary(std::set<std::string> known) : known_(std::move(known)) {}
    std::shared_ptr<Sound> named(const std::string& name) override;

    std::vector<Play> plays();
    std::vector<std::string> lookups();
    void set_play_result(bool ok);

private:
    friend class RecordedSound;
    std::mutex m_;
    std::set<std::string> known_;
    std::vector<Play> plays_;
    std::vector<std::string> lookups_;
    bool play_ok_ = true;
};

}  // namespace platform::sounds
