#include "refine.h"

#include <gtest/gtest.h>

#include <thread>

#include "app.h"
#include "auth.h"
#include "correction.h"
#include "finalize/exit_hooks.h"
#include "platform/panels.h"
#include "support/auth_env.h"
#include "support/eventually.h"
#include "support/writer_faults.h"
#include "textunits.h"

using namespace std::chrono_literals;

namespace refine_test {

using testsupport::eventually;
using testsupport::writer::Desk;
using testsupport::writer::kPid;
namespace panels = platform::panels;
namespace fw = platform::framework;
using Json = nlohmann::json;

TEST(RefineRequestBody, KeysAndWhatIsLeftOut) {
    stt::StyleContext plain;
    plain.style = "casual";
    auto body = refine::request_body("see you", "  ", plain, "en", "d-1", std::string(""));
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, Json({{"dictation_id", "d-1"},
                           {"language", "en"},
                           {"text", "see you"},
                           {"tone", "casual"},
                           {"tone_prompt", ""}}));
    EXPECT_EQ(body->dump().find("\"dictation_id\""), 1u) << "keys in alphabetical order";

    stt::StyleContext full = plain;
    full.style_prompt = "warm";
    full.translate_to = "de";
    full.polish = "light";
    full.app = stt::AppRef{"org.example.Mail", std::string("Mail")};
    body = refine::request_body("see you", "see you", full, "en", "d-2", std::string("k-9"));
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["transcript"], "see you");
    EXPECT_EQ((*body)["tone_prompt"], "warm");
    EXPECT_EQ((*body)["translate_to"], "de");
    EXPECT_EQ((*body)["polish"], "light");
    EXPECT_EQ((*body)["app"], *full.app->to_json());
    EXPECT_EQ((*body)["refine_key"], "k-9");

    // An application without an id gives no "app".
    full.app = stt::AppRef{"", std::string("Mail")};
    EXPECT_FALSE(refine::request_body("x", "", full, "en", "d", std::nullopt)->contains("app"));

    EXPECT_FALSE(refine::request_body(" \n\t", "t", plain, "en", "d", std::nullopt)) << "blank";
    // The bound counts characters, not bytes.
    std::string longest;
    for (int i = 0; i < 20000; ++i) longest += "é";
    EXPECT_TRUE(refine::request_body(longest, "", plain, "en", "d", std::nullopt));
    EXPECT_FALSE(refine::request_body(longest + "a", "", plain, "en", "d", std::nullopt));
}

TEST(RefineSameText, Normalise) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const Case& c : std::vector<Case>{{"see  you\ttomorrow.", "see you tomorrow"},
                                           {"  see you tomorrow  ", "see you tomorrow"},
                                           {"wait..", "wait."},
                                           {"See You", "See You"},
                                           {" \n\u00a0 ", ""},
                                           {"a\u2003b", "a b"}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(refine::same_text::normalise(c.in), c.out);
    }
}

TEST(RefinePanelClass, DeclaredOncePerName) {
    const auto& first = refine::panel::class_with_method("KelvorRefineUseTarget", "use_this:");
    const auto& again = refine::panel::class_with_method("KelvorRefineUseTarget", "other:");
    EXPECT_EQ(&first, &again);
    EXPECT_EQ(again.methods, std::vector<std::string>{"use_this:"});
    EXPECT_EQ(again.superclass, "NSObject");
    const auto& keep = refine::panel::class_with_method("KelvorRefineKeepTarget", "keep_mine:");
    EXPECT_NE(&keep, &first);
    EXPECT_EQ(keep.methods, std::vector<std::string>{"keep_mine:"});
}

// The platform signed in, the simulated desktop with the dictation written
// in the editor's field (caret after it), the keyboard in the application
// state, recorded panels and a running main loop; the offer's showing is
// a minute with a 10 ms watch, so that an offer a test decides is never
// ended by its time on a loaded machine (the test of the expiry shortens it).
class RefineOffer : public ::testing::Test {
protected:
    static constexpr const char* kWritten = "see you tomorrow";
    static constexpr const char* kBetter = "See you tomorrow!";

    RefineOffer() {
        token = env.seed_session("a@example.com");
        panels::set_system(kit);
        refine::reset_for_tests();
        refine::set_timing_for_tests({60s, 10ms});
        // The panel is made once and kept for the process. One an earlier
        // test left up (an offer it never decided, or a hide that came after
        // its reset) goes now, so that a panel on the screen is this test's.
        if (auto p = refine::panel_view()) {
            p->set("visible", false);
            p->set("alpha", 0.0);
        }
        state->keyboard = std::make_shared<const keyboard::KeyboardHandle>(*d.keyboard);
        env.app.manage(state);
        loop = std::thread([this] { env.app.run(); });
    }
    // Also after a failed assertion: no thread of an offer may outlive the
    // application it posts to, and no later test reaches the offer through
    // the finalization's slots.
    ~RefineOffer() override {
        finalize::exit_hooks::reset();
        if (!refine::reset_for_tests(60s)) {
            ADD_FAILURE() << "a thread of an offer still runs after a minute; its application cannot go";
            std::abort();
        }
        correction::live::reset_for_tests();
        env.app.request_exit(0);
        loop.join();
        panels::set_system(nullptr);
    }

    agent::Target target() {
        return {axcaret::macos::focused_element(), std::string("org.example.Editor"), kPid};
    }
    // Asks for a clearer version of the field's dictation; the platform
    // answers `answer`.
    void offer(Json answer, const std::string& written = kWritten) {
        env.platform.set_tool_answer("/v1/refine", std::move(answer));
        stt::StyleContext style;
        style.style = "casual";
        auto body = refine::request_body(written, written, style, "en", "d-1", std::nullopt);
        ASSERT_TRUE(body);
        refine::offer(env.app, auth::server_url(), secret::SecretString(token), *body, written, target());
    }
    static Json changed(const std::string& text, std::optional<std::string> id) {
        Json a = {{"changed", true}, {"text", text}};
        if (id) a["refine_id"] = *id;
        return a;
    }
    bool shown() {
        auto p = refine::panel_view();
        return p && panels::panel_shown(*p);
    }
    // The main loop's answers are kept apart from the caller's frame: a task
    // that runs after the wait gave up writes nowhere stale.
    bool shows(const std::string& text) {
        auto yes = std::make_shared<bool>(false);
        fw::on_main_thread_sync(env.app, [yes, text] {
            auto p = refine::panel_view();
            if (!p || !panels::panel_shown(*p)) return;
            const Json seen = panels::describe_panel(*p);
            for (auto& l : seen["labels"])
                if (l == text) *yes = true;
        }, 60s);
        return *yes;
    }
    void press(const std::string& name) {
        auto pressed = std::make_shared<bool>(false);
        ASSERT_TRUE(fw::on_main_thread_sync(env.app, [pressed, name] {
            auto p = refine::panel_view();
            if (!p) return;
            auto buttons = panels::shown_buttons_named(*p, name);
            if (buttons.size() != 1) return;
            buttons.front()->click();
            *pressed = true;
        }, 60s));
        ASSERT_TRUE(*pressed) << name;
    }
    std::vector<Json> outcomes(const std::string& id) {
        std::vector<Json> out;
        for (auto& r : env.platform.tool_requests("/v1/refine/" + id + "/outcome")) out.push_back(r.body);
        return out;
    }
    // Every thread of the offers ended: no report can come after this.
    void settle() { ASSERT_TRUE(refine::wait_idle_for_tests(20s)); }
    // The offer was decided and its panel is gone, so the next offer's
    // showing is its own and not the last one's hide still on its way.
    void decided() {
        settle();
        ASSERT_TRUE(eventually([&] { return !shown(); }));
    }

    testsupport::AuthEnv env;
    Desk d{textunits::to_utf16(kWritten)};
    std::shared_ptr<panels::RecordingKit> kit = std::make_shared<panels::RecordingKit>();
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
    std::string token;
    std::thread loop;
};

TEST_F(RefineOffer, UseThisReplacesTheDictationAndReportsUsedOnce) {
    offer(changed(kBetter, "r1"));
    ASSERT_TRUE(eventually([&] { return shown(); }));
    EXPECT_TRUE(shows(kBetter));
    auto requests = env.platform.tool_requests("/v1/refine");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].authorization, "Bearer " + token);
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "[refine] offered 17 chars for a 16 char dictation (id r1)"));
    {
        auto p = refine::panel_view();
        EXPECT_EQ(p->get("accessibility_label"), std::string("A clearer version: ") + kBetter);
        const Json seen = panels::describe_panel(*p);
        EXPECT_NE(seen["labels"].dump().find("A clearer version"), std::string::npos) << seen.dump();
    }

    press("Use this");
    ASSERT_TRUE(eventually([&] { return outcomes("r1").size() == 1; }));
    EXPECT_EQ(d.value(), kBetter);
    EXPECT_EQ(outcomes("r1")[0]["outcome"], "used");
    EXPECT_TRUE(outcomes("r1")[0]["shown_ms"].is_number_unsigned());
    EXPECT_TRUE(eventually([&] { return !shown(); }));
    EXPECT_TRUE(eventually([] { return correction::live::following_for_tests(); }))
        << "the suggestion is followed for corrections";
    settle();
    EXPECT_EQ(outcomes("r1").size(), 1u);
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "[refine] outcome used after"));
}

// Controls and direction overrides of a suggestion never reach the panel
// or the field.
TEST_F(RefineOffer, TheSuggestionComesWithoutControls) {
    const std::string clean = "See you[1m tomorrow!";
    offer(changed(std::string("See") + '\0' + " you\x1b[1m\b tomorrow!\u202E\r", "r7"));
    ASSERT_TRUE(eventually([&] { return shown(); }));
    EXPECT_TRUE(shows(clean));
    press("Use this");
    ASSERT_TRUE(eventually([&] { return outcomes("r7").size() == 1; }));
    EXPECT_EQ(d.value(), clean);
    settle();
}

TEST_F(RefineOffer, UseThisAcceptsSpacesBeforeTheCaretAndKeepsThem) {
    d.desktop->set_field(d.field, {textunits::to_utf16(std::string(kWritten) + "  "), 18, 0});
    offer(changed(kBetter, "r1"));
    ASSERT_TRUE(eventually([&] { return shown(); }));
    press("Use this");
    ASSERT_TRUE(eventually([&] { return outcomes("r1").size() == 1; }));
    EXPECT_EQ(outcomes("r1")[0]["outcome"], "used");
    EXPECT_EQ(d.value(), std::string(kBetter) + "  ");
}

// Use this when the written text is no longer right before the caret:
// nothing is touched and the offer counts as dismissed.
TEST_F(RefineOffer, UseThisRefusedLeavesTheFieldAndReportsDismissedOnce) {
    struct Case {
        const char* name;
        std::function<void(Desk&)> change;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"the user typed after the dictation", [](Desk& d) { d.desktop->insert_text(u" ok"); },
         "the pasted text is not before the caret"},
        {"the user selected part of it",
         [](Desk& d) { d.desktop->set_field(d.field, {d.desktop->field(d.field)->value, 0, 3}); },
         "something else is selected"},
        {"the field's text cannot be read", [](Desk& d) { d.desktop->fail_reads_for(60s); },
         "the field's text cannot be read"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "r" + std::to_string(++n);
        d.desktop->set_field(d.field, {textunits::to_utf16(kWritten), 16, 0});
        offer(changed(kBetter, id));
        ASSERT_TRUE(eventually([&] { return shown() && shows(kBetter); }));
        c.change(d);
        const std::string before = textunits::to_utf8(d.desktop->field(d.field)->value);
        press("Use this");
        ASSERT_TRUE(eventually([&] { return outcomes(id).size() == 1; }));
        d.desktop->fail_reads_for(0ms);
        EXPECT_EQ(outcomes(id)[0]["outcome"], "dismissed");
        EXPECT_TRUE(env.logs.contains(logging::Level::Warn, std::string("[refine] not used: ") + c.reason));
        EXPECT_EQ(textunits::to_utf8(d.desktop->field(d.field)->value), before);
        EXPECT_EQ(d.pastes_posted(), 0);
        EXPECT_TRUE(eventually([&] { return !shown(); }));
        settle();
        EXPECT_EQ(outcomes(id).size(), 1u);
    }
}

// Keep mine, the focus leaving the field, and no decision: each reported
// once, with its outcome, and the panel goes.
TEST_F(RefineOffer, EveryOtherEndIsReportedOnce) {
    offer(changed(kBetter, "keep"));
    ASSERT_TRUE(eventually([&] { return shown(); }));
    press("Keep mine");
    ASSERT_TRUE(eventually([&] { return outcomes("keep").size() == 1; }));
    EXPECT_EQ(outcomes("keep")[0]["outcome"], "dismissed");
    EXPECT_EQ(d.value(), kWritten);
    EXPECT_TRUE(eventually([&] { return !shown(); }));
    settle();

    offer(changed(kBetter, "focus"));
    ASSERT_TRUE(eventually([&] { return shown(); }));
    d.other_app_takes_focus();
    ASSERT_TRUE(eventually([&] { return outcomes("focus").size() == 1; }));
    EXPECT_EQ(outcomes("focus")[0]["outcome"], "dismissed");
    EXPECT_TRUE(eventually([&] { return !shown(); }));
    settle();
    d.desktop->activate(kPid);
    d.desktop->focus(d.field);
    ASSERT_TRUE(eventually([&] { return d.desktop->front() && d.desktop->front()->pid == kPid; }));

    refine::set_timing_for_tests({400ms, 10ms});
    offer(changed(kBetter, "late"));
    ASSERT_TRUE(eventually([&] { return outcomes("late").size() == 1; }));
    EXPECT_EQ(outcomes("late")[0]["outcome"], "ignored");
    const auto shown_ms = outcomes("late")[0]["shown_ms"].get<uint64_t>();
    EXPECT_GE(shown_ms, 400u);
    EXPECT_LT(shown_ms, 10000u);
    EXPECT_TRUE(eventually([&] { return !shown(); }));
    settle();
    EXPECT_EQ(outcomes("keep").size(), 1u);
    EXPECT_EQ(outcomes("focus").size(), 1u);
    EXPECT_EQ(outcomes("late").size(), 1u);
}

// A second dictation's offer while the first is up: the first is dismissed
// once, its watcher ends silently, and the panel shows the new suggestion.
TEST_F(RefineOffer, ANewerOfferDismissesTheOlderOnce) {
    offer(changed(kBetter, "old"));
    ASSERT_TRUE(eventually([&] { return shows(kBetter); }));
    offer(changed("See you tomorrow, then.", "new"));
    ASSERT_TRUE(eventually([&] { return outcomes("old").size() == 1; }));
    EXPECT_EQ(outcomes("old")[0]["outcome"], "dismissed");
    ASSERT_TRUE(eventually([&] { return shows("See you tomorrow, then."); }));
    // The older offer's hide never takes the newer one's panel down.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(shown());
    press("Keep mine");
    ASSERT_TRUE(eventually([&] { return outcomes("new").size() == 1; }));
    settle();
    EXPECT_EQ(outcomes("old").size(), 1u);
    EXPECT_EQ(outcomes("new").size(), 1u);
    EXPECT_EQ(outcomes("new")[0]["outcome"], "dismissed");
}

TEST_F(RefineOffer, NothingOfferedForTheSameTextOrAnEmptyOrTooLongAnswer) {
    struct Case {
        Json answer;
        const char* line;
    };
    const std::vector<Case> cases = {
        {changed("see  you tomorrow.", "a"), "[refine] no change offered"},
        {changed("   ", "b"), "[refine] no change offered"},
        {{{"changed", false}, {"text", kBetter}}, "[refine] no change offered"},
        {{{"changed", false}, {"reason", "too_long"}}, "[refine] too long to refine — nothing offered"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        const auto before = env.logs.messages(logging::Level::Info).size();
        offer(c.answer);
        settle();
        const auto lines = env.logs.messages(logging::Level::Info);
        EXPECT_NE(std::find(lines.begin() + before, lines.end(), c.line), lines.end());
        EXPECT_FALSE(shown());
    }
    EXPECT_EQ(refine::REFINE_GENERATION.load(), 0u);
}

TEST_F(RefineOffer, FailuresOfTheRequestEndQuietly) {
    using testsupport::FakePlatform;
    env.platform.fail_next("POST", "/v1/refine", FakePlatform::server_error(503));
    offer(changed(kBetter, "x"));
    settle();
    env.platform.fail_next("POST", "/v1/refine", FakePlatform::malformed(200, "{\"changed\": "));
    offer(changed(kBetter, "x"));
    settle();
    EXPECT_TRUE(env.logs.contains(logging::Level::Warn, "[refine] /v1/refine HTTP 503"));
    EXPECT_TRUE(env.logs.contains(logging::Level::Warn, "[refine] /v1/refine returned an unreadable body: "));
    EXPECT_FALSE(shown());

    // The device token goes to the platform only.
    testsupport::TestServer other;
    other.route("POST", "/v1/refine", [](const testsupport::ServerRequest&) {
        return testsupport::ServerResponse::json(R"({"changed":true,"text":"See you tomorrow!","refine_id":"z"})");
    });
    stt::StyleContext style;
    auto body = refine::request_body(kWritten, "", style, "en", "d", std::nullopt);
    refine::offer(env.app, other.origin(), secret::SecretString(token), *body, kWritten, target());
    settle();
    EXPECT_EQ(other.request_count("/v1/refine"), 0u);
}

// The outcome path carries the refine id as one segment; an id that could
// not name one offer is never sent, and an offer without an id works but
// is not reported.
TEST_F(RefineOffer, TheRefineIdInTheOutcomePath) {
    offer(changed(kBetter, "a/b c"));
    ASSERT_TRUE(eventually([&] { return shown(); }));
    press("Keep mine");
    decided();
    EXPECT_EQ(outcomes("a%2Fb%20c").size(), 1u);

    for (const char* id : {"..", "."}) {
        SCOPED_TRACE(id);
        offer(changed(kBetter, id));
        ASSERT_TRUE(eventually([&] { return shown(); }));
        press("Keep mine");
        decided();
        EXPECT_TRUE(env.logs.contains(logging::Level::Warn, "[refine] outcome dismissed not sent: "));
    }
    EXPECT_TRUE(env.platform.tool_requests("/v1/refine/outcome").empty());
    EXPECT_TRUE(env.platform.tool_requests("/v1/outcome").empty());

    offer(changed(kBetter, std::nullopt));
    ASSERT_TRUE(eventually([&] { return shown(); }));
    press("Use this");
    ASSERT_TRUE(eventually([&] { return d.value() == kBetter; }));
    settle();
    EXPECT_FALSE(env.logs.contains("[refine] outcome used"));
}

// The finalization reaches the offer through its slots, with the written
// field's process and bundle id: Use this then writes into that field.
TEST_F(RefineOffer, TheFinalizationSlotsMakeTheOffer) {
    finalize::exit_hooks::reset();
    refine::install();
    auto& slots = finalize::exit_hooks::slots();
    ASSERT_TRUE(slots.refine_request_body && slots.refine_offer);
    EXPECT_FALSE(slots.refine_request_body("  ", "", {}, "en", "d", std::nullopt));
    auto body = slots.refine_request_body(kWritten, "", {}, "en", "d", std::nullopt);
    ASSERT_TRUE(body);
    env.platform.set_tool_answer("/v1/refine", changed(kBetter, "slot"));
    slots.refine_offer(env.app, auth::server_url(), secret::SecretString(token), *body, kWritten,
                       axcaret::macos::focused_element(), uint32_t(kPid), std::string("org.example.Editor"));
    ASSERT_TRUE(eventually([&] { return shown(); }));
    press("Use this");
    ASSERT_TRUE(eventually([&] { return outcomes("slot").size() == 1; }));
    EXPECT_EQ(outcomes("slot")[0]["outcome"], "used");
    EXPECT_EQ(d.value(), kBetter);
    settle();
}

}  // namespace refine_test
