/*
 * Plays the browser's half of an OAuth sign-in against a listener on the loopback interface.
 * Opener passes an opened URL to play, which reads the query, has the platform issue a code and
 * starts a thread for that page. The thread works through a copy of the script, one connection for
 * each step, and stores the replies. mutex_ guards what the threads share with the test, and
 * running_ counts the pages still being played, which wait_done waits on. The destructor joins the
 * threads, as they use this object.
 */
#include "support/fake_browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace testsupport {

namespace {

std::string decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A percent sign without two characters after it is kept as it stands; "%2F" becomes "/",
        // and "+" is left alone.
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string encode(const std::string& s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // unsigned char keeps bytes above 127 valid for isalnum and makes the shift give 0 to 15: "+"
    // is 0x2B and becomes "%2B".
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// One connection: sends `request` (nothing when empty) and reads the reply
// until the other side closes.
std::string exchange(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "<refused>";
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!request.empty()) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // A close, an error and ten seconds without data end the reading alike, and what came
        // before is returned.
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

}  // namespace

class FakeBrowser::Opener : public platform::launcher::Launcher {
public:
    explicit Opener(FakeBrowser& browser) : browser_(browser) {}
    std::expected<void, std::string> open(const std::string& url) override {
        // Refused before play, so the URL does not show up in opened().
        if (browser_.fail_open) return std::unexpected(std::string("no browser here"));
        browser_.play(url);
        return {};
    }

private:
    FakeBrowser& browser_;
};

FakeBrowser::Step FakeBrowser::returns_code() {
    // The code is encoded because the fake Google puts "/" and "+" in it, and a form decoder would
    // read a bare "+" as a space.
    return {std::chrono::milliseconds(0),
            [](const Visit& v) { return "/?state=" + v.state + "&code=" + encode(v.code) + "&scope=email"; }};
}

FakeBrowser::Step FakeBrowser::returns(std::string query_after_state) {
    return {std::chrono::milliseconds(0),
            [q = std::move(query_after_state)](const Visit& v) { return "/?state=" + v.state + "&" + q; }};
}

FakeBrowser::Step FakeBrowser::wrong_state() {
    return {std::chrono::milliseconds(0), [](const Visit& v) { return "/?state=not" + v.state + "&code=x"; }};
}

FakeBrowser::Step FakeBrowser::no_query() {
    return {std::chrono::milliseconds(0), [](const Visit&) { return std::string("/favicon.ico"); }};
}

FakeBrowser::Step FakeBrowser::denied() { return returns("error=access_denied"); }

FakeBrowser::Step FakeBrowser::silent() {
    return {std::chrono::milliseconds(0), [](const Visit&) { return std::string(); }};
}

FakeBrowser::FakeBrowser(FakePlatform* platform, std::string google_email)
    : platform_(platform), email_(std::move(google_email)) {}

FakeBrowser::~FakeBrowser() {
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

std::shared_ptr<platform::launcher::Launcher> FakeBrowser::launcher() { return std::make_shared<Opener>(*this); }

void FakeBrowser::play(std::string url) {
    Visit visit;
    if (auto q = url.find('?'); q != std::string::npos) {
        std::string query = url.substr(q + 1);
        std::size_t start = 0;
        // The last piece has no "&" after it, so amp becomes the size and start one more, which
        // ends the loop: "a=1&b=2" gives pieces at 0 and 4, then start is 8.
        while (start <= query.size()) {
            const std::size_t amp = std::min(query.find('&', start), query.size());
            const std::string piece = query.substr(start, amp - start);
            if (auto eq = piece.find('='); eq != std::string::npos) visit.query[piece.substr(0, eq)] = piece.substr(eq + 1);
            start = amp + 1;
        }
    }
    visit.state = visit.query["state"];
    visit.redirect_uri = decode(visit.query["redirect_uri"]);
    const std::string prefix = "http://localhost:";
    // stoi stops at the first character that is no digit, so "8123/callback" gives 8123.
    if (visit.redirect_uri.rfind(prefix, 0) == 0) visit.port = static_cast<std::uint16_t>(std::stoi(visit.redirect_uri.substr(prefix.size())));
    if (platform_) visit.code = platform_->google_code(visit.query["code_challenge"], visit.redirect_uri, email_);

    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    last_visit_ = visit;
    // Counted before the thread exists, so wait_done cannot see 0 between the opening and the
    // first step.
    ++running_;
    threads_.emplace_back([this, visit, steps = script] {
        for (const Step& step : steps) {
            std::this_thread::sleep_for(step.delay);
            const std::string target = step.target(visit);
            const std::string request =
                target.empty() ? std::string()
                               : "GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(visit.port) +
                                     "\r\nUser-Agent: FakeBrowser\r\n\r\n";
            std::string reply = exchange(visit.port, request);
            std::lock_guard inner(mutex_);
            replies_.push_back(std::move(reply));
        }
        std::lock_guard inner(mutex_);
        --running_;
        cv_.notify_all();
    });
}

bool FakeBrowser::wait_done(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // True at once when no page has been opened yet, since running_ starts at 0.
    return cv_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

std::vector<std::string> FakeBrowser::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::vector<std::string> FakeBrowser::replies() const {
    std::lock_guard lock(mutex_);
    return replies_;
}

std::optional<FakeBrowser::Visit> FakeBrowser::last_visit() const {
    std::lock_guard lock(mutex_);
    return last_visit_;
}

}  // namespace testsupport
