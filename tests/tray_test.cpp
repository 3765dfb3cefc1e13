/*
 * Checks the list of recent texts behind the tray menu and the tray's status item. Texts enter
 * through on_new_transcription, which updates the shared history, raises an event and saves a
 * file; ids built from a position and a digest are then resolved back to texts. Tests that touch
 * the app build a SettingsEnv of their own, so history, events, logs and clipboard start fresh,
 * while the digest and label tests call plain functions without one.
 */
#include <gtest/gtest.h>

#include "support/settings_env.h"
#include "tray.h"

using testsupport::SettingsEnv;

// The hex part depends on the text alone, so positions 0 and 7 share it. The written-out values
// pin the hash: ids would stop matching them if its key, rounds or end byte changed.
TEST(TrayRecent, DigestAndItemIdsFollowSipHash13OverTheTextAndAnEndByte) {
    EXPECT_EQ(tray::history_item_id(0, "abc"), "hist_0_ef09e0f4895a251d");
    EXPECT_EQ(tray::history_item_id(7, "abc"), "hist_7_ef09e0f4895a251d");
    EXPECT_NE(tray::text_digest("abc"), tray::text_digest("abd"));
    EXPECT_NE(tray::text_digest(""), 0u);
}

TEST(TrayRecent, LabelsAreCutAfterSixtyCharactersNeverInsideOne) {
    const std::string sixty(60, 'a');
    struct Case {
        std::string in, out;
    };
    // In UTF-8 "é" takes two bytes and "😀" four, so sixty of them are 120 and 240 bytes. A cut
    // counted in bytes would come too early or split a character.
    std::string accented;
    for (int i = 0; i < 61; ++i) accented += "é";
    std::string accented60;
    for (int i = 0; i < 60; ++i) accented60 += "é";
    std::string emoji;
    for (int i = 0; i < 70; ++i) emoji += "😀";
    std::string emoji60;
    for (int i = 0; i < 60; ++i) emoji60 += "😀";
    // Exactly sixty characters stay whole; the sixty-first is replaced by the ellipsis, which
    // comes on top of the sixty. Of the control characters here only the newline becomes a space.
    const Case cases[] = {
        {sixty, sixty},
        {sixty + "b", sixty + "…"},
        {accented, accented60 + "…"},
        {emoji, emoji60 + "…"},
        {"one\ntwo\r\tthree", "one two\r\tthree"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tray::truncate(c.in), c.out) << c.in;
}

TEST(TrayRecent, NewTextsAreTrimmedKeptNewestFirstAndCutToTwenty) {
    SettingsEnv env;
    // The no-break space counts as white space too, so nothing is left after trimming, and an
    // empty text must leave no entry, event or file.
    tray::on_new_transcription(env.app, " \n\t\u00a0 ");
    EXPECT_TRUE(env.state->history.empty());
    EXPECT_TRUE(env.events_named("history-changed").empty());
    EXPECT_FALSE(std::filesystem::exists(env.home.data() / "history.json"));

    tray::on_new_transcription(env.app, "  hello there\n");
    ASSERT_EQ(env.state->history, std::vector<std::string>{"hello there"});
    EXPECT_EQ(env.events_named("history-changed").size(), 1u);

    // A list longer than twenty from an earlier run is cut by the next text.
    env.state->history.assign(25, "old");
    // 25 old entries and the new one make 26; the last six go, in memory and in the saved file
    // alike.
    tray::on_new_transcription(env.app, "newest");
    ASSERT_EQ(env.state->history.size(), 20u);
    EXPECT_EQ(env.state->history.front(), "newest");
    auto saved = nlohmann::json::parse(testsupport::read_file(env.home.data() / "history.json"));
    ASSERT_EQ(saved.size(), 20u);
    EXPECT_EQ(saved[0], "newest");
}

TEST(TrayRecent, AnItemOfAnOlderMenuStillFindsItsOwnText) {
    SettingsEnv env;
    env.state->history = {"second", "first", "first"};
    const std::string first_id = tray::history_item_id(1, "first");
    const std::string second_id = tray::history_item_id(0, "second");
    // The history is now third, second, first, first. Position 1 holds "second", yet the id made
    // for "first" at 1 must still give "first": the digest decides, not the position.
    tray::on_new_transcription(env.app, "third");  // every entry moves down by one
    EXPECT_EQ(tray::resolve_history_id(env.app, first_id), "first");
    EXPECT_EQ(tray::resolve_history_id(env.app, second_id), "second");
    // Either id of a repeated text copies that text.
    EXPECT_EQ(tray::resolve_history_id(env.app, tray::history_item_id(3, "first")), "first");

    const std::string digest = fmt::format("{:x}", tray::text_digest("second"));
    std::string upper = digest;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // A single leading plus and upper-case hex digits are accepted, and position 9 lies beyond the
    // four entries without harm.
    for (const std::string& ok : std::vector<std::string>{"hist_+1_" + digest, "hist_9_+" + upper})
        EXPECT_EQ(tray::resolve_history_id(env.app, ok), "second") << ok;
    // Refused are missing parts, a negative position, a digit that is not hex, a doubled plus, a
    // prefix in capitals and the digest of a text not in the list. A 1 followed by sixteen zeros
    // is 2^64, one more than 64 bits can hold.
    for (const std::string& bad : std::vector<std::string>{"hist_", "hist_1", "hist__" + digest, "hist_1_", "hist_-1_" + digest,
                                   "hist_1_" + digest + "g", "hist_1_1" + std::string(16, '0'), "hist_1_++" + digest,
                                   "HIST_1_" + digest, "hist_1_" + fmt::format("{:x}", tray::text_digest("gone"))})
        EXPECT_EQ(tray::resolve_history_id(env.app, bad), std::nullopt) << bad;
}

TEST(TrayRecent, CopyingLogsTheCharacterCountOrTheFailure) {
    SettingsEnv env;
    EXPECT_TRUE(tray::copy_to_clipboard("héllo — ok"));
    EXPECT_EQ(env.clipboard, "héllo — ok");
    // The count is in characters: ten here, though the text takes 13 bytes in UTF-8.
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "Copied history item to clipboard (10 chars)"));
    env.clipboard_works = false;
    EXPECT_FALSE(tray::copy_to_clipboard("x"));
    EXPECT_TRUE(env.logs.contains(logging::Level::Error, "Clipboard copy failed"));
}

TEST(TrayState, EachStateSetsItsTemplateIconAndTooltip) {
    SettingsEnv env;
    tray::set_state(env.app, tray::Listening);  // no item yet: nothing
    EXPECT_FALSE(env.app.status_item());

    env.app.set_status_item({});
    const char* tooltips[] = {"Tovira", "Tovira is listening", "Tovira is writing"};
    std::vector<std::vector<uint8_t>> icons;
    for (int s = 0; s < 3; ++s) {
        tray::set_state(env.app, s);
        auto item = env.app.status_item();
        ASSERT_TRUE(item);
        EXPECT_EQ(item->tooltip, tooltips[s]);
        EXPECT_TRUE(item->icon_is_template);
        ASSERT_GT(item->icon_png.size(), 24u);
        // A 44 x 44 RGBA PNG.
        EXPECT_EQ(std::string(item->icon_png.begin() + 1, item->icon_png.begin() + 4), "PNG");
        const auto& p = item->icon_png;
        // A PNG holds its width in bytes 16 to 19 and its height in 20 to 23, highest byte first,
        // so 44 is stored as 0, 0, 0, 44.
        EXPECT_EQ((p[16] << 24 | p[17] << 16 | p[18] << 8 | p[19]), 44);
        EXPECT_EQ((p[20] << 24 | p[21] << 16 | p[22] << 8 | p[23]), 44);
        EXPECT_EQ(p[25], 6);  // colour type RGBA
        // And the symbolic icon a panel recolours to its own text colour.
        EXPECT_EQ(item->icon_name, std::string("tovira-") + (s == 0 ? "idle" : s == 1 ? "listening" : "writing") +
                                       "-symbolic");
        EXPECT_TRUE(item->icon_svg.starts_with("<svg") && item->icon_svg.ends_with("</svg>")) << item->icon_svg;
        icons.push_back(item->icon_png);
    }
    EXPECT_NE(icons[0], icons[1]);
    EXPECT_NE(icons[0], icons[2]);
    // The loop ended on state 2, so the writing tooltip is in place when 3, a value past the three
    // states, arrives, and it must be there afterwards.
    tray::set_state(env.app, 3);
    EXPECT_EQ(env.app.status_item()->tooltip, "Tovira is writing");
}
