// WHISPER_CPP_PATH pointed at the fake whisper server for one test.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>


namespace testsupport {

class FakeWhisperOnPath {
public:
    FakeWhisperOnPath() {
        if (const char* old = std::getenv("WHISPER_CPP_PATH")) previous_ = old;
        ::setenv("WHISPER_CPP_PATH", KELVOR_FAKE_WHISPER_SERVER, 1);
    }
    ~FakeWhisperOnPath() {
        if (previous_) ::setenv("WHISPER_CPP_PATH", previous_->c_str(), 1);
        else ::unsetenv("WHISPER_CPP_PATH");
    }
    FakeWhisperOnPath(const FakeWhisperOnPath&) = delete;
    FakeWhisperOnPath& operator=(const FakeWhisperOnPath&) = delete;

private:
    std::optional<std::string> previous_;
};

}  // namespace testsupport
