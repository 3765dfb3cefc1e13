#include <gtest/gtest.h>

#include "platform/keystore.h"
#include "support/program_log.h"

namespace {

// Every test starts with an empty in-memory key store, so nothing reaches a
// real Secret Service unless a test asks for one.
class KeyStoreReset : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        platform::keystore::set_system_for_tests(platform::keystore::make_memory_store());
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new KeyStoreReset);
    // After GoogleTest's own printer: a test's first failure comes first,
    // then the log and threads of each program the test runs.
    ::testing::UnitTest::GetInstance()->listeners().Append(new testsupport::ProgramDiagnosisPrinter);
    return RUN_ALL_TESTS();
}
