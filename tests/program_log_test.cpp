// The description of the running programs that a failing test prints.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/harness.h"
#include "support/program_log.h"
#include "support/temp_home.h"

using testsupport::ProgramDiagnosis;
using testsupport::ProgramDiagnosisPrinter;

namespace program_log_test {

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

::testing::TestPartResult failure(const char* message) {
    return ::testing::TestPartResult(::testing::TestPartResult::kNonFatalFailure, __FILE__, __LINE__, message);
}

}  // namespace program_log_test

// Each registered program under its name, in the order registered, for as
// long as it is registered; one whose name the failure's message already
// holds is left out; an overlong description keeps its start and its end.
TEST(ProgramLog, TheDescriptionHoldsEachProgramStillRegistered) {
    ProgramDiagnosis first("first program", [] { return std::string("first log\n"); });
    std::string description;
    {
        ProgramDiagnosis second("second program", [] { return std::string("second log"); });
        description = testsupport::describe_registered_programs();
        EXPECT_EQ(description, "==== first program\nfirst log\n==== second program\nsecond log\n");
        EXPECT_EQ(testsupport::describe_registered_programs("a message with first program's log in it"),
                  "==== second program\nsecond log\n");
    }
    EXPECT_EQ(testsupport::describe_registered_programs(), "==== first program\nfirst log\n");

    ProgramDiagnosis chatty("chatty program",
                            [] { return "threads: " + std::string(200'000, '.') + " the newest log line"; });
    description = testsupport::describe_registered_programs("first program");
    EXPECT_LT(description.size(), 70'000u);
    EXPECT_NE(description.find("==== chatty program\nthreads: "), std::string::npos);
    EXPECT_NE(description.find("bytes left out"), std::string::npos);
    EXPECT_TRUE(description.ends_with(" the newest log line\n"));
}

// The printer describes the programs at a test's first failure only, and
// again at the first failure of the next test.
TEST(ProgramLog, ThePrinterWritesAtTheFirstFailureOfEachTest) {
    ProgramDiagnosis program("the program", [] { return std::string("its log\n"); });
    std::vector<std::string> written;
    ProgramDiagnosisPrinter printer([&](const std::string& text) { written.push_back(text); });
    const auto& test = *::testing::UnitTest::GetInstance()->current_test_info();

    printer.OnTestStart(test);
    printer.OnTestPartResult(::testing::TestPartResult(::testing::TestPartResult::kSuccess, __FILE__, __LINE__, ""));
    printer.OnTestPartResult(::testing::TestPartResult(::testing::TestPartResult::kSkip, __FILE__, __LINE__, ""));
    EXPECT_TRUE(written.empty());
    printer.OnTestPartResult(program_log_test::failure("Expected equality"));
    printer.OnTestPartResult(program_log_test::failure("Expected equality again"));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(program_log_test::occurrences(written[0], "==== the program\nits log\n"), 1u) << written[0];

    printer.OnTestStart(test);
    printer.OnTestPartResult(program_log_test::failure("the message holds ==== the program\nits log\n"));
    EXPECT_EQ(written.size(), 1u) << "nothing is left to describe";
    printer.OnTestStart(test);
    printer.OnTestPartResult(program_log_test::failure("Value of: done"));
    EXPECT_EQ(written.size(), 2u);
}

// A harness's program is registered while the harness lives: its
// description names it and ends with its log.
TEST(ProgramLog, AHarnessDescribesItsProgramWhileItLives) {
    testsupport::TempDir home;
    std::string name;
    {
        testsupport::Harness h(home.path());
        ASSERT_TRUE(h.call("main", "get_config").contains("ok"));
        name = "kelvor-headless (PID " + std::to_string(h.pid()) + "), HOME " + home.path().string();
        const std::string description = testsupport::describe_registered_programs();
        EXPECT_EQ(description.find("==== " + name + "\n---- the threads of the running program\n"), 0u)
            << description;
        EXPECT_NE(description.find("app.log\n"), std::string::npos) << description;
        EXPECT_EQ(testsupport::describe_registered_programs(h.diagnosis()), "");
        EXPECT_EQ(h.finish(), 0);
    }
    EXPECT_EQ(testsupport::describe_registered_programs().find(name), std::string::npos);
}
