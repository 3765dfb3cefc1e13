/*
 * Exercises the hand-over between a first instance, which listens on a Unix socket, and later
 * launches, which send it their arguments and working folder. The fixture gives each test a socket
 * path in its own temporary folder, Inbox gathers what the listener's callback receives, and raw
 * sockets play dead instances and misbehaving clients. Deliveries arrive on another thread than
 * the test's, so tests wait on the Inbox after a hand-over.
 */
#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "support/temp_home.h"

namespace si = platform::single_instance;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Received {
    std::vector<std::string> args;
    std::string cwd;
};

// Collects what the listener's callback receives.
class Inbox {
public:
    // The callback keeps a pointer to this Inbox, so the Inbox must outlive the listener; the
    // tests declare it first, which destroys it last.
    si::Callback callback() {
        return [this](std::vector<std::string> args, std::string cwd) {
            std::lock_guard lock(mutex_);
            items_.push_back({std::move(args), std::move(cwd)});
            cv_.notify_all();
        };
    }
    // Returns a copy of everything received so far, even when the timeout passes before count is
    // reached, so callers check the size themselves. Items that arrived before the call count too.
    std::vector<Received> wait_for(size_t count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return items_.size() >= count; });
        return items_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Received> items_;
};

// A socket file whose process is gone: bound, never unlinked, closed.
void leave_stale_socket(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the array holds leaves the zeroed last byte as terminator. A
    // longer path would be cut short, so this helper suits only short paths.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ::close(fd);
    ASSERT_TRUE(fs::is_socket(path));
}

// A raw client that connects, sends `data` and closes.
void send_raw(const fs::path& path, const std::string& data) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (!data.empty()) {
        // MSG_NOSIGNAL turns a send to an already closed connection into an error return; without
        // it SIGPIPE would end the whole test program.
        ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
    }
    ::close(fd);
}

class SingleInstance : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    // Must stay below dir: members are initialised in declaration order, and this one reads
    // dir.path().
    fs::path sock = dir.path() / "instance.sock";
};

TEST_F(SingleInstance, HandsArgumentsAndFolderToTheListener) {
    Inbox inbox;
    auto listener = si::Listener::start(sock, inbox.callback());
    ASSERT_TRUE(listener);

    struct stat st{};
    ASSERT_EQ(::stat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the socket must be owner-only";

    // The embedded line break matters because a message itself ends with a line end: it has to
    // travel escaped, or the message would be cut in two.
    const std::vector<std::string> args = {"kelvor-voice-agent", "--flag", "two words", "line\nbreak", "Grüße \"q\""};
    EXPECT_TRUE(si::try_hand_over(sock, args, "/home/someone/dir with space"));
    // An empty list and an empty folder still make a valid message, which must be delivered and
    // not dropped.
    EXPECT_TRUE(si::try_hand_over(sock, {}, ""));

    auto got = inbox.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].args, args);
    EXPECT_EQ(got[0].cwd, "/home/someone/dir with space");
    EXPECT_TRUE(got[1].args.empty());
}

TEST_F(SingleInstance, NobodyListeningMeansNoHandOverAndNothingWritten) {
    EXPECT_FALSE(si::try_hand_over(sock, {"a"}, "/"));
    EXPECT_TRUE(fs::is_empty(dir.path()));

    leave_stale_socket(sock);
    // A folder's modification time changes when an entry is added or removed, so an equal time
    // afterwards shows that not even a temporary file came and went.
    auto before = fs::last_write_time(dir.path());
    EXPECT_FALSE(si::try_hand_over(sock, {"a"}, "/"));
    EXPECT_TRUE(fs::is_socket(sock)) << "a hand-over never removes anything";
    EXPECT_EQ(fs::last_write_time(dir.path()), before);
}

TEST_F(SingleInstance, StaleSocketFileIsReplacedByTheNextInstance) {
    leave_stale_socket(sock);
    Inbox inbox;
    si::Listener::Failure failure{};
    // Binding to a path that already exists fails, so this start succeeds only if the dead file is
    // cleared away first.
    auto listener = si::Listener::start(sock, inbox.callback(), &failure);
    ASSERT_TRUE(listener);
    EXPECT_EQ(failure, si::Listener::Failure::None);
    EXPECT_TRUE(si::try_hand_over(sock, {"x"}, "/tmp"));
    EXPECT_EQ(inbox.wait_for(1).size(), 1u);
}

TEST_F(SingleInstance, LiveListenerIsNeverReplaced) {
    Inbox first, second;
    auto listener = si::Listener::start(sock, first.callback());
    ASSERT_TRUE(listener);
    si::Listener::Failure failure{};
    EXPECT_FALSE(si::Listener::start(sock, second.callback(), &failure));
    EXPECT_EQ(failure, si::Listener::Failure::Busy);

    EXPECT_TRUE(si::try_hand_over(sock, {"y"}, "/"));
    EXPECT_EQ(first.wait_for(1).size(), 1u);
    // Waits out the full 100 ms, giving a misdirected message time to turn up.
    EXPECT_TRUE(second.wait_for(1, 100ms).empty());
}

// Launches starting together, with a stale file in the way: exactly one
// becomes the instance and every other one hands over to it.
TEST_F(SingleInstance, RacingStartersEndWithExactlyOneListener) {
    leave_stale_socket(sock);
    constexpr int kStarters = 8;
    Inbox inbox;
    // Sized before the threads start, so each thread writes its own slot without a lock. The
    // winner's listener lives here and keeps serving until the test ends.
    std::vector<si::Claim> claims(kStarters);
    std::vector<std::thread> threads;
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool go = false;
    for (int i = 0; i < kStarters; ++i)
        threads.emplace_back([&, i] {
            {
                std::unique_lock lock(gate_mutex);
                // The predicate lets a thread that reaches the gate after the notification pass
                // straight through.
                gate.wait(lock, [&] { return go; });
            }
            claims[i] = si::hand_over_or_listen(sock, {"launch", std::to_string(i)}, "/", inbox.callback());
        });
    {
        std::lock_guard lock(gate_mutex);
        go = true;
    }
    gate.notify_all();
    for (auto& t : threads) t.join();

    int listeners = 0, handed = 0, winner = -1;
    for (int i = 0; i < kStarters; ++i) {
        EXPECT_TRUE(claims[i].error.empty()) << claims[i].error;
        // The two must differ: a claim either holds a listener or has handed over, never both and
        // never neither.
        EXPECT_NE(bool(claims[i].listener), claims[i].handed_over);
        if (claims[i].listener) ++listeners, winner = i;
        if (claims[i].handed_over) ++handed;
    }
    ASSERT_EQ(listeners, 1);
    EXPECT_EQ(handed, kStarters - 1);

    auto got = inbox.wait_for(kStarters - 1);
    ASSERT_EQ(got.size(), size_t(kStarters - 1));
    // The second argument is the starter's number. If starter 3 wins, the inbox holds 0, 1, 2 and
    // 4 to 7, since the winner sends nothing.
    for (auto& r : got) EXPECT_NE(r.args.at(1), std::to_string(winner));
    // The survivor still answers later launches.
    EXPECT_TRUE(si::try_hand_over(sock, {"late"}, "/"));
}

TEST_F(SingleInstance, StopRemovesTheSocketEvenWithAnIdleClientConnected) {
    Inbox inbox;
    // A read limit far beyond the bound below: a stop that waited for the
    // silent client would take all of it.
    auto listener = si::Listener::start(sock, inbox.callback(), nullptr, nullptr, 60s);
    ASSERT_TRUE(listener);

    // A client that connects and never writes must not hold up the stop.
    int idle = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Gives the listener time to accept the client, so that stop() meets a connection already
    // being read.
    std::this_thread::sleep_for(50ms);

    auto started = std::chrono::steady_clock::now();
    listener->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    ::close(idle);
    listener->stop();  // twice is harmless

    EXPECT_FALSE(fs::exists(sock));
    EXPECT_FALSE(si::try_hand_over(sock, {"z"}, "/"));
    // The same path can be used again while the stopped listener object still exists.
    auto next = si::Listener::start(sock, inbox.callback());
    ASSERT_TRUE(next);
    EXPECT_TRUE(si::try_hand_over(sock, {"z"}, "/"));
}

TEST_F(SingleInstance, MalformedMessagesAreIgnoredAndTheListenerKeepsServing) {
    Inbox inbox;
    auto listener = si::Listener::start(sock, inbox.callback());
    ASSERT_TRUE(listener);
    // Nothing, not JSON, wrong types, a missing field, no line end.
    for (std::string junk : {"", "not json\n", R"({"args":"no list","cwd":"/"})" "\n", R"({"args":[1],"cwd":"/"})" "\n",
                             R"({"args":[]})" "\n", R"({"args":[],"cwd":"/"})"})
        send_raw(sock, junk);
    // Nesting far deeper than any hand-over needs.
    send_raw(sock, std::string(3000, '[') + std::string(3000, ']') + "\n");
    // Sent last, so junk that got through would raise the count or take the first place in the
    // inbox.
    EXPECT_TRUE(si::try_hand_over(sock, {"good"}, "/ok"));
    auto got = inbox.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args, std::vector<std::string>{"good"});
}

// A settings folder deep enough that its socket path does not fit a socket
// address still works.
TEST_F(SingleInstance, WorksBeyondTheSocketAddressLengthLimit) {
    // The loop only builds a name and creates no folder, so start has to make the missing ones
    // itself.
    fs::path deep = dir.path();
    while (deep.string().size() < 150) deep /= "a-rather-long-folder-name";
    fs::path long_sock = deep / "instance.sock";
    // Guards the premise: if the path did fit, the test would pass without covering the long case.
    ASSERT_GT(long_sock.string().size(), sizeof(sockaddr_un::sun_path));

    Inbox inbox;
    auto listener = si::Listener::start(long_sock, inbox.callback());
    ASSERT_TRUE(listener);
    EXPECT_TRUE(fs::is_socket(long_sock));
    EXPECT_TRUE(si::try_hand_over(long_sock, {"deep"}, "/"));
    EXPECT_EQ(inbox.wait_for(1).size(), 1u);
    // Destroying the listener removes the socket file just as stop() does.
    listener.reset();
    EXPECT_FALSE(fs::exists(long_sock));
}

}  // namespace
