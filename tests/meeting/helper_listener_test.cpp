// The live helper's listening half: the rolling transcript's window, the
// "helper-stt" loop fed frame by frame (echoes dropped, blank text only
// raising the flags, the stop), and the listener's start and stop with a
// scripted microphone and the simulated system audio.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "meeting/capture.h"
#include "meeting/helper_listener.h"
#include "platform/system_audio.h"
#include "support/eventually.h"
#include "support/scripted_audio.h"
#include "support/settings_env.h"

namespace helper_listener_test {
namespace {

using namespace std::chrono_literals;
namespace hl = meeting::helper_listener;
namespace psa = platform::system_audio;
using meeting::capture::Frame;
using meeting::capture::Source;
using meeting::helper::Line;
using testsupport::eventually;
using Json = nlohmann::ordered_json;

// Keeps only the words, so the window tests compare content and order without repeating times and
// sides.
std::vector<std::string> texts(const std::deque<Line>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.text);
    return out;
}

// ---- The rolling window --------------------------------------------------------------------

TEST(HelperTranscript, LineTimesAreTenthsOfASecondRoundedHalfAway) {
    // The halves tell the rounding rules apart: 1250 ms is 12.5 tenths and becomes 13, where
    // rounding half to even would give 12. Likewise 180050 ms is 1800.5 tenths and becomes 180.1
    // s.
    const std::pair<uint64_t, double> cases[] = {{0, 0.0}, {49, 0.0}, {50, 0.1}, {1249, 1.2}, {1250, 1.3},
                                                 {180050, 180.1}, {59999, 60.0}};
    for (auto [ms, t] : cases) EXPECT_DOUBLE_EQ(hl::line_time(ms), t) << ms;
}

TEST(HelperTranscript, TheWindowDropsLinesOlderThan180SecondsFromTheFrontOnly) {
    std::deque<Line> lines;
    hl::push_line(lines, {"first", 0.0, false});
    // Exactly 180 seconds after the first line, which therefore stays; the limit itself is inside
    // the window.
    hl::push_line(lines, {"at the edge", 180.0, true});
    EXPECT_EQ(texts(lines), (std::vector<std::string>{"first", "at the edge"}));
    // Now the first line is 180.1 seconds old and goes, while the second is only 0.1 seconds old.
    hl::push_line(lines, {"past it", 180.1, false});
    EXPECT_EQ(texts(lines), (std::vector<std::string>{"at the edge", "past it"}));

    // The two sides interleave: a later line may be older, and only the
    // front is looked at.
    lines = {{"mic late", 100.0, false}, {"system early", 20.0, true}};
    // The window now begins at 70.0. The line at 20.0 is outside it, but the front line at 100.0
    // is inside, so trimming stops there and the older one behind it stays.
    hl::push_line(lines, {"newest", 250.0, false});
    EXPECT_EQ(texts(lines), (std::vector<std::string>{"mic late", "system early", "newest"}));
}

TEST(HelperTranscript, TheWindowKeeps6000CharactersAndCutsALoneLongLineFromTheFront) {
    std::deque<Line> lines;
    hl::push_line(lines, {std::string(3000, 'a'), 1.0, false});
    hl::push_line(lines, {std::string(3000, 'b'), 2.0, true});
    EXPECT_EQ(lines.size(), 2u);  // 6000 in all is still fine
    // One character more makes 6001, and the whole front line goes rather than a single character
    // of it, leaving 3001.
    hl::push_line(lines, {"c", 3.0, false});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines.front().text, std::string(3000, 'b'));

    // Characters, not bytes: 7000 two-byte characters become the last 6000.
    std::string long_line;
    for (int i = 0; i < 1000; ++i) long_line += "é";
    for (int i = 0; i < 6000; ++i) long_line += "ü";
    // The new line alone is over the limit, so the earlier lines go and then its own first 1000
    // characters. The 6000 that remain take 12000 bytes; a cut by bytes would have kept only 3000
    // of them.
    hl::push_line(lines, {long_line, 4.0, false});
    ASSERT_EQ(lines.size(), 1u);
    std::string expected;
    for (int i = 0; i < 6000; ++i) expected += "ü";
    EXPECT_EQ(lines.front().text, expected);
}

// ---- "helper-stt" ------------------------------------------------------------------------------

// 50 ms frames: speech (a sine loud enough for the segmenter) for `speech_s`,
// then `silence_s` of silence, which ends the segment.
void send_utterance(const meeting::capture::FrameSender& sender, Source source, double speech_s,
                    double silence_s = 1.0) {
    // Twenty frames make a second, so the usual 1.6 s of speech is 32 frames and the default
    // silence another 20.
    const int speech_frames = static_cast<int>(speech_s * 20), silence_frames = static_cast<int>(silence_s * 20);
    // Kept between calls, so the sine goes on from where the last utterance left it instead of
    // starting anew.
    static int phase = 0;
    for (int f = 0; f < speech_frames + silence_frames; ++f) {
        Frame frame{source, std::vector<float>(meeting::capture::kFrameSamples, 0.0f)};
        if (f < speech_frames)
            for (auto& s : frame.samples) s = 0.2f * static_cast<float>(std::sin(2 * M_PI * 440 * (phase++) / 16000.0));
        // Frames go out with no pause between them. A refused frame ends only this helper; the
        // test that called it runs on with the failure recorded.
        ASSERT_TRUE(sender.send(std::move(frame)));
    }
}

// Runs the loop on its own thread with a transcriber that answers from a
// script (and may look at the shared state as it is asked).
class HelperStt : public ::testing::Test {
protected:
    // The script gets the number of the transcription, from 0. The counter goes up before the
    // script runs, so a test that sees calls at 1 knows the first segment was asked about, not
    // that its text has been handled.
    void start(std::function<std::optional<std::string>(int call)> answer) {
        auto [tx, rx] = meeting::capture::make_frame_channel();
        sender = std::move(tx);
        // The receiving end moves into the thread, which is why the lambda is mutable. The fixture
        // keeps the only sender it was given, so resetting that one closes the channel.
        done = std::async(std::launch::async, [this, rx = std::move(rx), answer]() mutable {
            hl::run_stt(std::move(rx), shared, stop, [this, answer](std::span<const float>) {
                return answer(calls.fetch_add(1));
            });
        });
    }
    // Closes the channel and waits for the loop to end.
    void finish() {
        // Frames already queued are still worked through before the loop ends, so a test can send
        // an utterance, call this at once and then count the transcriptions.
        sender.reset();
        ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "the loop did not end with its channel";
    }

    std::shared_ptr<hl::Shared> shared = std::make_shared<hl::Shared>();
    meeting::capture::StopFlag stop = meeting::capture::make_stop_flag();
    meeting::capture::FrameSender sender;
    std::future<void> done;
    // Raised on the loop's thread and read by the test while it waits.
    std::atomic<int> calls{0};
};

TEST_F(HelperStt, SegmentsBecomeLinesOfTheirSideAndAnEchoOfTheOtherPartyIsDropped) {
    const std::string said = "We should ship the release on Friday afternoon.";
    // Runs on the loop's thread. The first answer has spaces around it, and the stored line is
    // expected without them.
    start([&](int call) -> std::optional<std::string> {
        if (call == 0) return "  " + said + " ";
        // Before the mic's echo is handled: the flags start from false.
        shared->new_text = false;
        // Both flags are lowered for the third call as well as the second, so what the test finds
        // at the end was raised by the last microphone line alone.
        shared->other_spoke = false;
        if (call == 1) return said;
        return "Great, I will send the notes tonight.";
    });
    send_utterance(sender, Source::System, 1.6);
    // Waiting here ties call 0 to the system audio before any microphone frame is sent, since the
    // script tells the utterances apart by number only.
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }, 20s));
    send_utterance(sender, Source::Mic, 1.6);  // the echo
    ASSERT_TRUE(eventually([&] { return calls.load() == 2; }, 20s));
    // Nothing came of the echo (its handling is done once the next segment
    // is asked for).
    send_utterance(sender, Source::Mic, 1.6);
    finish();
    EXPECT_EQ(calls.load(), 3);

    std::lock_guard lock(shared->lines_mutex);
    ASSERT_EQ(shared->lines.size(), 2u);
    EXPECT_EQ(shared->lines[0].text, said);
    EXPECT_TRUE(shared->lines[0].them);
    EXPECT_EQ(shared->lines[1].text, "Great, I will send the notes tonight.");
    EXPECT_FALSE(shared->lines[1].them);
    // The mic's own line raised new text only.
    EXPECT_TRUE(shared->new_text.load());
    EXPECT_FALSE(shared->other_spoke.load());
    // Times are the segments' starts on their own side's clock: the mic's
    // second segment starts after its first (2.6 s of mic audio).
    EXPECT_GE(shared->lines[1].t, 2.0);
    EXPECT_LT(shared->lines[0].t, 1.0);
}

TEST_F(HelperStt, BlankTextAddsNoLineButRaisesTheFlags) {
    // A text of nothing but white space is still an answer, unlike the empty optional in the next
    // test. It trims down to nothing, so no line is added, but the flags go up as for real words.
    start([](int) { return std::optional<std::string>("  \n "); });
    send_utterance(sender, Source::System, 1.6);
    finish();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(shared->lines.empty());
    EXPECT_TRUE(shared->new_text.load());
    EXPECT_TRUE(shared->other_spoke.load());
}

TEST_F(HelperStt, NoTextOrAShortBurstChangesNothing) {
    // An empty optional means no text at all, and that leaves the flags down as well.
    start([](int) { return std::nullopt; });
    send_utterance(sender, Source::Mic, 1.6);
    send_utterance(sender, Source::Mic, 0.5);  // too little speech for a segment
    finish();
    // The second utterance has only 10 frames of speech and never reaches the transcriber, so the
    // count stays at one.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(shared->lines.empty());
    EXPECT_FALSE(shared->new_text.load());
}

TEST_F(HelperStt, TheStopEndsTheLoopWithItsChannelStillOpenAndDropsTheTextInHand) {
    std::promise<void> asked;
    std::atomic<bool> let_go{false};
    start([&](int) -> std::optional<std::string> {
        // Tells the test that the loop is inside the transcriber. A promise can be set only once,
        // so this script allows for a single segment.
        asked.set_value();
        while (!let_go) std::this_thread::sleep_for(1ms);
        return "late words";
    });
    send_utterance(sender, Source::Mic, 1.6);
    ASSERT_EQ(asked.get_future().wait_for(20s), std::future_status::ready);
    // The stop has to be up before the transcriber is let go. The other way round, the loop could
    // store the late words before it saw the flag.
    stop->store(true);
    let_go = true;
    // The sender is still held here, so a closed channel cannot be what ended the loop.
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "the loop did not see the stop";
    EXPECT_TRUE(shared->lines.empty());
    EXPECT_FALSE(shared->new_text.load());
}

// ---- Start and stop ----------------------------------------------------------------------------

class HelperListenerStart : public ::testing::Test {
protected:
    // Suggestions are available in this state, which the starts below rely on; the test that needs
    // them refused switches the mode to Local.
    HelperListenerStart() : env(true) {}
    void SetUp() override {
        device->set_speed(1.0);
        device->set_silence_after(true);
        // At 16000 samples a second this is a tenth of a second of silence.
        device->play(std::vector<float>(1600, 0.0f));
        // The host, the system audio and the transcriber are replaced for the whole process, so
        // TearDown has to put each of them back or the next test would inherit them.
        meeting::capture::set_host(host);
        psa::set_for_tests(system_audio);
        hl::set_transcriber_for_tests([this](auto&, std::span<const float>) -> std::optional<std::string> {
            ++transcriptions;
            return std::nullopt;
        });
    }
    void TearDown() override {
        // The threads must be gone before the hooks are taken away: the transcriber refers to this
        // fixture and counts in one of its members. A test that has already shut the listener down
        // passes through here a second time.
        listener->shutdown();
        EXPECT_TRUE(listener->wait_threads_ended(20s));
        hl::set_transcriber_for_tests(std::nullopt);
        hl::refuse_thread_for_tests(std::nullopt);
        meeting::capture::set_host(nullptr);
        psa::set_for_tests(nullptr);
    }
    // The payloads in the order they were sent, so the last one is the latest state the page was
    // told.
    std::vector<Json> listening_events() {
        std::vector<Json> out;
        for (auto& e : env.events_named("helper-listening")) out.push_back(e.payload);
        return out;
    }
    // A host with no device makes the microphone's start fail, while the system audio is left as
    // it was.
    void no_microphone() { host->set_device(nullptr); }

    testsupport::SettingsEnv env;
    std::shared_ptr<hl::HelperListener> listener = std::make_shared<hl::HelperListener>();
    std::shared_ptr<testsupport::ScriptedDevice> device =
        std::make_shared<testsupport::ScriptedDevice>(testsupport::input_config(16000, 1));
    std::shared_ptr<testsupport::ScriptedHost> host = std::make_shared<testsupport::ScriptedHost>(device);
    std::shared_ptr<psa::SimSystemAudio> system_audio = std::make_shared<psa::SimSystemAudio>();
    std::atomic<int> transcriptions{0};
};

TEST_F(HelperListenerStart, StartsBothCapturesOnceAndStopsThem) {
    {
        std::lock_guard lock(listener->shared()->lines_mutex);
        // Left over on purpose, together with the retry below: a start has to clear both, or old
        // words and an old request would carry into the new session.
        listener->shared()->lines.push_back({"left from before", 1.0, false});
    }
    listener->shared()->retry = true;
    auto started = listener->start("s-1", "Notes", env.app);
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(started->listening);
    EXPECT_TRUE(started->system_audio);
    EXPECT_TRUE(listener->shared()->lines.empty());
    EXPECT_FALSE(listener->shared()->retry.load());
    EXPECT_EQ(listening_events(),
              (std::vector<Json>{{{"listening", true}, {"systemAudio", true}, {"error", nullptr}}}));
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "[helper] mic on (system audio: on)"));
    EXPECT_EQ(system_audio->captures_open(), 1);
    // The open stream is waited for, while the system capture is expected to be open as soon as
    // the start returns.
    EXPECT_TRUE(eventually([&] { return device->streams_open() == 1; }));

    // Again while listening: the session is applied, nothing restarts.
    auto again = listener->start("s-2", "Other notes", env.app);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->listening && again->system_audio);
    EXPECT_EQ(listening_events().size(), 1u);
    EXPECT_EQ(device->streams_built(), 1);
    EXPECT_EQ(system_audio->captures_started(), 1);
    EXPECT_EQ(listener->shared()->session_id, "s-2");
    EXPECT_EQ(listener->shared()->notes, "Other notes");

    // Both captures are closed by the time this returns, so the counts below are read without
    // waiting. The threads may take longer and are waited for separately.
    const auto stopped = listener->stop(env.app);
    EXPECT_FALSE(stopped.listening || stopped.system_audio);
    EXPECT_EQ(system_audio->captures_open(), 0);
    EXPECT_EQ(device->streams_open(), 0);
    EXPECT_EQ(listening_events().back(), Json({{"listening", false}, {"systemAudio", false}, {"error", nullptr}}));
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "[helper] mic off"));
    EXPECT_TRUE(listener->wait_threads_ended(20s)) << "the helper threads did not end after the stop";
    // The session survives the stop.
    EXPECT_EQ(listener->shared()->session_id, "s-2");
}

TEST_F(HelperListenerStart, WithoutTheMicrophoneTheSystemAudioIsEnough) {
    no_microphone();
    auto started = listener->start("s", "", env.app);
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(started->listening);
    EXPECT_TRUE(started->system_audio);
    EXPECT_TRUE(env.logs.contains(logging::Level::Warn, "[helper] microphone could not start: "));
    // The log says the same whether or not the microphone itself runs; only the part about system
    // audio changes.
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "[helper] mic on (system audio: on)"));
}

TEST_F(HelperListenerStart, WithNeitherSourceTheStartFailsWithTheMicrophonesErrorAndKeepsTheSession) {
    listener->set_session("old", "old notes");
    // Set after the session, because taking a new session id empties this list. The failed start
    // below has to empty it again.
    listener->shared()->previous = {"shown before"};
    no_microphone();
    // With access denied the capture is not even tried, so nothing counts as started and no
    // warning is logged. A capture that is tried and fails does get a warning, as the next test
    // shows.
    system_audio->set_access(psa::Access::Denied);
    auto refused = listener->start("new", "new notes", env.app);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
    // The caller gets the microphone's own error, the same text that went to the log.
    EXPECT_TRUE(env.logs.contains(logging::Level::Warn, "[helper] microphone could not start: " + refused.error()));
    EXPECT_EQ(system_audio->captures_started(), 0);
    EXPECT_FALSE(env.logs.contains("[helper] system audio could not start"));
    EXPECT_FALSE(listener->mic_state().listening);
    EXPECT_TRUE(listening_events().empty());
    // The session is taken over even though the start fails, so the new id and notes are in place
    // afterwards and the old ones are gone.
    EXPECT_EQ(listener->shared()->session_id, "new");
    EXPECT_EQ(listener->shared()->notes, "new notes");
    EXPECT_TRUE(listener->shared()->previous.empty());
}

TEST_F(HelperListenerStart, ASystemCaptureThatFailsIsLoggedAndTheMicrophoneGoesOn) {
    // Access is still granted here, so the capture is tried and fails. That costs the start only
    // its system audio.
    system_audio->fail_start("the monitor went away");
    auto started = listener->start("s", "", env.app);
    ASSERT_TRUE(started) << started.error();
    EXPECT_FALSE(started->system_audio);
    EXPECT_TRUE(env.logs.contains(logging::Level::Warn, "[helper] system audio could not start: "));
    EXPECT_TRUE(env.logs.contains(logging::Level::Info, "[helper] mic on (system audio: off)"));
}

TEST_F(HelperListenerStart, NothingStartsWhenSuggestionsAreUnavailable) {
    {
        // The inner braces give the settings lock back before the start has to judge the mode.
        std::lock_guard lock(env.state->settings_mutex);
        env.state->settings.mode = config::AppMode::Local;
    }
    auto refused = listener->start("s", "n", env.app);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Suggestions need Cloud and a signed-in account.");
    EXPECT_EQ(device->streams_built(), 0);
    EXPECT_EQ(system_audio->captures_started(), 0);
    EXPECT_TRUE(listening_events().empty());
    // This refusal comes before the session is applied, unlike a start that fails because neither
    // source works.
    EXPECT_EQ(listener->shared()->session_id, "");
}

TEST_F(HelperListenerStart, AThreadTheSystemRefusesStopsTheCapturesAgain) {
    // Each of the two threads is refused in turn. Whichever it is, the captures must be closed
    // again and a helper thread that did start must end.
    for (const auto& [name, sentence] : {std::pair{"helper-stt", "could not start the helper transcript: "},
                                         std::pair{"helper-suggest", "could not start the helper suggestions: "}}) {
        hl::refuse_thread_for_tests(std::pair{std::string(name), std::string("no threads left")});
        auto refused = listener->start("s", "", env.app);
        ASSERT_FALSE(refused) << name;
        // The error is a sentence naming the part that failed, followed by the system's own
        // reason.
        EXPECT_TRUE(refused.error().starts_with(sentence)) << refused.error();
        EXPECT_NE(refused.error().find("no threads left"), std::string::npos) << refused.error();
        EXPECT_FALSE(listener->mic_state().listening);
        EXPECT_EQ(system_audio->captures_open(), 0) << name;
        EXPECT_EQ(device->streams_open(), 0) << name;
        EXPECT_TRUE(listener->wait_threads_ended(20s)) << name;
    }
    // Listening is announced only once everything runs, so neither failed start told the page
    // anything.
    EXPECT_TRUE(listening_events().empty());
}

TEST_F(HelperListenerStart, WhenBothCapturesEndByThemselvesItStillReportsListening) {
    no_microphone();
    auto started = listener->start("s", "", env.app);
    ASSERT_TRUE(started) << started.error();
    // With no microphone this was the only source, so from here on nothing is being captured.
    system_audio->lose("the sound server went away");
    EXPECT_TRUE(eventually([&] { return system_audio->captures_open() == 0; }));
    // A state that should not change cannot be polled for, so the test leaves time for a wrong
    // change to show.
    std::this_thread::sleep_for(300ms);
    // The state tells whether the helper is switched on, not whether sound still arrives; it takes
    // a stop to change it.
    EXPECT_TRUE(listener->mic_state().listening);
    EXPECT_TRUE(listener->stop(env.app).listening == false);
}

TEST_F(HelperListenerStart, TwoStartsAtOnceOpenTheCapturesOnce) {
    auto first = std::async(std::launch::async, [&] { return listener->start("s", "", env.app); });
    auto second = std::async(std::launch::async, [&] { return listener->start("s", "", env.app); });
    // Both callers are told it worked, whichever came first: one opens the captures and the other
    // finds the helper listening already.
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(second.get());
    EXPECT_EQ(device->streams_built(), 1);
    EXPECT_EQ(system_audio->captures_started(), 1);
    EXPECT_EQ(listening_events().size(), 1u);
}

TEST_F(HelperListenerStart, TheQuitStopsTheCapturesQuietly) {
    ASSERT_TRUE(listener->start("s", "", env.app));
    // Unlike stop, this sends no event and logs nothing. The one event counted below is the one
    // from the start.
    listener->shutdown();
    EXPECT_FALSE(listener->mic_state().listening);
    EXPECT_EQ(system_audio->captures_open(), 0);
    EXPECT_EQ(device->streams_open(), 0);
    EXPECT_TRUE(listener->wait_threads_ended(20s));
    EXPECT_EQ(listening_events().size(), 1u);
    EXPECT_FALSE(env.logs.contains("[helper] mic off"));
}

TEST(HelperSession, ANewSessionIdEmptiesThePreviousSuggestionsAndNotesAlwaysChange) {
    // Never started, so there are no helper threads and the shared state can be touched without
    // its lock.
    hl::HelperListener listener;
    auto& shared = *listener.shared();
    listener.set_session("a", "one");
    shared.previous = {"x"};
    shared.lines.push_back({"heard", 1.0, false});
    // The same id again leaves the earlier suggestions alone and replaces only the notes.
    listener.set_session("a", "two");
    EXPECT_EQ(shared.previous, std::vector<std::string>{"x"});
    EXPECT_EQ(shared.notes, "two");
    listener.set_session("b", "two");
    EXPECT_TRUE(shared.previous.empty());
    EXPECT_EQ(shared.session_id, "b");
    // A change of session leaves the transcript as it is; clearing the lines belongs to a start.
    EXPECT_EQ(shared.lines.size(), 1u);
}

}  // namespace
}  // namespace helper_listener_test
