// The correction follower's costs: the detector's alignment of a dictation
// with the field's later text at its largest (two 1000-character middles;
// aim: at most 1 ms), and the follower's whole work for one key press in a
// 5000-character field (a read of the field and the mapping). The follower
// row reads the simulated desktop's field, not a real application's: it
// measures our side, without the accessibility helper's round trips (on a
// real desktop the same key costs several milliseconds more, mostly the focus
// check: see BM_AccessibilityCorrectionFollowerKey in the accessibility
// bench). Each iteration of the follower row is two key presses.
//   build/kelvor-bench --benchmark_filter=Correction
// Measured in a Debug tree at -O0 on a loaded machine: the alignment 0.32 ms
// (0.08 ms at -O2), the follower 0.7 ms a key.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "axcaret.h"
#include "correction.h"
#include "platform/accessibility.h"
#include "platform/desktop_sim.h"
#include "textunits.h"

namespace {

using namespace std::chrono_literals;

// Words of `n` characters in all.
std::string prose(std::size_t n, unsigned seed) {
    static const char* words[] = {"their", "going", "home", "after", "the", "long", "meeting", "with", "Sam", "today"};
    std::string out;
    while (out.size() < n) {
        out += words[seed % 10];
        out += ' ';
        seed = seed * 1103515245u + 12345u;
    }
    out.resize(n);
    return out;
}

void BM_CorrectionDetectorMap(benchmark::State& state) {
    // A 1000-character dictation whose first and last characters changed:
    // the whole of it is the middle to align, against 1000 new characters.
    const std::string dictation = prose(1000, 7);
    std::string changed = prose(1000, 11);
    changed.front() = 'X';
    changed.back() = 'Y';
    const auto initial = correction::to_chars("Dear team, " + dictation + " Thanks.");
    const auto current = correction::to_chars("Dear team, " + changed + " Thanks.");
    for (auto _ : state) {
        auto m = correction::Detector::map(initial, 11, 1011, current);
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_CorrectionDetectorMap)->Unit(benchmark::kMicrosecond);

void BM_CorrectionFollowerKey(benchmark::State& state) {
    namespace sim = platform::desktop_sim;
    auto desk = sim::Desktop::create();
    const std::string text = prose(4950, 3) + " their going home";
    const auto units = textunits::to_utf16(text);
    const auto field = desk->put_front_field({4242, "mousepad", "Mousepad"}, units, int64_t(units.size()));
    platform::accessibility::set_system(desk->accessibility());
    correction::live::reset_for_tests();
    correction::live::set_timing_for_tests({60s, 120s, 2s});
    const auto tracked = correction::live::handled_for_tests();
    correction::track(true, axcaret::macos::focused_element(), "their going home", "en", std::string("mousepad"),
                      "https://platform.invalid", secret::SecretString("t"));
    auto wait_handled = [](uint64_t before) {
        while (correction::live::handled_for_tests() <= before) std::this_thread::yield();
    };
    wait_handled(tracked);
    if (!correction::live::following_for_tests()) state.SkipWithError("the dictation was not followed");
    // Keys inside the dictation: a letter typed, then erased again.
    desk->set_field(field, {units, int64_t(units.size()) - 3, 0});
    for (auto _ : state) {
        if (!correction::live::following_for_tests()) break;
        desk->insert_text(u"x");
        auto before = correction::live::handled_for_tests();
        correction::live::key(0, 1, correction::Clock::now());
        wait_handled(before);
        desk->delete_backward();
        before = correction::live::handled_for_tests();
        correction::live::key(1, 0, correction::Clock::now());
        wait_handled(before);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 2);
    correction::forget();
    correction::live::reset_for_tests();
    correction::live::set_timing_for_tests({});
    platform::accessibility::set_system(nullptr);
}
BENCHMARK(BM_CorrectionFollowerKey)->Unit(benchmark::kMicrosecond);

}  // namespace
