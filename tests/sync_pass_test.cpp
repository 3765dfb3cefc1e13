// The settings sync pass against the fake platform: what is pulled and
// applied, what is pushed, the dictionary merge both ways, and the failures.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "auth.h"
#include "config.h"
#include "dictionary.h"
#include "support/auth_env.h"
#include "support/eventually.h"
#include "sync.h"
#include "timeutil.h"

namespace sync_pass_test {

using testsupport::AuthEnv;
using testsupport::FakePlatform;
using testsupport::ServerRequest;
using testsupport::ServerResponse;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The account that Synced signs in with and that the fake platform files its sync document and PUT
// bodies under. All three have to match, or a pass would not meet the document a test has set.
const std::string kEmail = "ann@example.com";

// Builds a manual entry with no misheard form. The default creation time matters to the removal
// test: it equals 1704103200, the very second that the pulled removals carry there.
dictionary::DictEntry entry(std::string word, std::string created = "2024-01-01T10:00:00+00:00") {
    return {std::move(word), std::nullopt, dictionary::DictSource::Manual, std::move(created)};
}

// One signed-in device with its settings, dictionary file and platform. env is the first member,
// so it is built before the rest and destroyed after it. auth is kept beside state so that the
// failure cases can end the session behind the pass's back.
struct Synced {
    AuthEnv env;
    std::string token;
    std::shared_ptr<auth::AuthState> auth;
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();

    Synced() {
        // The session is seeded before AuthState::create() so that there is one to pick up. The
        // first push test checks that this very token goes out in the Authorization header.
        token = env.seed_session(kEmail, true);
        auth = auth::AuthState::create();
        state->auth = auth;
        // A fixed RAM size of 16 GiB keeps the defaults independent of the machine running the
        // tests, which lean on them: language "en", polish "medium" and an empty style.
        state->settings = config::AppConfig::make_default_for_ram(16ull << 30);
        // EXPECT rather than ASSERT, because the fatal macros return from the function and cannot
        // be used in a constructor. The save makes memory and config.json agree before a test
        // changes either.
        EXPECT_TRUE(config::save_config(state->settings));
    }

    // The time of this device's last edit of the synced settings, in
    // seconds since the epoch, in memory and in config.json.
    void set_synced_time(int64_t secs) {
        // Takes settings_mutex itself and holds it across the save, so memory and file change
        // together. Tests that edit settings first do so in a block of their own, which gives the
        // lock back before this is called.
        std::lock_guard lock(state->settings_mutex);
        state->settings.syncedEditedAt = secs;
        // A failed ASSERT in a helper leaves the helper only; the test that called it is marked
        // failed but runs on.
        ASSERT_TRUE(config::save_config(state->settings));
    }

    // Replaces the whole dictionary file with these entries, in this order and with their white
    // space as given.
    void words(const std::vector<dictionary::DictEntry>& entries) {
        ASSERT_TRUE(dictionary::save_to(dictionary::default_path(), entries));
    }
    // Reads the file again on each call, so tests see what the pass really wrote and not a list
    // kept in memory.
    std::vector<std::string> stored_words() const {
        std::vector<std::string> out;
        for (const auto& e : dictionary::load_from(dictionary::default_path())) out.push_back(e.word);
        return out;
    }

    // Sets what the next GET finds. Tests with a second pass change their own copy of the document
    // and call this again, so the first push does not decide what the second pass pulls.
    void remote(const Json& doc) { env.platform.set_sync_doc(kEmail, doc.dump()); }

    // Keeps the order of arrival and drops requests to other paths, so checks on count and order
    // are not upset by whatever else the program asks of the platform.
    std::vector<ServerRequest> sync_requests() const {
        std::vector<ServerRequest> out;
        for (auto& r : env.platform.requests())
            if (r.path == "/v1/sync") out.push_back(r);
        return out;
    }
    std::size_t puts() const { return env.platform.sync_puts(kEmail).size(); }
    // The last pushed document, keys in the order they were written.
    Json pushed() const {
        const auto bodies = env.platform.sync_puts(kEmail);
        // Without a push the result is JSON null, which spares the call to back() on an empty
        // list.
        if (bodies.empty()) return nullptr;
        return Json::parse(bodies.back());
    }

    settings_sync::PassResult pass() { return settings_sync::sync_pass(*state); }
};

// The smallest document the passes here accept: one of the failure cases shows that a document
// without updated_by is refused. Tests add the keys they are about.
Json doc_at(int64_t updated_at) { return {{"updated_at", updated_at}, {"updated_by", "phone"}}; }

}  // namespace

TEST(SyncPassPush, NothingStoredPushesTheLocalWordsAndSettings) {
    Synced s;
    s.words({entry("Tallinn"), entry("  Kelvor   Voice "), entry("kubectl")});
    s.set_synced_time(1'700'000'123);
    // No document was set for the account, so there is nothing to merge or compare, and the
    // summary speaks of the push alone.
    const auto result = s.pass();
    ASSERT_TRUE(result.outcome) << result.outcome.error();
    EXPECT_EQ(*result.outcome, "pushed local config");
    EXPECT_FALSE(result.settings_changed);

    const auto sent = s.sync_requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[1].method, "PUT");
    for (const auto& r : sent) EXPECT_EQ(r.header("Authorization").value_or(""), "Bearer " + s.token);
    EXPECT_EQ(sent[1].header("Content-Type").value_or(""), "application/json");

    const Json doc = s.pushed();
    std::vector<std::string> keys;
    // Checking the order works only because Json is ordered_json, which keeps keys as they were
    // written; the plain nlohmann::json would sort them by name.
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    // No removals, so no dictionary_removed key; the other clients' keys null.
    EXPECT_EQ(keys, (std::vector<std::string>{"updated_at", "updated_by", "language", "default_style",
                                              "custom_styles", "default_polish", "style_per_app", "dictionary",
                                              "profile", "history_tail", "snippets", "offline_mode"}));
    EXPECT_EQ(doc["updated_by"], "desktop");
    EXPECT_EQ(doc["language"], "en");
    EXPECT_EQ(doc["default_polish"], "medium");
    // Words in file order, white space squeezed for the push only.
    EXPECT_EQ(doc["dictionary"], "Tallinn, Kelvor Voice, kubectl");
    EXPECT_EQ(s.stored_words()[1], "  Kelvor   Voice ");
    for (const char* key : {"profile", "history_tail", "snippets", "offline_mode"}) EXPECT_TRUE(doc[key].is_null());
    // The settings go out with the time they were last edited, not the
    // time of the pass.
    EXPECT_EQ(doc["updated_at"], 1'700'000'123);
}

TEST(SyncPassPush, OtherClientsKeysTravelUnchanged) {
    Synced s;
    Json pulled = doc_at(1);
    pulled["profile"] = "writes short";
    pulled["snippets"] = Json::array({{{"id", "s1"}, {"trigger", "addr"}, {"expansion", "1 Road"}}});
    // A key this program has no notion of, with a nested value, to show that it is carried whole
    // and not flattened or dropped.
    pulled["zz_future"] = {{"nested", {1, 2}}};
    s.remote(pulled);
    ASSERT_TRUE(s.pass().outcome);
    const Json doc = s.pushed();
    EXPECT_EQ(doc["profile"], "writes short");
    // The pulled snippet has no created_at and the pushed one has an empty string there, so
    // snippets are not passed on byte for byte. The unknown key below has to be equal as a whole.
    EXPECT_EQ(doc["snippets"][0]["created_at"], "");
    EXPECT_EQ(doc["zz_future"], pulled["zz_future"]);
    // Unknown keys come after the known ones, so the fixed key order checked in the test above
    // still holds at the front.
    EXPECT_EQ(std::prev(doc.end()).key(), "zz_future");
}

// Three passes on one device, with the document at t - 1, t + 1 and t + 2. The device's own time
// starts at t and moves only when a newer document is taken in, so each pass depends on what the
// one before it left.
TEST(SyncPassApply, OnlyADocumentNewerThanTheLastSyncedEditIsApplied) {
    Synced s;
    const int64_t t = 1'700'000'000;
    s.set_synced_time(t);
    Json pulled = doc_at(t - 1);
    pulled["default_style"] = "casual";
    s.remote(pulled);

    // An older document: the local settings win.
    auto result = s.pass();
    ASSERT_TRUE(result.outcome) << result.outcome.error();
    EXPECT_FALSE(result.settings_changed);
    // The empty string is the default style, so "casual" from the older document was not applied.
    EXPECT_EQ(s.state->settings_copy().style, "");

    // A save of settings that do not travel moves nothing: config.json is
    // newer than the document, this device's synced settings are not.
    pulled["updated_at"] = t + 1;
    s.remote(pulled);
    {
        std::lock_guard lock(s.state->settings_mutex);
        s.state->settings.soundVolume = 0.9f;
        ASSERT_TRUE(config::save_config(s.state->settings));
    }
    result = s.pass();
    ASSERT_TRUE(result.outcome) << result.outcome.error();
    EXPECT_TRUE(result.settings_changed);
    EXPECT_EQ(*result.outcome, "pulled newer remote config \u00b7 pushed");
    EXPECT_EQ(s.state->settings_copy().style, "casual");
    // The document gives no polish here. "light" comes with the style "casual" when the pulled
    // style is split into style and polish.
    EXPECT_EQ(s.state->settings_copy().polish, "light");
    EXPECT_EQ(s.state->settings_copy().syncedEditedAt, t + 1);
    EXPECT_EQ(config::load_config().style, "casual");
    EXPECT_EQ(config::load_config().syncedEditedAt, t + 1);
    EXPECT_EQ(s.pushed()["default_style"], "casual");
    EXPECT_EQ(s.pushed()["updated_at"], t + 1);

    // Newer but holding the same settings: no summary line, no change told;
    // only the time is taken in, so that this device's push keeps it.
    pulled["updated_at"] = t + 2;
    // Naming "light" outright makes the document equal to what the device derived in the pass
    // before, so the time is the one thing that differs.
    pulled["default_polish"] = "light";
    s.remote(pulled);
    result = s.pass();
    ASSERT_TRUE(result.outcome);
    EXPECT_FALSE(result.settings_changed);
    EXPECT_EQ(*result.outcome, "pushed local config");
    EXPECT_EQ(config::load_config().syncedEditedAt, t + 2);
    EXPECT_EQ(s.pushed()["updated_at"], t + 2);
}

// Each document is dated 2000 against a local edit at 1000, so it counts as newer in every row.
// The rows differ in the pulled fields and the settings held before; a null local leaves the
// defaults in place.
TEST(SyncPassApply, PulledSettingsMapOntoTheRecord) {
    struct Case {
        const char* name;
        Json fields;
        std::function<void(config::AppConfig&)> local;
        // Takes a config and not the Synced, because the same check runs on the settings in memory
        // and then on those loaded from disk.
        std::function<void(const config::AppConfig&)> check;
    };
    // Starts from a language other than the default "en", so that a value coerced to "en" can be
    // told from one that was left alone.
    const auto french = [](config::AppConfig& c) {
        c.language = "fr";
        c.languages = {"fr"};
    };
    const Case cases[] = {
        {"polish without style changes nothing", {{"default_polish", "heavy"}}, nullptr,
         [](const config::AppConfig& c) { EXPECT_EQ(c.polish, "medium"); }},
        {"legacy style gives style and polish", {{"default_style", "light"}}, nullptr,
         [](const config::AppConfig& c) {
             // "light" names a polish level where a style is expected. It splits into the style
             // "polished" and the polish "light".
             EXPECT_EQ(c.style, "polished");
             EXPECT_EQ(c.polish, "light");
         }},
        {"explicit polish wins over the split", {{"default_style", "email"}, {"default_polish", "off"}}, nullptr,
         [](const config::AppConfig& c) {
             // The style still goes through the split, "email" becoming "professional", but the
             // polish that the split would give yields to the explicit "off".
             EXPECT_EQ(c.style, "professional");
             EXPECT_EQ(c.polish, "off");
         }},
        {"seven custom styles keep the first five",
         {{"custom_styles", [] {
               Json list = Json::array();
               for (int i = 0; i < 7; ++i)
                   list.push_back({{"id", std::to_string(i)}, {"name", "n"}, {"prompt", "p"}});
               return list;
           }()}},
         nullptr,
         [](const config::AppConfig& c) {
             // The seven ids run from "0" to "6", so with five kept the last is "4". ASSERT guards
             // the index below; it leaves this lambda only, not the test.
             ASSERT_EQ(c.customStyles.size(), 5u);
             EXPECT_EQ(c.customStyles[4].id, "4");
         }},
        {"style per app replaced whole", {{"style_per_app", {{"com.mail", "professional"}}}},
         [](config::AppConfig& c) { c.stylePerApp = {{"com.chat", "casual"}}; },
         [](const config::AppConfig& c) {
             // "com.chat", set locally, is gone: the pulled map is not merged with the local one.
             // A merge would bring back entries that another device had removed.
             EXPECT_EQ(c.stylePerApp, (std::unordered_map<std::string, std::string>{{"com.mail", "professional"}}));
         }},
        {"auto empties the language list", {{"language", "auto"}}, nullptr,
         [](const config::AppConfig& c) {
             EXPECT_EQ(c.language, "auto");
             EXPECT_TRUE(c.languages.empty());
         }},
        {"an English-only model coerces and keeps the list", {{"language", "de"}},
         [](config::AppConfig& c) {
             // The local language is "fr" and the pulled one "de", so ending at "en" can come
             // neither from ignoring the document nor from taking it as it is. The list holds "en"
             // beforehand and has to stay so.
             c.sttBackend = config::SttBackend::Mlx;
             c.model = "parakeet-tdt-0.6b-v2";
             c.language = "fr";
             c.languages = {"en"};
         },
         [](const config::AppConfig& c) {
             EXPECT_EQ(c.language, "en");
             EXPECT_EQ(c.languages, std::vector<std::string>{"en"});
         }},
        // "" is no language of the list: it is present, and coerced.
        {"an empty language is present", {{"language", ""}, {"default_style", "casual"}}, french,
         [](const config::AppConfig& c) {
             EXPECT_EQ(c.language, "en");
             EXPECT_EQ(c.languages, std::vector<std::string>{"en"});
         }},
        {"null leaves the language alone", {{"language", nullptr}, {"default_style", "casual"}}, french,
         [](const config::AppConfig& c) {
             EXPECT_EQ(c.language, "fr");
             EXPECT_EQ(c.languages, std::vector<std::string>{"fr"});
             // Shows that the document was applied. Without it, "fr" would also be the result if
             // the whole pull had been ignored.
             EXPECT_EQ(c.style, "casual");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each row, so no settings, files or pushed documents leak from one case
        // into the next.
        Synced s;
        if (c.local) {
            // The lock lives until the end of this if block, because set_synced_time() below takes
            // the same mutex.
            std::lock_guard lock(s.state->settings_mutex);
            c.local(s.state->settings);
            ASSERT_TRUE(config::save_config(s.state->settings));
        }
        s.set_synced_time(1000);
        Json pulled = doc_at(2000);
        pulled.update(c.fields);
        s.remote(pulled);
        const auto result = s.pass();
        ASSERT_TRUE(result.outcome) << result.outcome.error();
        c.check(s.state->settings_copy());
        c.check(config::load_config());
    }
}

TEST(SyncPassPush, SettingsGoOutWithTheTimeOfTheirLastEdit) {
    const int64_t t = 1'700'000'000;
    const auto now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // A marker for the expected time and not a time itself; -1 cannot be mixed up with the other
    // values in the table, which are all positive.
    constexpr int64_t kNow = -1;  // the time of the pass
    struct Case {
        const char* name;
        int64_t edited;  // this device's last synced edit; the document's time is t
        Json fields;
        std::function<void(config::AppConfig&)> local;
        // Chooses which side the pushed settings are compared with: what the device holds after
        // the pass, or the pulled JSON. The two differ when the device had to cut or coerce
        // something.
        bool own;        // this device's settings; else the pulled ones as they came
        int64_t pushed;  // the time that goes out
        int64_t doc_time = t;
    };
    const auto same_as_pulled = [](config::AppConfig& c) { c.style = "casual"; };
    // "com.mail" has a style with control characters in it, while "com.chat" is acceptable. A
    // device that takes this in ends up with "com.chat" alone.
    const Json refused_per_app = Json::parse(R"({"com.mail":"pro\u001b]0;x\u0007","com.chat":"casual"})");
    const Case cases[] = {
        // This device's own edit, whatever the document holds, goes out with
        // its own time.
        {"older, same settings", t + 10, {{"default_style", "casual"}}, same_as_pulled, true, t + 10},
        {"older, edited here", t + 10, {{"default_style", "casual"}},
         [](config::AppConfig& c) { c.style = "professional"; }, true, t + 10},
        {"older, an entry removed here", t + 10,
         {{"default_style", "casual"}, {"style_per_app", {{"com.mail", "professional"}}}}, same_as_pulled, true,
         t + 10},
        // Another device's newer edit taken in goes back with that device's
        // time; what this device cannot take (a sixth style, a language it
        // lacks, a legacy name) is no change of its own.
        {"newer, taken in", t - 10, {{"default_style", "casual"}}, nullptr, false, t},
        {"newer, cut and coerced",
         t - 10,
         {{"default_style", "light"},
          {"language", "xx"},
          {"custom_styles", [] {
               // This device keeps five of the seven styles, yet all seven go back, as do the
               // language "xx" and the style "light". Otherwise one device's limits would cut down
               // the settings of all the others.
               Json list = Json::array();
               for (int i = 0; i < 7; ++i)
                   list.push_back({{"id", std::to_string(i)}, {"name", "n"}, {"prompt", "p"}});
               return list;
           }()}},
         nullptr, false, t},
        // Values refused here are never given back as they came.
        {"newer, a refused value", t - 10, {{"default_style", "casual"}, {"style_per_app", refused_per_app}}, nullptr,
         true, t},
        {"older, a refused value and otherwise the same", t + 10,
         {{"default_style", "casual"}, {"style_per_app", refused_per_app}},
         [](config::AppConfig& c) {
             // These two lines make the device hold exactly what is left of the document once
             // "com.mail" is refused, so the refused value is the one difference between them.
             c.style = "casual";
             c.stylePerApp = {{"com.chat", "casual"}};
         },
         true, t + 10},
        // A time ahead of this clock is not carried on: it would outdate
        // every edit until the clocks reach it.
        {"from a clock far ahead", t, {{"default_style", "casual"}}, nullptr, true, kNow, 99'999'999'999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Synced s;
        {
            std::lock_guard lock(s.state->settings_mutex);
            // Set in both fields before the case's own edit, to match the "en" that the base
            // document below carries.
            s.state->settings.language = "en";
            s.state->settings.languages = {"en"};
            if (c.local) c.local(s.state->settings);
        }
        s.set_synced_time(c.edited);
        Json pulled = doc_at(c.doc_time);
        // The base document fills in the synced settings other than default_style, which every
        // case gives itself. The comparison with the pulled document further down looks up all
        // five keys, so none may be missing.
        pulled["language"] = "en";
        pulled["style_per_app"] = Json::object();
        pulled["custom_styles"] = Json::array();
        pulled["default_polish"] = "medium";
        // update() replaces top-level keys whole, so a case's style_per_app takes the place of the
        // empty object and is not merged into it.
        pulled.update(c.fields);
        s.remote(pulled);
        const auto result = s.pass();
        ASSERT_TRUE(result.outcome) << result.outcome.error();
        const Json doc = s.pushed();
        const config::AppConfig here = s.state->settings_copy();
        // The second in which the pass read its clock is not known here, hence a margin of 5
        // seconds for a slow run.
        if (c.pushed == kNow) EXPECT_LE(std::abs(doc["updated_at"].get<int64_t>() - now()), 5);
        else EXPECT_EQ(doc["updated_at"], c.pushed);
        if (c.own) {
            EXPECT_EQ(doc["default_style"], here.style);
            EXPECT_EQ(doc["custom_styles"].size(), here.customStyles.size());
            // The detour through std::map sorts the names. An unordered_map has no fixed order,
            // and ordered_json objects compare equal only when their keys come in the same order.
            EXPECT_EQ(doc["style_per_app"],
                      Json(std::map<std::string, std::string>(here.stylePerApp.begin(), here.stylePerApp.end())));
        } else {
            for (const char* key : {"language", "default_style", "default_polish", "custom_styles", "style_per_app"})
                EXPECT_EQ(doc[key], pulled[key]) << key;
        }
    }
}

// Saved while this clock was two hours ahead (and set right since): the pass
// brings this device's time back to now before it compares or pushes, and
// another device's edit made after that wins.
TEST(SyncPassApply, AnOwnTimeAheadOfThisClockComesBackAndLosesToALaterEdit) {
    Synced s;
    {
        // Makes the local style differ from the "casual" of the document, so the winner of each
        // pass can be read off the style.
        std::lock_guard lock(s.state->settings_mutex);
        s.state->settings.style = "professional";
    }
    // Read before the pass, so that the corrected time can be bounded from both sides without
    // knowing in which second the pass ran.
    const int64_t started = timeutil::unix_secs();
    s.set_synced_time(started + 7200);
    // Older than the local time even after that has been brought back to now, so the device's own
    // edit wins this first pass.
    Json pulled = doc_at(1'700'000'000);
    pulled["default_style"] = "casual";
    s.remote(pulled);
    auto result = s.pass();
    ASSERT_TRUE(result.outcome) << result.outcome.error();
    EXPECT_FALSE(result.settings_changed);
    // One corrected value has to show up in three places: the settings in memory, config.json and
    // the pushed document. Had it stayed in memory alone, a restart would bring back the time that
    // lies ahead.
    const int64_t back = s.state->settings_copy().syncedEditedAt;
    EXPECT_GE(back, started);
    EXPECT_LE(back, timeutil::unix_secs());
    EXPECT_EQ(config::load_config().syncedEditedAt, back);
    EXPECT_EQ(s.pushed()["updated_at"], back);
    EXPECT_EQ(s.pushed()["default_style"], "professional");

    // The platform keeps whole seconds: the other edit falls in a later one.
    ASSERT_LE(back, timeutil::unix_secs());
    while (timeutil::unix_secs() <= back) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The wait above makes this second the present or a past one. It therefore counts as newer
    // than the local time without being ahead of this clock, which would be a different case.
    pulled["updated_at"] = back + 1;
    s.remote(pulled);
    result = s.pass();
    ASSERT_TRUE(result.outcome) << result.outcome.error();
    EXPECT_TRUE(result.settings_changed);
    EXPECT_EQ(s.state->settings_copy().style, "casual");
    EXPECT_EQ(s.pushed()["updated_at"], back + 1);
}

// Two devices' settings edited in the same second, or both at times ahead of
// this clock (which come back to it before they are compared): whichever
// device pulls the other's document, the same settings win, so that both end
// alike and push the same document.
TEST(SyncPassApply, ATieGoesTheSameWayOnEveryDevice) {
    using Edit = std::function<void(config::AppConfig&)>;
    const int64_t t = 1'700'000'000;
    // Read once, before any device runs, so it serves as the lower bound for each time that is
    // brought back to the clock.
    const int64_t now = timeutil::unix_secs();
    struct Case {
        const char* name;
        Edit one, other;
        int64_t one_at, other_at;
    };
    const Case cases[] = {
        {"two styles", [](config::AppConfig& c) { c.style = "casual"; },
         [](config::AppConfig& c) { c.style = "professional"; }, t, t},
        {"a language and a custom style",
         [](config::AppConfig& c) {
             // The two edits touch different settings here. One side has to win as a whole: if the
             // devices mixed the two, both would report a change, and the check on took_in below
             // would fail.
             c.language = "de";
             c.languages = {"de"};
         },
         [](config::AppConfig& c) { c.customStyles.push_back({"s", "Mine", "Be brief"}); }, t, t},
        {"both ahead of this clock", [](config::AppConfig& c) { c.style = "casual"; },
         [](config::AppConfig& c) { c.style = "professional"; }, now + 3600, now + 7200},
    };
    // A device's settings as its push writes them, with the time it had.
    const auto document = [](const Edit& edit, int64_t at) {
        // The device pushes with the harmless time t - 10 and the wanted time is written into the
        // document afterwards. Set beforehand, a time such as now + 7200 would be brought back by
        // the pass and would not reach the document.
        Synced s;
        {
            std::lock_guard lock(s.state->settings_mutex);
            edit(s.state->settings);
        }
        s.set_synced_time(t - 10);
        // EXPECT, because this lambda returns a value and the fatal ASSERT macros work only in
        // functions that return void.
        EXPECT_TRUE(s.pass().outcome);
        Json doc = s.pushed();
        doc["updated_at"] = at;
        return doc;
    };
    struct End {
        config::AppConfig settings;
        Json pushed;
        // True when the pass changed this device's settings, which means that the other device's
        // edit won.
        bool took_in = false;
    };
    const auto meet = [](const Edit& edit, int64_t at, const Json& pulled) {
        Synced s;
        {
            std::lock_guard lock(s.state->settings_mutex);
            edit(s.state->settings);
        }
        s.set_synced_time(at);
        s.remote(pulled);
        const auto result = s.pass();
        EXPECT_TRUE(result.outcome) << result.outcome.error();
        return End{s.state->settings_copy(), s.pushed(), result.settings_changed};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The document is an argument, so it is finished, and its Synced destroyed, before meet()
        // creates its own. The two environments are never alive together.
        const End ends[] = {meet(c.one, c.one_at, document(c.other, c.other_at)),
                            meet(c.other, c.other_at, document(c.one, c.one_at))};
        // Exactly one of the two devices gives way. If both did, they would merely swap settings;
        // if neither did, they would stay apart.
        EXPECT_NE(ends[0].took_in, ends[1].took_in);
        EXPECT_TRUE(config::same_synced(ends[0].settings, ends[1].settings));
        // The pushed document has a language but no key for the list, so the list is compared in
        // the settings themselves.
        EXPECT_EQ(ends[0].settings.languages, ends[1].settings.languages);
        for (const char* key : {"language", "default_style", "default_polish", "custom_styles", "style_per_app"})
            EXPECT_EQ(ends[0].pushed[key], ends[1].pushed[key]) << key;
        for (const End& end : ends) {
            // Equal times mark the rows dated t, which is in the past and has to come through
            // unchanged. In the remaining row both times are ahead, so the result lies somewhere
            // between now and the present second.
            if (c.one_at == c.other_at) {
                EXPECT_EQ(end.pushed["updated_at"], c.one_at);
            } else {
                EXPECT_GE(end.pushed["updated_at"], now);
                EXPECT_LE(end.pushed["updated_at"], timeutil::unix_secs());
            }
            EXPECT_EQ(end.settings.syncedEditedAt, end.pushed["updated_at"]);
        }
    }
}

TEST(SyncPassApply, PulledValuesTheSettingsDoNotTakeLeaveThoseSettingsAlone) {
    struct Case {
        const char* name;
        Json fields;
        std::function<void(const config::AppConfig&)> check;
    };
    const Case cases[] = {
        {"a style with escape and bell", Json::parse(R"({"default_style":"casual\u001b]2;owned\u0007"})"),
         [](const config::AppConfig& c) { EXPECT_EQ(c.style, "professional"); }},
        {"a style no record knows", {{"default_style", "pirate"}, {"default_polish", "heavy"}},
         [](const config::AppConfig& c) {
             // The explicit "heavy" is not taken either. Polish follows a pulled style, and with
             // the style refused there is none for it to follow.
             EXPECT_EQ(c.style, "professional");
             EXPECT_EQ(c.polish, "medium");
         }},
        {"a polish level no record knows", Json::parse(R"({"default_style":"casual","default_polish":"max\u0000"})"),
         [](const config::AppConfig& c) {
             // A bad polish does not spoil the style next to it: each value is judged by itself.
             EXPECT_EQ(c.style, "casual");
             EXPECT_EQ(c.polish, "light");  // the legacy split's level, as without a polish
         }},
        {"a language that is no code", Json::parse(R"({"language":"de\r\nX-Evil: 1"})"),
         [](const config::AppConfig& c) {
             EXPECT_EQ(c.language, "fr");
             EXPECT_EQ(c.languages, std::vector<std::string>{"fr"});
         }},
        {"custom styles with a NUL, a direction override and a prompt too long",
         [] {
             // Three of the four styles have one fault each: a NUL in the name, a direction
             // override in the name, and a prompt that is too long, filled in below. The fourth
             // has a line feed and a tab in its prompt, which are allowed there. default_style
             // points at "b", so it fails along with that style.
             Json fields = Json::parse(R"({"default_style":"b","custom_styles":[
                 {"id":"a","name":"Te\u0000am","prompt":"p"},
                 {"id":"b","name":"\u202Eevil","prompt":"p"},
                 {"id":"c","name":"Long","prompt":""},
                 {"id":"d","name":"Team","prompt":"Short.\nFriendly.\tWarm."}]})");
             fields["custom_styles"][2]["prompt"] = std::string(2001, 'x');
             return fields;
         }(),
         [](const config::AppConfig& c) {
             ASSERT_EQ(c.customStyles.size(), 1u);
             EXPECT_EQ(c.customStyles[0].id, "d");
             EXPECT_EQ(c.style, "professional");  // "b" was not taken
         }},
        {"20 000 styles per app",
         {{"style_per_app", [] {
               // Zero padding makes the order of the names the same as that of the numbers, so
               // "com.app00000" comes first in the map and has to be among those kept.
               std::map<std::string, std::string> map;
               for (int i = 0; i < 20'000; ++i) map.emplace(fmt::format("com.app{:05}", i), "casual");
               return Json(map);
           }()}},
         [](const config::AppConfig& c) {
             EXPECT_EQ(c.stylePerApp.size(), settings_sync::kMaxStylesPerApp);
             EXPECT_TRUE(c.stylePerApp.contains("com.app00000"));
             // The cap has to show in the file as well. Twenty thousand names of 12 characters
             // would take well over 200,000 bytes.
             EXPECT_LT(testsupport::read_file(config::config_path()).size(), 16'000u);
         }},
        {"styles per app with controls in a name or a style",
         Json::parse(R"({"style_per_app":{"com.mail":"professional","com.\u202Eliam":"casual","com.chat":"\u001b[31m"}})"),
         [](const config::AppConfig& c) {
             // One entry is refused for its name and one for its style, and each is dropped alone:
             // "com.mail" still comes in.
             EXPECT_EQ(c.stylePerApp, (std::unordered_map<std::string, std::string>{{"com.mail", "professional"}}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Synced s;
        {
            std::lock_guard lock(s.state->settings_mutex);
            // Style and language differ from the defaults "" and "en", so a refused value that
            // reset the setting would not pass for one that left it alone.
            s.state->settings.style = "professional";
            s.state->settings.polish = "medium";
            s.state->settings.language = "fr";
            s.state->settings.languages = {"fr"};
        }
        s.set_synced_time(1000);
        Json pulled = doc_at(2000);
        pulled.update(c.fields);
        s.remote(pulled);
        const auto result = s.pass();
        ASSERT_TRUE(result.outcome) << result.outcome.error();
        c.check(s.state->settings_copy());
        c.check(config::load_config());
        // What went back is what this device holds, never the refused values.
        const config::AppConfig here = s.state->settings_copy();
        const Json doc = s.pushed();
        EXPECT_EQ(doc["default_style"], here.style);
        EXPECT_EQ(doc["language"], here.language);
        EXPECT_EQ(doc["custom_styles"].size(), here.customStyles.size());
        EXPECT_EQ(doc["style_per_app"].size(), here.stylePerApp.size());
        // Each row holds at least one refused value, so the warning is due every time. The loop
        // below checks that the log does not repeat a pulled escape character raw, where it could
        // act on a terminal.
        EXPECT_TRUE(s.env.logs.contains(logging::Level::Warn, "pulled settings values are not ones this program takes"));
        for (const auto& line : s.env.logs.messages(logging::Level::Warn))
            EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
}

TEST(SyncPassDictionary, PulledTermsWithControlCharactersAreNotImported) {
    Synced s;
    Json pulled = doc_at(10);
    // NUL, escape, a line feed and a direction override inside a term; the
    // white space around a term is trimmed as ever.
    pulled["dictionary"] =
        Json::parse(R"("Tal\u0000linn, Ri\u001b[2Jga, New\nYork, \u202Enetsil, \tKelvor\n, Tallinn")");
    // The device's time, 1000, is later than the document's 10, so the pulled settings lose. Terms
    // are merged all the same: the comparison of times governs the settings and not the
    // dictionary.
    s.set_synced_time(1000);
    s.remote(pulled);
    const auto result = s.pass();
    ASSERT_TRUE(result.outcome) << result.outcome.error();
    // Of the six pulled terms, four have a control character inside. The tab and line feed around
    // "Kelvor" sit at its edges and are trimmed away, so it counts as one of the two imported.
    EXPECT_EQ(*result.outcome, "+2 dictionary terms, 4 dictionary terms with control characters not imported \u00b7 pushed");
    EXPECT_EQ(s.stored_words(), (std::vector<std::string>{"Kelvor", "Tallinn"}));
    EXPECT_TRUE(s.env.logs.contains(logging::Level::Warn,
                                    "[sync] 4 pulled dictionary terms hold control characters \u2014 not imported"));
}

TEST(SyncPassDictionary, PulledTermsWithinTheLimitsAreImportedAndAllCarriedOn) {
    Synced s;
    std::vector<std::string> terms;
    for (int i = 0; i < 1200; ++i) terms.push_back("term" + std::to_string(i));
    // One character over the 100 that a term may have, so it is kept out of the file for its
    // length and not for its place in the list.
    const std::string too_long(101, 'x');
    std::string text;
    for (const auto& t : terms) text += t + ", ";
    text += too_long + ", Removed Word";
    s.set_synced_time(1000);
    Json pulled = doc_at(10);
    pulled["dictionary"] = text;
    s.remote(pulled);
    // The removal is stored in lower case and has to match the pulled "Removed Word" whatever its
    // capitals.
    ASSERT_TRUE(dictionary::save_tombstones_to(dictionary::default_path(), {{"removed word", 50}}));

    const auto result = s.pass();
    ASSERT_TRUE(result.outcome) << result.outcome.error();
    // 1202 terms are pulled. The removed one drops out without being counted, 1000 come in, and
    // the other 201 are the 200 short terms beyond the limit and the long one.
    EXPECT_EQ(*result.outcome,
              "+1000 dictionary terms, 201 dictionary terms over the 1000-term sync limit not imported \u00b7 pushed");
    const auto stored = s.stored_words();
    EXPECT_EQ(stored.size(), 1000u);
    EXPECT_TRUE(std::find(stored.begin(), stored.end(), too_long) == stored.end());
    EXPECT_EQ(dictionary::load_from(dictionary::default_path()).front().source, dictionary::DictSource::Manual);
    EXPECT_TRUE(s.env.logs.contains(logging::Level::Warn,
                                    "[sync] the pulled dictionary is over the sync limit \u2014 201 terms not imported"));

    // The push carries every pulled term (the long one too) but the removed one.
    const std::string pushed = s.pushed()["dictionary"];
    // The comma ends the match: "term1" by itself would also be found inside "term10".
    for (const auto& t : terms) EXPECT_NE(pushed.find(t + ","), std::string::npos) << t;
    EXPECT_NE(pushed.find(too_long), std::string::npos);
    EXPECT_EQ(pushed.find("Removed Word"), std::string::npos);
    EXPECT_EQ(s.pushed()["dictionary_removed"], Json({{"removed word", 50}}));
}

TEST(SyncPassDictionary, LocalWordsOverTheLimitsAreLeftOutAndSaid) {
    Synced s;
    // Commas separate the terms in the pushed string, so "Smith, John" would reach other devices
    // as two words. It is left out and counted instead.
    s.words({entry("Smith, John"), entry("Ok")});
    const auto result = s.pass();
    ASSERT_TRUE(result.outcome) << result.outcome.error();
    EXPECT_EQ(*result.outcome,
              "pushed local config (1 dictionary terms not pushed: over the 1000-term limit, longer than 100 "
              "characters, or holding a comma)");
    EXPECT_EQ(s.pushed()["dictionary"], "Ok");
    EXPECT_TRUE(s.env.logs.contains(logging::Level::Warn, "[sync] 1 dictionary terms not pushed"));
}

TEST(SyncPassDictionary, PulledRemovalsDropOlderEntriesOnly) {
    Synced s;
    // 2024-01-01T10:00:00Z is 1704103200.
    s.words({entry("tallinn", "2024-01-01T09:00:00+00:00"), entry("Riga", "2024-01-01T11:00:00+00:00"),
             entry("Vilnius")});
    Json pulled = doc_at(10);
    // "tallinn" was created at 09:00, before its removal at 10:00, and goes. "Riga" was created at
    // 11:00, after its removal, and stays. "Vilnius" has no removal, and the blank name has
    // nothing to match.
    pulled["dictionary_removed"] = {{"Tallinn", 1704103200}, {"riga", 1704103200}, {"  ", 5}};
    s.set_synced_time(1000);
    s.remote(pulled);
    const auto result = s.pass();
    ASSERT_TRUE(result.outcome) << result.outcome.error();
    EXPECT_EQ(*result.outcome, "-1 dictionary terms \u00b7 pushed");
    EXPECT_EQ(s.stored_words(), (std::vector<std::string>{"Riga", "Vilnius"}));
    const auto tombstones = dictionary::load_tombstones_from(dictionary::default_path());
    // Names are stored in lower case and the blank one is not stored. The removal of "riga" is
    // kept on this device although the word is present.
    EXPECT_EQ(tombstones, (dictionary::Tombstones{{"riga", 1704103200}, {"tallinn", 1704103200}}));
    // "riga" is in the dictionary again: its removal is not pushed.
    EXPECT_EQ(s.pushed()["dictionary_removed"], Json({{"tallinn", 1704103200}}));

    // An empty object changes nothing and says nothing.
    pulled["dictionary_removed"] = Json::object();
    s.remote(pulled);
    const auto again = s.pass();
    ASSERT_TRUE(again.outcome);
    EXPECT_EQ(*again.outcome, "pushed local config");
}

TEST(SyncPassDictionary, PushedRemovalsAreTheNewest2000WithoutWordsPresent) {
    std::map<std::string, int64_t> tombstones;
    // i / 2 gives two neighbours the same time: w0498 and w0499 have 1249, w0500 and w0501 have
    // 1250. With 2000 kept, w0500 to w2499, the cut falls between two pairs, so the result does
    // not hang on how equal times are ordered.
    for (int i = 0; i < 2500; ++i) tombstones[fmt::format("w{:04}", i)] = 1000 + i / 2;
    // The newest time of all, so this one would be the first to be kept if the word were not in
    // the dictionary.
    tombstones["back again"] = 99999;
    // The entry differs from the removal in capitals and white space and still has to cancel it.
    const auto pushed = settings_sync::pushed_tombstones({entry("Back   Again")}, tombstones);
    ASSERT_TRUE(pushed);
    ASSERT_EQ(pushed->size(), 2000u);
    EXPECT_FALSE(pushed->contains("back again"));
    EXPECT_TRUE(pushed->contains("w2499"));
    EXPECT_TRUE(pushed->contains("w0500"));   // time 1250, the oldest kept
    EXPECT_FALSE(pushed->contains("w0499"));  // time 1249
    // With its only removal cancelled the result is empty, not a map without entries. That fits
    // the first push test, where dictionary_removed is absent from the document.
    EXPECT_FALSE(settings_sync::pushed_tombstones({entry("x")}, {{"x", 1}}));
}

TEST(SyncPassDictionary, AWordTheUserSavesDuringTheImportStaysAsSaved) {
    Synced s;
    Json pulled = doc_at(10);
    pulled["dictionary"] = "kubernetes, Tallinn";
    s.set_synced_time(1000);
    s.remote(pulled);
    // Between the import's first read and its write the user adds the word
    // with the form speech recognition hears.
    settings_sync::set_import_hook_for_tests([] {
        // The user's spelling has a capital and the pulled one has none. The import has to see
        // them as one word when it writes, or it would add a second entry or lose the misheard
        // form.
        ASSERT_TRUE(dictionary::add("Kubernetes", std::string("cube a nets"), dictionary::DictSource::Manual));
    });
    const auto result = s.pass();
    // The hook outlives this test's objects, so it is cleared before the first ASSERT, which could
    // leave the test early and let the hook run in later tests.
    settings_sync::set_import_hook_for_tests({});
    ASSERT_TRUE(result.outcome) << result.outcome.error();
    // Two terms were pulled, but "kubernetes" was there by the time of the write, so "Tallinn"
    // alone counts as added.
    EXPECT_EQ(*result.outcome, "+1 dictionary terms \u00b7 pushed");
    const auto entries = dictionary::load_from(dictionary::default_path());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].word, "Kubernetes");
    EXPECT_EQ(entries[0].misheard_as, std::optional<std::string>("cube a nets"));
    EXPECT_EQ(entries[1].word, "Tallinn");
}

TEST(SyncPassDictionary, AFailedPushKeepsTheImportAndSaysBoth) {
    Synced s;
    Json pulled = doc_at(10);
    pulled["dictionary"] = "one, two, three";
    s.set_synced_time(1000);
    s.remote(pulled);
    // The GET still succeeds, so the import is done by the time the PUT fails.
    s.env.platform.fail_next("PUT", "/v1/sync", FakePlatform::server_error(500));
    const auto result = s.pass();
    ASSERT_FALSE(result.outcome);
    EXPECT_EQ(result.outcome.error(),
              "+3 dictionary terms, but the push failed: sync push failed: HTTP 500 Internal Server Error");
    // Pulled as one, two, three; the stored list is in alphabetical order.
    EXPECT_EQ(s.stored_words(), (std::vector<std::string>{"one", "three", "two"}));
    EXPECT_TRUE(s.env.logs.contains(logging::Level::Warn, "[sync] push failed: sync push failed: HTTP 500"));
}

TEST(SyncPassFailures, APullThatFailsChangesNothing) {
    struct Case {
        const char* name;
        // Runs after the dictionary has been written and config.json read, so what it changes is
        // judged against that earlier state.
        std::function<void(Synced&)> arrange;
        std::string error;  // "" : the reader's message, checked for its line and column
    };
    // The padding is white space, so the body stays valid JSON and one byte too many is the sole
    // ground for refusing it. Its time is far later than the local one, so it could not be passed
    // over as an older document either.
    const std::string big = [] {
        std::string body = doc_at(999'999'999'999).dump();
        body.resize(settings_sync::kMaxDocBytes + 1, ' ');
        return body;
    }();
    const Case cases[] = {
        {"status", [](Synced& s) { s.env.platform.fail_next("GET", "/v1/sync", FakePlatform::server_error(503)); },
         "sync pull failed: HTTP 503 Service Unavailable"},
        {"dropped", [](Synced& s) { s.env.platform.fail_next("GET", "/v1/sync", FakePlatform::dropped()); },
         "platform unreachable"},
        {"over 4 MiB",
         [&big](Synced& s) { s.env.platform.fail_next("GET", "/v1/sync", ServerResponse::json(big)); },
         "sync pull failed: the synced settings are over 4 MB"},
        {"no updated_by",
         [](Synced& s) { s.env.platform.set_sync_doc(kEmail, R"({"updated_at":999999999999,"language":"de"})"); },
         ""},
        {"signed out", [](Synced& s) {
             // end_session_held() is called with update_lock held, both here and in the hook
             // below.
             std::lock_guard lock(s.auth->update_lock());
             s.auth->end_session_held(nullptr);
         },
         "Sign in to sync your settings across devices"},
        {"signed out during the pull",
         [](Synced& s) {
             // Has something for every part of the merge: a language, a removal that would take
             // out "Tallinn" and a new word. Applying any of it would show in the checks below.
             s.remote({{"updated_at", 999'999'999'999}, {"updated_by", "phone"}, {"language", "de"},
                       {"dictionary_removed", {{"tallinn", 999'999'999'999}}}, {"dictionary", "Riga"}});
             // The session ends once the GET has reached the platform, so the pass began signed in
             // and has to notice the change after the answer, before it applies or pushes
             // anything.
             s.env.platform.before("GET", "/v1/sync", [&s](const ServerRequest&) {
                 std::lock_guard lock(s.auth->update_lock());
                 s.auth->end_session_held(nullptr);
             });
         },
         "Your account changed while syncing \u2014 nothing was synced. Please try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Synced s;
        s.words({entry("Tallinn")});
        // The text of the whole file, so that even a rewrite that merely moved a time would be
        // noticed.
        const std::string config_before = testsupport::read_file(config::config_path());
        c.arrange(s);
        const auto result = s.pass();
        ASSERT_FALSE(result.outcome);
        if (c.error.empty()) EXPECT_NE(result.outcome.error().find("line 1"), std::string::npos) << result.outcome.error();
        else EXPECT_EQ(result.outcome.error(), c.error);
        EXPECT_FALSE(result.settings_changed);
        // A push after a failed pull would replace a document this device has not seen, and with
        // it the other devices' words and keys.
        EXPECT_EQ(s.puts(), 0u);
        EXPECT_EQ(s.stored_words(), std::vector<std::string>{"Tallinn"});
        EXPECT_TRUE(dictionary::load_tombstones_from(dictionary::default_path()).empty());
        EXPECT_EQ(testsupport::read_file(config::config_path()), config_before);
        EXPECT_EQ(s.state->settings_copy().language, "en");
    }
}

// The other side of the limit from the "over 4 MiB" case: kMaxDocBytes itself is accepted and one
// byte more is refused.
TEST(SyncPassFailures, ADocumentOfExactly4MiBIsRead) {
    Synced s;
    std::string body = doc_at(10).dump();
    body.resize(settings_sync::kMaxDocBytes, ' ');
    // fail_next() hands out whatever reply it is given, here a normal one whose exact length the
    // test controls.
    s.env.platform.fail_next("GET", "/v1/sync", ServerResponse::json(body));
    const auto result = s.pass();
    ASSERT_TRUE(result.outcome) << result.outcome.error();
    EXPECT_EQ(s.puts(), 1u);
}

TEST(SyncPassLock, PassesRunOneAfterTheOther) {
    Synced s;
    // The first GET hangs for 300 ms and then answers 404, which leaves time to start a second
    // pass while the first is under way.
    s.env.platform.fail_next("GET", "/v1/sync",
                             FakePlatform::slow(std::chrono::milliseconds(300), ServerResponse::json("", 404)));
    settings_sync::PassResult first;
    std::thread other([&] { first = s.pass(); });
    // Waits until the first GET has arrived. Without this the second pass might start first, and
    // the test would not show that it waits for one already running.
    ASSERT_TRUE(testsupport::eventually([&] { return !s.sync_requests().empty(); }));
    const auto second = s.pass();
    // The other thread writes first, so it has to be joined before first is read.
    other.join();
    ASSERT_TRUE(first.outcome) << first.outcome.error();
    ASSERT_TRUE(second.outcome) << second.outcome.error();
    std::vector<std::string> methods;
    for (const auto& r : s.sync_requests()) methods.push_back(r.method);
    // Passes that overlapped would show both GETs before the first PUT, and the later push would
    // rest on a document pulled before the earlier one had arrived.
    EXPECT_EQ(methods, (std::vector<std::string>{"GET", "PUT", "GET", "PUT"}));
}

}  // namespace sync_pass_test
