// The program on a machine without a microphone: it starts, says so once,
// and stays up.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/audio_input.h"
#include "support/harness.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(ProgramWithoutMicrophone, StartsLogsTheMissingDeviceOnceAndStaysUp) {
    // The expected warning depends on there being no input device, so a machine with one skips
    // instead of failing.
    if (platform::audio_input::system_host()->default_input_device())
        GTEST_SKIP() << "this machine has an audio input device";
    testsupport::TempDir home;
    const fs::path log_file = home.path() / "Library/Application Support/kelvor-voice-agent/logs/app.log";
    {
        testsupport::Harness h(home.path());
        // The capture thread looks for the microphone right after start-up.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // A timeout only ends the loop; the count of one further down then fails and prints the
        // log.
        while (testsupport::read_file(log_file).find("No default input device found") == std::string::npos &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Still answering afterwards.
        auto reply = h.call("main", "get_config");
        EXPECT_TRUE(reply.contains("ok")) << reply.dump();
        ASSERT_EQ(h.finish(), 0);
    }
    const auto log = testsupport::read_file(log_file);
    // The log is read after the program has finished. One match in the whole text and one exact
    // warning line mean that the start-up warm is the only place that reports the missing device.
    EXPECT_EQ(count(log, "No default input device found"), 1u) << log;
    EXPECT_EQ(count(log, "WARN  [audio] could not warm the microphone's path: No default input device found\n"), 1u);
    EXPECT_NE(log.find("INFO  Kelvor Voice Agent started\n"), std::string::npos);
}

}  // namespace
