// A file manager for the reveal tests: owns org.freedesktop.FileManager1 on
// a test's private bus and records each ShowItems call. It answers at once,
// holds its answers until released, or refuses every call.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class FileManagerPeer {
public:
    enum class Mode {
        Answer,  // answers ShowItems at once
        Hold,    // records the call and answers only on release()
        Refuse,  // answers with an error, as a broken file manager would
    };

    FileManagerPeer(const std::string& address, Mode mode);
    ~FileManagerPeer();
    FileManagerPeer(const FileManagerPeer&) = delete;
    FileManagerPeer& operator=(const FileManagerPeer&) = delete;

    // Whether it owns the name.
    bool ready() const;

    struct Call {
        std::vector<std::string> uris;
        std::string startup_id;
    };
    std::vector<Call> calls() const;
    // Answers the held calls.
    void release();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
