/*
 * Feeds a table of accelerator strings to shortcut_keys and compares the key names that come back,
 * where an empty list means the accelerator could not be read.
 */
#include <gtest/gtest.h>

#include "platform/framework.h"

TEST(ShortcutKeys, AnAcceleratorReadsAsTheKeysThisDesktopGrabs) {
    using Keys = std::vector<std::string>;
    const std::vector<std::pair<std::string, Keys>> cases = {
        {"CommandOrControl+Shift+M", {"Ctrl", "Shift", "M"}},  // the window's own: Control on X11
        {"CmdOrCtrl+KeyK", {"Ctrl", "K"}},
        {"shift+control+m", {"Ctrl", "Shift", "M"}},  // the desktop's order, whatever the accelerator's
        {"Option+Space", {"Alt", "Space"}},
        {"Command+Alt+Digit5", {"Alt", "Super", "5"}},
        {"Meta+F5", {"Super", "F5"}},
        {"Ctrl++", {"Ctrl", "+"}},
        {"M", {"M"}},
        {"Hyper+M", {}},
        {"Ctrl+", {}},
        {"", {}},
    };
    // The accelerator is streamed into the failure text, so a failing row names itself.
    for (const auto& [accelerator, keys] : cases)
        EXPECT_EQ(platform::framework::shortcut_keys(accelerator), keys) << accelerator;
}
