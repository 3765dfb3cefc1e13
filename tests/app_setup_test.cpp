// What the start-up wires together: every command of the table has its
// handler, and after the start-up's installs no slot through which one
// subsystem reaches another is left empty (an empty one answers in the
// feature's place with a failure).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <type_traits>
#include <cstdlib>
#include <string>
#include <vector>

#include "app.h"
#include "app_overlay.h"
#include "app_session.h"
#include "app_setup.h"
#include "auth.h"
#include "commands.h"
#include "commands_inline.h"
#include "finalize/exit_hooks.h"
#include "finalize/neighbours.h"
#include "hooks.h"
#include "support/aggregate_fields.h"
#include "support/temp_home.h"
#include "tray.h"

namespace {

TEST(AppSetupWiring, EveryCommandOfTheTableHasItsHandler) {
    ASSERT_FALSE(commands::table().empty());
    for (const auto& c : commands::table()) EXPECT_TRUE(c.handler) << c.name;
}

// The installs change process-wide slots that other tests expect empty: they
// run in a child process of their own.
// The names of the empty slots go to `report`.
[[noreturn]] void install_and_check(const std::string& report) {
    app::install_neighbours();
    std::vector<std::string> empty;
    // Every member of each table of slots, found from the table itself: a
    // slot added later is checked without being listed here. `later` names
    // the members (by position) that the set-up fills, not the installs.
    auto check = [&](const char* table, const auto& slots, std::set<size_t> later = {}) {
        size_t at = 0;
        testsupport::fields::for_each(slots, [&](const auto& member) {
            if (!static_cast<bool>(member) && !later.count(at))
                empty.push_back(std::string(table) + " member " + std::to_string(at));
            ++at;
        });
        if (at == 0) empty.push_back(std::string(table) + " has no members");
    };
    check("hooks::slots()", hooks::slots());
    check("app::session_hooks()", app::session_hooks());
    check("app::overlay_neighbours()", app::overlay_neighbours());
    check("tray::menu_neighbours()", tray::menu_neighbours());
    // (`propose`, its last member, is the learned-word card's, filled when
    // the set-up starts it.)
    const auto& d = commands_inline::dictionary_store();
    check("commands_inline::dictionary_store()", d,
          {testsupport::fields::count<std::remove_cvref_t<decltype(d)>>() - 1});
    if (d.propose) empty.push_back("dictionary_store().propose is filled before the set-up");
    check("finalize::exit_hooks::slots()", finalize::exit_hooks::slots());
    check("finalize::neighbours::slots()", finalize::neighbours::slots());
    check("auth::installed_neighbours()", auth::installed_neighbours());
    if (std::FILE* out = std::fopen(report.c_str(), "w")) {
        for (const auto& name : empty) std::fprintf(out, "%s\n", name.c_str());
        std::fclose(out);
    }
    std::_Exit(empty.empty() ? 0 : 1);
}

TEST(AppSetupWiring, TheStartUpLeavesNoSlotEmpty) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again from the start: it names the report
    // after its parent, this process.
    auto report_of = [](pid_t parent) {
        return (std::filesystem::temp_directory_path() / ("kelvor-empty-slots-" + std::to_string(parent))).string();
    };
    const std::string report = report_of(::getpid());
    EXPECT_EXIT(install_and_check(report_of(::getppid())), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(testsupport::read_file(report), "") << "empty slots";
    std::filesystem::remove(report);
}

}  // namespace
