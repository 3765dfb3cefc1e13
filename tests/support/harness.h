// Runs the headless harness (`kelvor-headless`) as a child process with its
// own HOME, and talks to it line by line.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ProgramDiagnosis;

// While it lives, a harness's program is among those a failing test
// describes (support/program_log.h): the first failed assertion of a test
// prints its `diagnosis`.
class Harness {
public:
    using Json = nlohmann::ordered_json;

    // Starts the harness with HOME = `home` and extra environment variables.
    explicit Harness(const std::filesystem::path& home, std::map<std::string, std::string> env = {});
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    void send(const Json& line);
    // Sends one line as it is (a line feed is added).
    void send_raw(const std::string& line);
    // The next line of output, or none after `timeout` (a bound for a hung
    // program only: the first answer comes after the whole start-up, which
    // under the sanitizers on a busy machine can take more than ten seconds).
    std::optional<Json> next(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Sends a call and waits for its answer (other lines seen meanwhile are
    // kept in `seen`).
    Json call(const std::string& window, const std::string& cmd, Json args = Json::object());
    // Sends a harness input line and gives its answer: the first line that is
    // neither an event nor a dictation hand-off (those go to `seen`); null,
    // and a failed test, when none comes.
    Json answer(const Json& line);
    // Sends a harness input line and gives the first line that holds `key`
    // or "err" (other lines go to `seen`); null, and a failed test, when
    // none comes.
    Json answer_to(const Json& line, const std::string& key);
    // The floating panels on the screen now ({"panels":{}}): an array of
    // panels (tools/harness_panels.h), null when the harness did not answer.
    Json panels();
    // Asks for the panels until one satisfies `pred`: that panel, or null
    // when none did within `limit`.
    Json wait_panel(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit);
    // Clicks the button of a shown panel titled or labelled `name`:
    // {"pressed":name} once its action ran, or {"err":…}.
    Json press(const std::string& name);
    // Reads lines into `seen` until one (read now or before) satisfies `pred`;
    // false when none did within `limit`.
    bool wait_line(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit);
    // Closes standard input and waits for the exit status.
    int finish(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // What a test prints when the program misbehaved: a line naming it, the
    // end of its log and, while it still runs, the stack of each of its
    // threads. gdb stops the program until it is done (seconds, under the
    // sanitizers on a busy machine): for failure messages only; a test that
    // reads the log uses `log`.
    std::string diagnosis(size_t log_bytes = 16000) const;
    // The end of the program's log (its last `log_bytes`, or from a panic's
    // report on), under a line naming the file.
    std::string log(size_t log_bytes = 16000) const;
    // The program's process id (-1 once it has ended).
    int pid() const { return pid_; }
    // Ends the program with SIGKILL, as a crash would, and reaps it.
    void kill_now();

    std::vector<Json> seen;  // events and other lines read while waiting

private:
    void no_answer(const Json& line);

    std::filesystem::path home_;
    std::filesystem::path stderr_path_;
    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    bool output_ended_ = false;  // its standard output reached its end
    int next_id_ = 1;
    std::string name_;  // "kelvor-headless (PID …), HOME …"
    std::unique_ptr<ProgramDiagnosis> registered_;
};

}  // namespace testsupport
