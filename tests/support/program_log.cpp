/*
 * Keeps a process-wide list of registered programs and, at a test's first failed assertion, writes
 * what each says about itself. A ProgramDiagnosis adds its own address on construction and removes
 * it on destruction; describe_registered_programs walks the list and calls the stored functions.
 * One mutex guards both the list and the whole walk, so a function called from there must not
 * create or destroy a ProgramDiagnosis, which would lock the same mutex again.
 */
#include "support/program_log.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace testsupport {

namespace {

// Held while a program registers or leaves and for a whole description, so
// that a program's description never outlives its registration.
std::mutex g_described_mutex;
std::vector<const ProgramDiagnosis*> g_described;

// A description longer than this keeps its start (where the stacks and a
// sanitizer's report are) and its end (the newest log lines).
constexpr size_t kDescriptionHead = 16 * 1024;
constexpr size_t kDescriptionTail = 48 * 1024;

// Texts up to 65536 bytes pass unchanged; one of 70000 loses the 4464 bytes after its first 16384.
std::string cut_in_the_middle(std::string text) {
    if (text.size() <= kDescriptionHead + kDescriptionTail) return text;
    return text.substr(0, kDescriptionHead) + "\n\u2026 (" +
           std::to_string(text.size() - kDescriptionHead - kDescriptionTail) + " bytes left out) \u2026\n" +
           text.substr(text.size() - kDescriptionTail);
}

}  // namespace

ProgramDiagnosis::ProgramDiagnosis(std::string name, std::function<std::string()> describe)
    : name_(std::move(name)), describe_(std::move(describe)) {
    std::lock_guard lock(g_described_mutex);
    g_described.push_back(this);
}

ProgramDiagnosis::~ProgramDiagnosis() {
    std::lock_guard lock(g_described_mutex);
    std::erase(g_described, this);
}

std::string describe_registered_programs(std::string_view shown) {
    std::lock_guard lock(g_described_mutex);
    std::string out;
    for (const ProgramDiagnosis* program : g_described) {
        if (shown.find(program->name_) != std::string_view::npos) continue;
        std::string text;
        // A description that throws a std::exception becomes a note, so the programs after it are
        // still described.
        try {
            if (program->describe_) text = cut_in_the_middle(program->describe_());
        } catch (const std::exception& e) {
            text = std::string("(no description: ") + e.what() + ")";
        }
        if (!text.empty() && text.back() != '\n') text += '\n';
        out += "==== " + program->name_ + "\n" + text;
    }
    return out;
}

ProgramDiagnosisPrinter::ProgramDiagnosisPrinter(std::function<void(const std::string&)> write)
    : write_(std::move(write)) {
    if (!write_)
        write_ = [](const std::string& text) {
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
        };
}

void ProgramDiagnosisPrinter::OnTestStart(const ::testing::TestInfo&) { printed_.store(false); }

void ProgramDiagnosisPrinter::OnTestPartResult(const ::testing::TestPartResult& result) {
    // The failure check comes first, so a passing result does not use up the test's one printing;
    // the exchange lets a single thread through when several fail at once.
    if (!result.failed() || printed_.exchange(true)) return;
    const std::string text = describe_registered_programs(result.message());
    if (text.empty()) return;
    write_("---- the programs this test runs, at its first failure\n" + text + "---- end of the programs\n");
}

}  // namespace testsupport
