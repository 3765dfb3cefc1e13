// What a failing test shows of the programs it runs. Each program a test
// starts registers, for as long as it runs, a way to describe itself (the
// end of its log, its standard error, the stacks of its threads); the first
// failed assertion of a test prints the description of every program
// registered at that moment, whatever the assertion was about.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

namespace testsupport {

// Registers one program for the life of the object. `name` heads its
// description and should be one line that `describe`'s text holds (e.g.
// "kelvor-headless, HOME /tmp/…"): an assertion whose message already holds
// it has shown the description itself, and it is not printed twice.
// `describe` is called on the thread that reported the failure, while this
// object lives (its destruction waits for a description under way); it
// should give a bounded text (a longer one is cut in the middle).
class ProgramDiagnosis {
public:
    ProgramDiagnosis(std::string name, std::function<std::string()> describe);
    ~ProgramDiagnosis();
    ProgramDiagnosis(const ProgramDiagnosis&) = delete;
    ProgramDiagnosis& operator=(const ProgramDiagnosis&) = delete;

    const std::string& name() const { return name_; }

private:
    friend std::string describe_registered_programs(std::string_view);
    std::string name_;
    std::function<std::string()> describe_;
};

// The description of every registered program, each under a line
// "==== <name>", in the order registered; a program whose name `shown`
// holds is left out. Empty when none is left.
std::string describe_registered_programs(std::string_view shown = {});

// Appended to GoogleTest's listeners: at the first failed assertion of each
// test (after GoogleTest printed it), writes the registered programs'
// descriptions with `write` (standard output when none is given).
class ProgramDiagnosisPrinter : public ::testing::EmptyTestEventListener {
public:
    explicit ProgramDiagnosisPrinter(std::function<void(const std::string&)> write = {});
    void OnTestStart(const ::testing::TestInfo&) override;
    void OnTestPartResult(const ::testing::TestPartResult& result) override;

private:
    std::function<void(const std::string&)> write_;
    std::atomic<bool> printed_{false};
};

}  // namespace testsupport
