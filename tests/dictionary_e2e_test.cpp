// The user's dictionary reaches the dictations of the real program: the
// words restored through the page's command are in the clean-up sentence of
// the next platform dictation and in the prompt of the next whisper.cpp one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/build_paths.h"
#include "support/fake_platform.h"
#include "support/harness.h"
#include "support/platform_env.h"
#include "support/temp_home.h"

namespace dictionary_e2e_test {

using testsupport::Harness;
using DJson = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the whole program twice over the same two words, once with the platform and once with the
// local engine. The platform's clean-up gets a full sentence with the misheard form, while
// whisper.cpp gets only the words.
TEST(DictionaryThroughTheHarness, TheWordsReachTheCleanUpAndTheSpeechServer) {
    testsupport::TempDir home, scratch;
    testsupport::FakePlatform platform;
    const fs::path support = home.path() / "Library/Application Support/kelvor-voice-agent";
    const auto wav = scratch.path() / "speech.wav";
    ASSERT_TRUE(testsupport::speak(wav));
    // Declared after the platform and the folders, so the program is torn down before the things
    // it talks to and writes in.
    Harness h(home.path(),
              testsupport::platform_env(platform, scratch.path(), {{"WHISPER_CPP_PATH", KELVOR_FAKE_WHISPER_SERVER}}));

    // The account is made first, and the instruction commands and the platform dictation below run
    // signed in.
    DJson up = h.call("main", "auth_login", {{"email", "ann@example.com"}, {"password", "pw"}, {"signup", true}});
    ASSERT_TRUE(up.contains("ok")) << up.dump();
    // The platform's instructions and learned words through the dispatcher.
    auto ok = [&](const std::string& cmd, DJson args = DJson::object()) {
        // A failed command gives the text "<failed>" instead of throwing, so the caller's
        // comparison fails as well and shows which step it was. The check is an EXPECT because
        // ASSERT cannot be used in a function that returns a value.
        DJson got = h.call("main", cmd, std::move(args));
        EXPECT_TRUE(got.contains("ok")) << cmd << ": " << got.dump();
        return got.value("ok", DJson("<failed>"));
    };
    EXPECT_EQ(ok("add_instruction", {{"text", "Be brief."}}), DJson({{"id", "ins-1"}, {"text", "Be brief."}}));
    EXPECT_EQ(ok("list_instructions"),
              DJson({{"instructions", DJson::array({{{"id", "ins-1"}, {"text", "Be brief."}}})}, {"max", 20}}));
    EXPECT_EQ(ok("delete_instruction", {{"id", "ins-1"}}), DJson(nullptr));
    EXPECT_EQ(ok("get_learned_dictionary"), DJson::array());
    // Two dots are not taken as an entry's id: the command has to answer with an error.
    EXPECT_TRUE(h.call("main", "remove_learned_entry", {{"id", ".."}}).contains("err"));

    // The spaces around the word are there to be trimmed; it is listed as "Tallinn" below.
    DJson restored = h.call("main", "restore_dictionary_entry", {{"word", " Tallinn "}, {"misheardAs", nullptr}});
    ASSERT_TRUE(restored.contains("ok")) << restored.dump();
    restored = h.call("main", "restore_dictionary_entry", {{"word", "Kubernetes"}, {"misheardAs", "cooper net ease"}});
    ASSERT_TRUE(restored.contains("ok")) << restored.dump();
    DJson listed = h.call("main", "get_dictionary");
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    // The size is asserted before the entries are read by index. Kubernetes comes first although
    // it was added second, because the list is sorted by word.
    ASSERT_EQ(listed["ok"].size(), 2u) << listed.dump();
    EXPECT_EQ(listed["ok"][0]["word"], "Kubernetes");
    EXPECT_EQ(listed["ok"][1]["word"], "Tallinn");

    auto dictate = [&]() {
        // Forgets the lines of the dictation before, so the transcript and the trace waited for
        // below belong to this one.
        h.seen.clear();
        // The order matters: first an application in front with an empty text field, then a
        // microphone that is ready, and only then the keys that start the dictation. Each answer
        // is checked before the next step.
        h.send({{"front", {{"pid", 4242}, {"bundle", "com.example.notes"}, {"name", "Notes"}, {"value", ""}, {"caret", 0}}}});
        ASSERT_EQ(h.answer({{"mic", {{"wav", wav.string()}}}}), DJson({{"mic", "ready"}}));
        ASSERT_EQ(h.answer({{"keys", "double-control"}}), DJson({{"keys", "delivered"}}));
        ASSERT_TRUE(h.wait_line([](const DJson& l) { return l.value("event", "") == "transcript"; }, 40s))
            << h.diagnosis();
        // The trace is waited for as well as the transcript, so the dictation has finished its
        // reporting before the test looks at what was sent. A failed ASSERT leaves only this
        // lambda, which is why its callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(h.wait_line([](const DJson& l) { return l.value("event", "") == "latency-trace"; }, 30s))
            << h.diagnosis();
    };

    // A platform dictation in one upload: its clean-up gets the sentence.
    platform.script_dictation([](auto& s) { s.text = "Cloud words."; });
    // Every attempt to start a dictation in steps is answered with 503, so the recording arrives
    // as one upload, whose meta holds the dictionary sentence checked below.
    platform.fail_always("POST", "/v1/dictate/start", testsupport::FakePlatform::server_error(503));
    DJson mode = h.call("main", "set_mode", {{"mode", "cloud"}});
    ASSERT_TRUE(mode.contains("ok")) << mode.dump();
    ASSERT_NO_FATAL_FAILURE(dictate());
    auto shots = platform.oneshots();
    // Exactly one upload: a repeated one would mean the dictation was sent twice.
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_EQ(shots[0].meta.value("dictionary", ""),
              "The user's dictionary \u2014 prefer these exact spellings/terms when they appear or are misheard: "
              "Kubernetes (written as spoken: \"cooper net ease\"), Tallinn")
        << shots[0].meta.dump();

    // Then on this computer: whisper.cpp is prompted with the words.
    std::this_thread::sleep_for(1s);
    // The model is a small text file in the folder where the program looks for its models. The log
    // read below lies beside it under the same name with .log added.
    testsupport::write_file(support / "models" / "ggml-base.bin", "text=Local words.\n");
    mode = h.call("main", "set_mode", {{"mode", "local"}});
    ASSERT_TRUE(mode.contains("ok")) << mode.dump();
    ASSERT_NO_FATAL_FAILURE(dictate());
    std::ifstream log(support / "models" / "ggml-base.bin.log");
    std::vector<std::string> lines;
    for (std::string l; std::getline(log, l);) lines.push_back(l);
    // Guards lines.back(), which must not be called on an empty list, as it would be if the server
    // had never run.
    ASSERT_FALSE(lines.empty());
    // The last line belongs to the dictation just made. The words stand next to each other, so the
    // misheard form "cooper net ease" is not between them as it is in the platform's sentence.
    EXPECT_NE(lines.back().find("prompt=Kubernetes, Tallinn"), std::string::npos) << lines.back();

    EXPECT_EQ(h.finish(), 0);
}

// The dictionary lies in the logs folder of the program's support folder, and files kept aside
// land next to it.
fs::path data_folder(const fs::path& home) { return home / "Library/Application Support/kelvor-voice-agent/logs"; }

// A word typed on the dictionary screen waits five seconds on its card; a
// quit inside them saves it through the program's own quit.
TEST(DictionaryThroughTheHarness, AWordTypedJustBeforeTheQuitIsSavedByTheQuit) {
    testsupport::TempDir home;
    Harness h(home.path());
    DJson added = h.call("main", "add_dictionary_entry", {{"word", " Tallinn "}, {"misheardAs", "tallin"}});
    ASSERT_TRUE(added.contains("ok")) << added.dump();
    // The answer is the saved list, which is still empty: the word has been accepted but not
    // written.
    EXPECT_EQ(added["ok"], DJson::array()) << "the word still waits on its card";
    // The quit has to come before the file is read, since it does the saving. It also has to
    // follow the add at once, or the five seconds could run out and save the word without it.
    ASSERT_EQ(h.finish(), 0) << h.diagnosis();
    const std::string saved = testsupport::read_file(data_folder(home.path()) / "dictionary.json");
    // The word is stored trimmed. The file's key is misheard_as, although the command's argument
    // is misheardAs.
    EXPECT_NE(saved.find("\"word\": \"Tallinn\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"misheard_as\": \"tallin\""), std::string::npos) << saved;
}

// A damaged dictionary reads as no words, and the pages can say so; the
// first save keeps the damaged file aside under a name the user is told,
// once, in a toast and to the dictionary screen.
TEST(DictionaryThroughTheHarness, AnUnreadableDictionaryIsSaidAndKeptAsideUnderItsName) {
    testsupport::TempDir home;
    const fs::path data = data_folder(home.path());
    fs::create_directories(data);
    // The first entry is good, but the number in the second makes the whole file unreadable, so
    // Kubernetes is not offered either.
    const std::string damaged = "[{\"word\": \"Kubernetes\"}, {\"word\": 7}]";
    testsupport::write_file(data / "dictionary.json", damaged);
    // Started only after the damaged file is in place, so the program finds it at its first read.
    Harness h(home.path());
    // An error answer would give null here, which differs from the empty list, so a failed command
    // cannot pass as an empty dictionary.
    EXPECT_EQ(h.call("main", "get_dictionary").value("ok", DJson()), DJson::array());
    // keptAs is null because reading moves nothing; the file stays in place until something has to
    // be saved.
    EXPECT_EQ(h.call("main", "get_dictionary_notice").value("ok", DJson()),
              DJson({{"unreadable", true}, {"keptAs", nullptr}}));

    DJson restored = h.call("main", "restore_dictionary_entry", {{"word", "Tallinn"}, {"misheardAs", nullptr}});
    ASSERT_TRUE(restored.contains("ok")) << restored.dump();
    const DJson notice = h.call("main", "get_dictionary_notice").value("ok", DJson());
    // Asserted before the name is taken out, since get would throw on null.
    ASSERT_TRUE(notice.value("keptAs", DJson()).is_string()) << notice.dump();
    const std::string kept = notice["keptAs"].get<std::string>();
    EXPECT_TRUE(kept.starts_with("dictionary.json.unreadable-")) << kept;
    // The default is true, so a notice without the field fails too. After the save the dictionary
    // is readable again, though keptAs still names the old file.
    EXPECT_EQ(notice.value("unreadable", true), false);
    EXPECT_EQ(testsupport::read_file(data / kept), damaged) << "the damaged file is kept as it was";

    int toasts = 0, told = 0;
    // Looks through all lines since the program started, so a second toast or event would be
    // counted wherever it came.
    for (const auto& line : h.seen) {
        const std::string event = line.value("event", "");
        // The toast is a plain sentence that must contain the file's name, while the event for the
        // dictionary screen carries the name in a field of its own.
        if (event == "toast" && line["payload"].is_string() &&
            line["payload"].get<std::string>().find(kept) != std::string::npos)
            ++toasts;
        if (event == "dictionary-unreadable" && line["payload"].value("keptAs", "") == kept) ++told;
    }
    EXPECT_EQ(toasts, 1);
    EXPECT_EQ(told, 1);
    ASSERT_EQ(h.finish(), 0) << h.diagnosis();
}

}  // namespace dictionary_e2e_test
