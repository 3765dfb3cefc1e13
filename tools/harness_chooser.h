// The harness's simulated file chooser (included by kelvor_headless.cpp
// only). Start-up installs it in place of the GTK chooser; a line queues
// the answer of the next `pick_and_transcribe_file`.
//
// In:
//   {"chooser":{"pick":"/path/to/file"}}   the user picks this file
//   {"chooser":"cancel"}                    the user cancels
//   {"chooser":{"fail":"text"}}             the chooser cannot start
// Out: {"chooser":"set"}
// With nothing queued the chooser answers as if cancelled.
//
// With KELVOR_HARNESS_LAUNCHER=record the desktop launcher (folders and
// links the program opens, files it shows in the file manager) is replaced
// by one that only reports:
//   {"event":"harness-opened","window":null,"payload":what}
//   {"event":"harness-revealed","window":null,"payload":file}
#pragma once

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/file_chooser.h"
#include "platform/launcher.h"

namespace harness_chooser {

using Json = nlohmann::ordered_json;

inline std::shared_ptr<platform::file_chooser::SimChooser>& installed() {
    static std::shared_ptr<platform::file_chooser::SimChooser> chooser;
    return chooser;
}

class RecordingLauncher : public platform::launcher::Launcher {
public:
    explicit RecordingLauncher(std::function<void(const Json&)> print) : print_(std::move(print)) {}
    std::expected<void, std::string> open(const std::string& url) override {
        print_({{"event", "harness-opened"}, {"window", nullptr}, {"payload", url}});
        return {};
    }
    void reveal(const std::string& file) override {
        print_({{"event", "harness-revealed"}, {"window", nullptr}, {"payload", file}});
    }

private:
    std::function<void(const Json&)> print_;
};

inline void install(const std::function<void(const Json&)>& print) {
    installed() = std::make_shared<platform::file_chooser::SimChooser>();
    platform::file_chooser::set_system_for_tests(installed());
    if (const char* l = std::getenv("KELVOR_HARNESS_LAUNCHER"); l && std::string_view(l) == "record")
        platform::launcher::set_system_for_tests(std::make_shared<RecordingLauncher>(print));
}

inline bool handle(const Json& in, const std::function<void(const Json&)>& print) {
    if (!in.contains("chooser")) return false;
    const Json& c = in["chooser"];
    auto& chooser = installed();
    if (c.is_string() && c.get<std::string>() == "cancel") chooser->will_cancel();
    else if (c.is_object() && c.contains("pick")) chooser->will_pick(c["pick"].get<std::string>());
    else if (c.is_object() && c.contains("fail")) chooser->will_fail(c["fail"].get<std::string>());
    else {
        print({{"err", "chooser: expected {\"pick\":path}, \"cancel\" or {\"fail\":text}"}});
        return true;
    }
    print({{"chooser", "set"}});
    return true;
}

}  // namespace harness_chooser
