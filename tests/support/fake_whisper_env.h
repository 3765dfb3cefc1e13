// WHISPER_CPP_PATH pointed at the fake whisper server for one test.
#pragma once

#include "support/scoped_env.h"

namespace testsupport {

struct FakeWhisperOnPath : ScopedEnv {
    FakeWhisperOnPath() : ScopedEnv("WHISPER_CPP_PATH", KELVOR_FAKE_WHISPER_SERVER) {}
};

}  // namespace testsupport
