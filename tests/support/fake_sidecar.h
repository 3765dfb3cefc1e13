// The local model sidecar as the tests run it: the real script
// (mlx_stt_server.py, found beside the test program) under Debian's python3,
// started through a fake interpreter at ~/.pyenv/shims/python3: a shell
// script that runs the python3 of a virtual environment in the test HOME
// whose site-packages hold stand-ins for the model packages (copied from
// tests/support/fake_mlx), as an installation of the real packages would.
// An isolated interpreter ("-I") still finds them there. The stand-ins
// follow the environment the fake interpreter sets: FAKE_MLX_LOAD_SECONDS,
// FAKE_MLX_LOAD_ERROR, FAKE_MLX_LINGER, FAKE_MLX_CLEANUP_ERROR.
#pragma once

#include <sys/stat.h>

#include <cstdio>

#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http.h"
#include "stt/mlx.h"
#include "stt/whisper.h"
#include "support/build_paths.h"
#include "support/eventually.h"
#include "support/temp_home.h"

namespace testsupport {

// "pythonX.Y" of Debian's python3: the name of its virtual environments'
// library folder.
inline std::string system_python_lib_name() {
    static const std::string name = [] {
        std::string out;
        if (FILE* p = ::popen("/usr/bin/python3 -c 'import sys; print(\"python%d.%d\" % sys.version_info[:2])'", "r")) {
            char buffer[64];
            while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
            ::pclose(p);
        }
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }();
    return name;
}

// A virtual environment of Debian's python3 at `venv` whose site-packages
// hold the stand-in model packages; returns its interpreter.
inline std::filesystem::path write_fake_mlx_venv(const std::filesystem::path& venv) {
    namespace fs = std::filesystem;
    const fs::path python = venv / "bin/python3";
    if (fs::exists(python)) return python;
    fs::create_directories(python.parent_path());
    write_file(venv / "pyvenv.cfg", "home = /usr/bin\ninclude-system-site-packages = false\n");
    fs::create_symlink("/usr/bin/python3", python);
    const fs::path site = venv / "lib" / system_python_lib_name() / "site-packages";
    const fs::path source = fs::path(KELVOR_SOURCE_DIR) / "tests/support/fake_mlx";
    for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == "__pycache__") {
            it.disable_recursion_pending();
            continue;
        }
        const fs::path target = site / fs::relative(it->path(), source);
        if (it->is_directory()) fs::create_directories(target);
        else if (it->path().extension() == ".py") write_file(target, read_file(it->path()));
    }
    return python;
}

// Writes the fake interpreter into the HOME of `home`; later calls replace
// it (each launch reads it afresh).
inline void write_fake_python(const std::filesystem::path& home, const std::map<std::string, std::string>& env = {}) {
    const std::filesystem::path shim = home / ".pyenv/shims/python3";
    const std::filesystem::path python = write_fake_mlx_venv(home / ".fake-mlx-venv");
    std::string script = "#!/bin/sh\nexport PYTHONDONTWRITEBYTECODE=1\n";
    for (const auto& [name, value] : env) script += "export " + name + "='" + value + "'\n";
    script += "exec '" + python.string() + "' \"$@\"\n";
    write_file(shim, script);
    ::chmod(shim.c_str(), 0755);
}

// A test HOME with the fake interpreter, an empty sidecar registry, short
// waits, and each role's port moved to a free one (tests in other processes
// may run sidecars of their own at the same moment). Every sidecar left is
// stopped afterwards.
class SidecarFixture : public ::testing::Test {
protected:
    void SetUp() override {
        stt::mlx::reset_for_tests();
        stt::mlx::forget_sidecars_available_for_tests();
        stt::mlx::Timings t;
        t.claim_wait = std::chrono::seconds(3);
        t.departing_deadline = std::chrono::seconds(1);
        t.unload_request_timeout = std::chrono::seconds(2);
        t.unload_pause = std::chrono::milliseconds(50);
        t.unload_attempts = 40;
        stt::mlx::set_timings_for_tests(t);
        for (uint16_t port : {stt::mlx::kStreamingPort, stt::mlx::kFinalPort, stt::mlx::kCleanupPort})
            stt::mlx::relocate_port(port, free_port());
        write_fake_python(home.home());
    }
    void TearDown() override {
        stt::mlx::kill_all_sidecars();
        stt::mlx::reset_for_tests();
        stt::mlx::forget_sidecars_available_for_tests();
        stt::mlx::set_timings_for_tests({});
    }
    static uint16_t free_port() {
        auto port = stt::whisper::free_port();
        EXPECT_TRUE(port.has_value());
        return port.value_or(0);
    }
    // The pid of the port's registered sidecar, or -1.
    static pid_t pid_on(uint16_t port) {
        std::lock_guard lock(stt::mlx::registry_lock());
        auto it = stt::mlx::registry().sidecars.find(port);
        return it == stt::mlx::registry().sidecars.end() ? -1 : it->second.child.pid();
    }
    // Waits until the port's sidecar answers its health check with 2xx.
    static bool ready(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto client = http::build_blocking_client(std::chrono::seconds(2), true, false);
        if (!client) return false;
        return eventually(
            [&] {
                auto at = stt::mlx::endpoint(port);
                if (!at) return false;
                http::Request health;
                health.url = at->url("/health");
                health.headers.push_back(at->auth_header());
                auto reply = client->send(health);
                if (reply && reply->status == 200) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return false;
            },
            limit);
    }

    TempHome home;
};

}  // namespace testsupport
