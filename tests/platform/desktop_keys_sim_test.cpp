#include "platform/desktop_keys_sim.h"

#include <gtest/gtest.h>

#include <thread>

#include "clipboard.h"
#include "keyboard.h"

namespace platform::desktop_keys_sim {
namespace {

using std::chrono::milliseconds;
using Fault = key_poster::SimPoster::PasteFault;

// The front application's field holds text with a caret; the keyboard
// worker pastes what is on the simulated clipboard there.
class SimDesktopPaste : public ::testing::Test {
protected:
    void SetUp() override {
        keys = install(desktop_sim::Desktop::create());
        field = keys->desktop->put_front_field({4100, "org.example.Editor", "Editor"}, u"Hi 😀 there", 6);
        worker = keyboard::KeyboardHandle::create(keys->poster);
        ASSERT_TRUE(clipboard::set_text("dear "));
    }
    void TearDown() override {
        key_events::set_system_for_tests(nullptr);
        key_poster::set_system_for_tests(nullptr);
        pasteboard::set_general_for_tests(nullptr);
    }
    desktop_sim::FieldState state() { return *keys->desktop->field(field); }

    std::shared_ptr<SimKeys> keys;
    desktop_sim::ElementId field = 0;
    keyboard::KeyboardHandle worker;
};

TEST_F(SimDesktopPaste, PastedTextLandsAtTheCaret) {
    EXPECT_EQ(worker.paste_gated(std::nullopt), false);
    EXPECT_EQ(state(), (desktop_sim::FieldState{u"Hi 😀 dear there", 11, 0}));
    ASSERT_TRUE(worker.type_text_exact("ñ", [] { return true; }));
    auto [tx, rx] = chan::make<uint32_t>();
    ASSERT_TRUE(worker.send(keyboard::BackspacesToPidCmd{4100, 2, std::move(tx)}));
    EXPECT_EQ(rx.recv(), 2u);
    EXPECT_EQ(state().value, u"Hi 😀 dearthere");
}

TEST_F(SimDesktopPaste, DroppedLateAndDuplicatedPastes) {
    // Dropped: the worker reports the ⌘V as posted; the field is unchanged.
    keys->poster->set_next_paste_fault(Fault::Drop);
    EXPECT_EQ(worker.paste_gated(std::nullopt), false);
    EXPECT_EQ(state().value, u"Hi 😀 there");
    // Late: posted at once, the text arrives later.
    keys->poster->set_next_paste_fault(Fault::Delay, 100);
    EXPECT_EQ(worker.paste_gated(std::nullopt), false);
    EXPECT_EQ(state().value, u"Hi 😀 there");
    for (int i = 0; i < 100 && state().value == u"Hi 😀 there"; ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(state().value, u"Hi 😀 dear there");
    // Duplicated: one ⌘V, the text twice.
    keys->poster->set_next_paste_fault(Fault::Duplicate);
    EXPECT_EQ(worker.paste_gated(std::nullopt), false);
    EXPECT_EQ(state().value, u"Hi 😀 dear dear dear there");
    EXPECT_EQ(state().caret, 21);
}

}  // namespace
}  // namespace platform::desktop_keys_sim
