// The programs shipped with the program are found beside it in a build tree
// and in <prefix>/lib/kelvor-voice-agent when it runs from <prefix>/bin.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/companions.h"
#include "support/temp_home.h"

namespace companions_test {

namespace fs = std::filesystem;
namespace companions = platform::companions;

TEST(Companions, FoldersAreBesideTheProgramThenTheInstalledFolderOfABinFolder) {
    struct Case {
        const char* exe_dir;
        std::vector<fs::path> folders;
    };
    const Case cases[] = {
        {"/work/tree/build", {"/work/tree/build"}},
        {"/usr/bin", {"/usr/bin", "/usr/lib/kelvor-voice-agent"}},
        {"/usr/bin/", {"/usr/bin/", "/usr/lib/kelvor-voice-agent"}},
        {"/opt/tovira/bin", {"/opt/tovira/bin", "/opt/tovira/lib/kelvor-voice-agent"}},
        // Only a folder named exactly "bin" is an installation's.
        {"/opt/tovira/sbin", {"/opt/tovira/sbin"}},
        {"/opt/bin.old", {"/opt/bin.old"}},
        {"/bin", {"/bin", "/lib/kelvor-voice-agent"}},
    };
    for (const auto& c : cases) EXPECT_EQ(companions::folders_for(c.exe_dir), c.folders) << c.exe_dir;
}

TEST(Companions, TheFirstUsableFileWinsAndAProgramMustBeRunnable) {
    testsupport::TempDir dir;
    const fs::path bin = dir.path() / "prefix/bin";
    const fs::path lib = dir.path() / "prefix/lib/kelvor-voice-agent";
    fs::create_directories(bin);
    auto put = [](const fs::path& p, mode_t mode) {
        testsupport::write_file(p, "x");
        ::chmod(p.c_str(), mode);
    };
    // Installed layout: only the companions' folder holds them.
    put(lib / "helper", 0755);
    put(lib / "script.py", 0644);
    EXPECT_EQ(companions::find(bin, "helper", true), lib / "helper");
    EXPECT_EQ(companions::find(bin, "script.py", false), lib / "script.py");
    // A script is no program.
    EXPECT_EQ(companions::find(bin, "script.py", true), std::nullopt);
    EXPECT_EQ(companions::find(bin, "absent", false), std::nullopt);

    // A build-tree copy beside the program comes first; a folder or a
    // non-runnable file of the name there is passed over.
    put(bin / "helper", 0755);
    EXPECT_EQ(companions::find(bin, "helper", true), bin / "helper");
    ::chmod((bin / "helper").c_str(), 0644);
    EXPECT_EQ(companions::find(bin, "helper", true), lib / "helper");
    fs::create_directories(bin / "script.py");
    EXPECT_EQ(companions::find(bin, "script.py", false), lib / "script.py");

    // The running test program has a folder.
    auto own = companions::program_folder();
    ASSERT_TRUE(own);
    EXPECT_TRUE(fs::is_directory(*own)) << *own;
}

}  // namespace companions_test
