// A browser for the Google sign-in tests, installed as the system launcher:
// when the program opens Google's authorization page it reads the redirect
// address, the state and the PKCE challenge from the URL, lets the fake
// platform's "Google" issue a code, and then plays its script against the
// program's loopback listener, one connection per step.
//
//   testsupport::FakeBrowser browser(&platform);
//   browser.script = {FakeBrowser::wrong_state(), FakeBrowser::returns_code()};
//   platform::launcher::set_system_for_tests(browser.launcher());
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/launcher.h"
#include "support/fake_platform.h"

namespace testsupport {

class FakeBrowser {
public:
    // What the browser knows when it comes back.
    struct Visit {
        std::map<std::string, std::string> query;  // the authorization URL's query, undecoded
        std::string state;
        std::string redirect_uri;  // decoded
        std::string code;          // issued by the fake Google for this visit
        std::uint16_t port = 0;
    };

    // One connection to the listener: after `delay`, send the request for
    // the target that `target` gives ("" sends nothing at all).
    struct Step {
        std::chrono::milliseconds delay{0};
        std::function<std::string(const Visit&)> target;
    };

    // The usual steps.
    static Step returns_code();  // "/?state=S&code=C" (the code percent-encoded)
    static Step returns(std::string query_after_state);  // "/?state=S&" + text
    static Step wrong_state();
    static Step no_query();  // "/favicon.ico"
    static Step denied();    // error=access_denied
    static Step silent();    // connects and sends nothing

    explicit FakeBrowser(FakePlatform* platform = nullptr, std::string google_email = "g.user@example.com");
    ~FakeBrowser();
    FakeBrowser(const FakeBrowser&) = delete;
    FakeBrowser& operator=(const FakeBrowser&) = delete;

    // The launcher to install; it plays this browser.
    std::shared_ptr<platform::launcher::Launcher> launcher();

    // Played for every page opened (a new sign-in attempt replays it).
    std::vector<Step> script{returns_code()};
    // The opener fails instead (the page never opens).
    bool fail_open = false;

    // Waits until every step of every opened page has been played.
    bool wait_done(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    std::vector<std::string> opened() const;
    // The raw replies, one per step in order; "<refused>" when the
    // connection could not be made.
    std::vector<std::string> replies() const;
    std::optional<Visit> last_visit() const;

private:
    class Opener;
    void play(std::string url);

    FakePlatform* platform_;
    std::string email_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    int running_ = 0;
    std::vector<std::string> opened_;
    std::vector<std::string> replies_;
    std::optional<Visit> last_visit_;
    std::vector<std::thread> threads_;
};

}  // namespace testsupport
