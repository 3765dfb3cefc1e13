/*
 * Checks that applying a mode rewrites the preset fields of a config record according to the mode
 * stored in that record. Each test builds a default record, sets its mode, calls mode::apply on it
 * in place and compares fields. The cloud endpoint is derived from the platform address at the
 * moment of the call, so the second test moves that address and applies again.
 */
#include <gtest/gtest.h>

#include "auth.h"
#include "mode.h"
#include "pinning.h"
#include "platform_url.h"
#include "support/log_capture.h"

TEST(ModeApply, WritesThePresetOfTheRecordsModeOnly) {
    testsupport::LogCapture cap;
    auto local = config::AppConfig::make_default_for_ram(0);
    local.mode = config::AppMode::Local;
    // Starts as true so that the false expected after the local preset is a real change.
    local.cleanupEnabled = true;
    local.hotkey = "hold-option";
    local.model = "ggml-small.bin";
    auto before = local;
    mode::apply(local);
    EXPECT_EQ(local.sttBackend, config::SttBackend::Mlx);
    EXPECT_EQ(local.openaiEndpoint, "");
    EXPECT_FALSE(local.cleanupEnabled);
    EXPECT_EQ(local.model, "whisper-large-v3-turbo");
    EXPECT_EQ(local.streamingModel, "moonshine-base-en");
    EXPECT_EQ(local.cleanupModel, "gemma-2-2b");
    EXPECT_EQ(local.mode, config::AppMode::Local);
    EXPECT_EQ(local.hotkey, "hold-option");
    // Nothing outside the preset moved.
    auto only_preset = before;
    // Copying the six preset fields into the earlier copy makes the whole-record comparison fail
    // if apply touched anything else.
    only_preset.sttBackend = local.sttBackend;
    only_preset.openaiEndpoint = local.openaiEndpoint;
    only_preset.cleanupEnabled = local.cleanupEnabled;
    only_preset.model = local.model;
    only_preset.streamingModel = local.streamingModel;
    only_preset.cleanupModel = local.cleanupModel;
    EXPECT_EQ(local, only_preset);

    auto twice = local;
    mode::apply(twice);
    EXPECT_EQ(twice, local);

    // Starts from the record already holding the local values, so the cloud preset has to
    // overwrite them.
    auto cloud = local;
    cloud.mode = config::AppMode::Cloud;
    mode::apply(cloud);
    EXPECT_EQ(cloud.sttBackend, config::SttBackend::OpenAiCompatible);
    EXPECT_EQ(cloud.openaiEndpoint, platform_url::base_url() + "/v1");
    EXPECT_TRUE(cloud.cleanupEnabled);
    EXPECT_TRUE(cap.contains(logging::Level::Debug, "[mode] applying local -> backend Mlx"));
    EXPECT_TRUE(cap.contains(logging::Level::Debug, "[mode] applying cloud -> backend OpenAiCompatible"));
}

// The Cloud preset dictates to the platform the account signs in to: with
// the platform moved (as the tests do), the endpoint moves along and is one
// the device token may go to.
TEST(ModeApply, CloudEndpointFollowsTheAccountsPlatform) {
    struct MovedPlatform {
        MovedPlatform() { auth::set_server_url_for_tests("https://127.0.0.1:4443"); }
        ~MovedPlatform() { auth::set_server_url_for_tests(std::nullopt); }
    };
    auto cloud = config::AppConfig::make_default_for_ram(0);
    cloud.mode = config::AppMode::Cloud;
    {
        MovedPlatform moved;
        mode::apply(cloud);
        EXPECT_EQ(cloud.openaiEndpoint, "https://127.0.0.1:4443/v1");
        EXPECT_TRUE(pinning::is_platform(cloud.openaiEndpoint + "/dictate"));
    }
    // The record still holds the moved address here; only a second apply brings the endpoint back.
    mode::apply(cloud);
    EXPECT_EQ(cloud.openaiEndpoint, platform_url::base_url() + "/v1");
}
