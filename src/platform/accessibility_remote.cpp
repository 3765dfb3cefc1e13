/*
 * Answers accessibility queries by asking a separate helper process over a socket, one JSON object
 * per line in each direction, so an application that does not respond costs a bounded wait.
 * RemoteBackend builds a request with its operation in "o"; Link starts the helper if needed,
 * sends one request at a time and returns the "v" of the matching answer or the error code in "x".
 * An element is only a helper generation and an id, so handles from a stopped helper fail with
 * InvalidUIElement. Ids of dropped handles are queued and travel with the next request.
 */
#include "platform/accessibility_remote.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "jsonutil.h"
#include "logging.h"
#include "platform/companions.h"
#include "textunits.h"

// Handed to posix_spawn, so the helper runs with this process's environment.
extern char** environ;

namespace platform::accessibility {

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

long long ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The connection to one helper process at a time. Requests go one at a
// time; elements name their helper by its generation, which goes up each
// time a helper is stopped.
class Link {
public:
    explicit Link(RemoteOptions o) : opts_(std::move(o)) {}
    ~Link() {
        // A starter still at work takes start_mu_ last: it is waited for
        // without holding that lock.
        std::thread starter;
        {
            std::lock_guard s(start_mu_);
            starter = std::move(starter_);
        }
        if (starter.joinable()) starter.join();
        // Taken after the join, because the starter may just have brought up a helper; stop() then
        // kills and reaps that one too.
        std::lock_guard l(call_mu_);
        stop();
    }

    // Never waits behind a request in flight (one to an application that
    // does not answer takes the whole deadline): a helper that is serving one
    // is running, and the last answer stands. Once an answer is known, a
    // helper that has to be started again (it ended or was stopped as
    // stalled) starts on a thread of its own: the caller, often the main
    // loop, waits for it at most `trust_wait`, then the last answer stands.
    bool trusted() {
        {
            // A failed try_lock means a request or a start is in progress on another thread, so
            // the stored answer is returned at once.
            std::unique_lock l(call_mu_, std::try_to_lock);
            if (!l.owns_lock()) return last_trusted_.load();
            // The very first question is answered on the caller's thread, since there is no
            // earlier answer to fall back on; it can take up to the start deadline. With a helper
            // running, ensure_started() returns at once.
            if (!answered_ || running()) {
                const bool ok = ensure_started();
                answered_ = true;
                last_trusted_.store(ok);
                return ok;
            }
        }
        // call_mu_ has been released by now. The starter thread needs it for the whole start, and
        // holding it here would make the wait below useless.
        std::unique_lock s(start_mu_);
        if (!starting_) {
            if (starter_.joinable()) starter_.join();  // done: it said so under this lock
            // Set before the thread exists and under start_mu_, so callers that arrive meanwhile
            // wait for this start and do not launch a second one.
            starting_ = true;
            starter_ = std::thread([this] {
                bool ok = false;
                {
                    std::lock_guard l(call_mu_);
                    ok = ensure_started();
                }
                // Stored before starting_ is cleared, so a caller woken by the notification reads
                // the new answer and not the previous one.
                last_trusted_.store(ok);
                std::lock_guard done(start_mu_);
                starting_ = false;
                start_cv_.notify_all();
            });
        }
        // The wait gives up start_mu_, which the starter needs to report that it is done. On a
        // timeout the thread keeps running and its result is seen by a later call.
        start_cv_.wait_for(s, opts_.trust_wait, [&] { return !starting_; });
        return last_trusted_.load();
    }

    // Sends one request and gives the answer's value. `need_gen`: the
    // helper generation the request's elements belong to (0: none).
    // `deadline`: in place of the options' one (a walk takes its own budget).
    Result<json> call(json req, uint64_t need_gen, uint64_t* gen_out = nullptr,
                      std::optional<std::chrono::milliseconds> deadline_override = std::nullopt) {
        std::lock_guard l(call_mu_);
        if (!ensure_started()) return std::unexpected(AxError::APIDisabled);
        // Checked after ensure_started(), which may itself stop a dead helper and raise the
        // generation. Example: an element of generation 1 arrives, the helper turns out to have
        // ended, generation becomes 2, and the call is refused, so its id is never looked up in
        // the new helper.
        if (need_gen != 0 && need_gen != gen_.load()) return std::unexpected(AxError::InvalidUIElement);
        const uint64_t id = next_request_++;
        req["i"] = id;
        {
            // Dropped ids ride on this request and cost no round trip of their own. They are taken
            // only once the request is sure to be sent; if the exchange then fails, the helper
            // that held them is stopped anyway.
            std::lock_guard r(release_mu_);
            if (!releases_.empty()) {
                req["r"] = releases_;
                releases_.clear();
            }
        }
        const auto started = Clock::now();
        // Counted from here, so neither the wait for call_mu_ nor the start of a helper uses up
        // the request's time.
        const auto deadline = started + deadline_override.value_or(opts_.deadline);
        const std::string op = req.value("o", "");
        // Compact output keeps the message on one line, which the newline framing needs; line
        // breaks inside strings are escaped. With the replace handler, invalid UTF-8 in a string
        // becomes a replacement character, where the default handler would throw.
        auto answer = exchange(req.dump(-1, ' ', false, json::error_handler_t::replace), id, deadline);
        if (!answer) {
            logging::warn("[ax] the accessibility helper gave no answer to {} within {} ms ({}) — stopped, started "
                          "again on the next call",
                          op, ms_since(started), answer.error());
            // Stopping also keeps the stream in step: a late answer can't turn up between
            // requests, where running() would take it for the end of the helper. All elements
            // handed out so far become invalid.
            stop();
            return std::unexpected(AxError::CannotComplete);
        }
        // Read while call_mu_ is still held, so it is the generation of the helper that gave this
        // answer even if another thread stops it right afterwards.
        if (gen_out) *gen_out = gen_.load();
        // An integer "x" wins over any "v". An answer with neither is a Failure, while a "v" of
        // null is passed on and left to the caller's type check.
        if (auto x = answer->find("x"); x != answer->end() && x->is_number_integer()) {
            return std::unexpected(static_cast<AxError>(x->get<int32_t>()));
        }
        auto v = answer->find("v");
        if (v == answer->end()) return std::unexpected(AxError::Failure);
        return std::move(*v);
    }

    std::chrono::milliseconds deadline() const { return opts_.deadline; }

    // Runs from element destructors, so it takes only release_mu_ and does not wait behind a
    // request in flight. The generation is compared under the same lock stop() holds to raise it:
    // an id of generation 1 dropped when gen_ is 2 is ignored, as it could name another element in
    // the new helper.
    void release(uint64_t gen, uint64_t id) {
        std::lock_guard r(release_mu_);
        if (gen == gen_.load()) releases_.push_back(id);
    }

private:
    // With call_mu_ held: whether a helper is running (one that ended is
    // stopped here).
    bool running() {
        if (fd_ >= 0) {
            pollfd p{fd_, POLLIN, 0};
            // A zero timeout makes this a pure check. Readable data counts as the end as well,
            // because a closed peer shows up as POLLIN with nothing to read.
            if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLIN))) {
                // Between requests the helper has nothing to say: it ended.
                logging::warn("[ax] the accessibility helper ended — starting it again");
                stop();
            }
        }
        return fd_ >= 0;
    }

    // With call_mu_ held: a running helper that answered it is trusted.
    bool ensure_started() {
        if (running()) return true;
        // After a failed start, requests fail at once until retry_at_, so a missing helper or bus
        // does not cost a full start attempt on each call. A helper stopped for a late answer does
        // not set this and may be started again immediately.
        if (Clock::now() < retry_at_) return false;
        if (start()) return true;
        retry_at_ = Clock::now() + opts_.untrusted_retry;
        return false;
    }

    // With call_mu_ held and no helper running. Gets a socket from the connect option or from
    // spawn(), then counts the helper as started only if it answers "hello" with true in time;
    // otherwise it is stopped again.
    bool start() {
        const auto started = Clock::now();
        if (opts_.connect) {
            // No process belongs to a connected socket, so pid_ stays -1 and stop() only closes
            // the descriptor.
            fd_ = opts_.connect();
        } else if (!spawn()) {
            return false;
        }
        if (fd_ < 0) return false;
        inbuf_.clear();
        const uint64_t id = next_request_++;
        json hello = {{"i", id}, {"o", "hello"}};
        // The limit runs from before the spawn, so launching the process is part of the start
        // deadline.
        auto answer = exchange(hello.dump(), id, started + opts_.start_deadline);
        if (!answer) {
            logging::warn("[ax] the accessibility helper did not start: {}", answer.error());
            stop();
            return false;
        }
        // Anything but a literal true, a missing "v" included, counts as untrusted. The warning is
        // given once and armed again by the next successful start.
        if (answer->value("v", json()) != json(true)) {
            if (!told_untrusted_) logging::warn("[ax] no accessibility bus answers — accessibility is off");
            told_untrusted_ = true;
            stop();
            return false;
        }
        told_untrusted_ = false;
        logging::info("[ax] accessibility helper {} ready after {} ms", pid_ > 0 ? std::to_string(pid_) : "(connected)",
                      ms_since(started));
        return true;
    }

    // Launches the helper with one end of a socket pair as its descriptor 3 and keeps the other
    // end in fd_. On failure fd_ and pid_ are left unset, so there is nothing for the caller to
    // stop.
    bool spawn() {
        const std::string path = opts_.helper.empty() ? default_helper_path() : opts_.helper;
        if (::access(path.c_str(), X_OK) != 0) {
            if (!told_missing_) logging::warn("[ax] the accessibility helper {} is missing — accessibility is off", path);
            told_missing_ = true;
            return false;
        }
        int sv[2];
        // Close-on-exec on both ends keeps them out of child processes; the helper receives its
        // end only through the dup2 below.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Nothing of ours on its standard input and output (the harness
        // speaks on them); its warnings go to our standard error.
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        // Onto descriptor 3 (a dup2 onto itself clears close-on-exec).
        posix_spawn_file_actions_adddup2(&fa, sv[1], 3);
        // This process is left out of the helper's walks: while a caller
        // here waits on an answer, the main loop may be what waits.
        const std::string self = std::to_string(::getpid());
        // The argv entries point into path and self, which must stay alive until posix_spawn
        // returns.
        std::vector<char*> argv{const_cast<char*>(path.c_str()), const_cast<char*>("--fd"), const_cast<char*>("3"),
                                const_cast<char*>("--client-pid"), const_cast<char*>(self.c_str()), nullptr};
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
        // The actions are needed only for the spawn itself. Our copy of the helper's end is closed
        // next: while it stayed open here, the helper's exit would not show as a hang-up on fd_.
        posix_spawn_file_actions_destroy(&fa);
        ::close(sv[1]);
        // posix_spawn returns the error number itself, so the message is made from rc and not from
        // errno.
        if (rc != 0) {
            ::close(sv[0]);
            logging::warn("[ax] the accessibility helper {} did not start: {}", path, std::strerror(rc));
            return false;
        }
        fd_ = sv[0];
        pid_ = pid;
        return true;
    }

    // With call_mu_ held.
    void stop() {
        {
            // Queue and generation change together under release_mu_, so release() can't slip an
            // id of the old helper into the queue for the next one.
            std::lock_guard r(release_mu_);
            releases_.clear();
            ++gen_;
        }
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            // Reaps the killed child so that it does not stay a zombie; a wait broken off by a
            // signal is taken up again.
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        pid_ = -1;
        inbuf_.clear();
    }

    // With call_mu_ held. Sends one line and reads until the answer with the same id arrives, all
    // within one absolute deadline, so a peer that trickles bytes can't stretch the wait. On an
    // error the stream may be left mid-message, and the callers stop the helper.
    std::expected<json, std::string> exchange(const std::string& line, uint64_t id, Clock::time_point deadline) {
        std::string out = line + "\n";
        std::size_t sent = 0;
        while (sent < out.size()) {
            // MSG_NOSIGNAL turns a write to a dead helper into an error where SIGPIPE could end
            // this process. MSG_DONTWAIT leaves the waiting to wait_for(), which knows the
            // deadline; a partial send continues at the offset in sent.
            const ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!wait_for(POLLOUT, deadline)) return std::unexpected("timed out");
                continue;
            }
            return std::unexpected(std::string("send: ") + std::strerror(errno));
        }
        for (;;) {
            // Takes every complete line already buffered before waiting for more. A line that does
            // not parse or carries another id is dropped; an unfinished last line stays in inbuf_
            // until the next read completes it.
            for (auto nl = inbuf_.find('\n'); nl != std::string::npos; nl = inbuf_.find('\n')) {
                auto answer = jsonutil::parse(std::string_view(inbuf_).substr(0, nl));
                inbuf_.erase(0, nl + 1);
                if (answer && answer->is_object() && answer->value("i", json()) == json(id)) return std::move(*answer);
            }
            if (!wait_for(POLLIN, deadline)) return std::unexpected("timed out");
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) return std::unexpected("the helper ended");
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return std::unexpected(std::string("recv: ") + std::strerror(errno));
            }
            inbuf_.append(buf, static_cast<std::size_t>(n));
        }
    }

    bool wait_for(short events, Clock::time_point deadline) {
        for (;;) {
            // Rounded up so the wait does not end early: with 0.4 ms left, rounding down would
            // give 0 and report a timeout before the deadline. The rest is computed anew on each
            // pass, so interruptions by signals do not add time.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, events, 0};
            const int rc = ::poll(&p, 1, static_cast<int>(left));
            if (rc > 0) return true;  // ready, or hung up: the read or write tells
            if (rc < 0 && errno != EINTR) return false;
        }
    }

    RemoteOptions opts_;
    // Held for a whole request. Guards the connection state below, from fd_ to told_untrusted_.
    // release_mu_ may be taken while holding it, not the other way round; start_mu_ and call_mu_
    // are not held together.
    std::mutex call_mu_;
    int fd_ = -1;
    pid_t pid_ = -1;
    std::string inbuf_;
    // Counts on across helpers, so a request id is not used again when a new helper starts.
    uint64_t next_request_ = 1;
    // The default is the clock's epoch, so the first start is not held back.
    Clock::time_point retry_at_{};
    bool told_missing_ = false;
    bool told_untrusted_ = false;

    std::mutex release_mu_;
    std::vector<uint64_t> releases_;
    // Raised only in stop(), under both call_mu_ and release_mu_; atomic because it is also read
    // with just one of them held. It starts at 1 since 0 means "no particular helper" in call().
    std::atomic<uint64_t> gen_{1};
    std::atomic<bool> last_trusted_{false};
    bool answered_ = false;  // with call_mu_ held

    // The thread that starts a helper again for `trusted`.
    std::mutex start_mu_;
    std::condition_variable start_cv_;
    bool starting_ = false;
    std::thread starter_;
};

// A handle to an element that lives in the helper. It shares ownership of the Link, so the helper
// connection outlives the backend while any handle remains, and its destructor queues the id for
// release.
class RemoteElement final : public ElementHandle {
public:
    RemoteElement(std::shared_ptr<Link> link, uint64_t gen, uint64_t id) : link(std::move(link)), gen(gen), id(id) {}
    ~RemoteElement() override { link->release(gen, id); }
    bool same_as(const ElementHandle& other) const override {
        auto* o = dynamic_cast<const RemoteElement*>(&other);
        // Ids mean something only within one helper, so handles of different generations are
        // unequal without a request. A failed request below also counts as unequal.
        if (!o || o->link != link || o->gen != gen) return false;
        if (o->id == id) return true;
        // Two handles may name one element: the helper's backend decides.
        auto r = link->call({{"o", "same"}, {"e", id}, {"f", o->id}}, gen);
        return r && r->is_boolean() && r->get<bool>();
    }

    const std::shared_ptr<Link> link;
    const uint64_t gen;
    const uint64_t id;
};

// Translates the Backend interface into requests and checks the type of the answers before using
// them; one of the wrong shape becomes AxError::Failure. It keeps no state besides the Link, so
// concurrent calls are put in order by the Link's lock.
class RemoteBackend final : public Backend {
public:
    explicit RemoteBackend(RemoteOptions o) : link_(std::make_shared<Link>(std::move(o))) {}

    bool trusted() override { return link_->trusted(); }

    Result<Element> focused_element() override { return element_of({{"o", "focused"}}, nullptr); }
    Result<Element> application_focused_element(int pid) override {
        return element_of({{"o", "app_focused_element"}, {"p", pid}}, nullptr);
    }
    Result<Element> application_focused_window(int pid) override {
        return element_of({{"o", "app_focused_window"}, {"p", pid}}, nullptr);
    }
    Result<Element> window_of(const Element& e) override { return element_op("window_of", e); }
    Result<Element> parent(const Element& e) override { return element_op("parent", e); }
    Result<int> pid_of(const Element& e) override {
        auto v = on(e, {{"o", "pid_of"}});
        if (!v) return std::unexpected(v.error());
        if (!v->is_number_integer()) return std::unexpected(AxError::Failure);
        return v->get<int>();
    }
    Result<std::string> role(const Element& e) override { return string_op("role", e); }
    Result<std::string> title(const Element& e) override { return string_op("title", e); }
    Result<std::string> toolkit(const Element& e) override { return string_op("toolkit", e); }
    Result<std::u16string> value(const Element& e) override { return text_op("value", e, {}); }
    Result<ShownText> shown_text(const Element& e, int64_t before, int64_t after) override {
        auto v = on(e, {{"o", "shown_text"}, {"b", before}, {"a", after}});
        if (!v) return std::unexpected(v.error());
        if (!v->is_object()) return std::unexpected(AxError::Failure);
        auto text = v->find("text");
        auto own = v->find("own");
        if (text == v->end() || !text->is_string() || own == v->end() || !own->is_boolean())
            return std::unexpected(AxError::Failure);
        ShownText s{textunits::to_utf16(text->get<std::string>()), own->get<bool>(), std::nullopt};
        if (auto c = v->find("caret"); c != v->end() && c->is_number_integer()) {
            // The caret counts UTF-16 units and may stand just after the last one: for "abc", 3 is
            // kept and 4 is dropped. A caret out of range leaves the field empty but does not fail
            // the call.
            const auto at = c->get<int64_t>();
            if (at >= 0 && at <= static_cast<int64_t>(s.text.size())) s.caret = at;
        }
        return s;
    }
    Result<std::u16string> selected_text(const Element& e) override { return text_op("selected_text", e, {}); }
    Result<Range> selected_text_range(const Element& e) override {
        auto v = on(e, {{"o", "selected_text_range"}});
        if (!v) return std::unexpected(v.error());
        auto n = numbers(*v, 2);
        if (!n) return std::unexpected(AxError::Failure);
        // The numbers come through double, which holds whole numbers exactly up to 2^53, far
        // beyond text offsets.
        return Range{static_cast<int64_t>((*n)[0]), static_cast<int64_t>((*n)[1])};
    }
    Result<bool> has_focus(const Element& e) override {
        auto v = on(e, {{"o", "has_focus"}});
        if (!v) return std::unexpected(v.error());
        if (!v->is_boolean()) return std::unexpected(AxError::Failure);
        return v->get<bool>();
    }
    Result<FieldState> field_state(const Element& e, bool with_focus) override {
        // Here "f" is a flag, whereas in "same" and "walk" it carries an element id.
        auto v = on(e, {{"o", "field_state"}, {"f", with_focus}});
        if (!v) return std::unexpected(v.error());
        if (!v->is_object()) return std::unexpected(AxError::Failure);
        auto text = v->find("value");
        if (text == v->end() || !text->is_string()) return std::unexpected(AxError::Failure);
        FieldState s;
        s.value = textunits::to_utf16(text->get<std::string>());
        // Only the value is required. A missing or malformed range or focus leaves that member as
        // FieldState sets it, and the call still succeeds.
        if (auto r = v->find("range"); r != v->end()) {
            if (auto n = numbers(*r, 2))
                s.selection = Range{static_cast<int64_t>((*n)[0]), static_cast<int64_t>((*n)[1])};
        }
        if (auto f = v->find("focused"); f != v->end() && f->is_boolean()) s.focused = f->get<bool>();
        return s;
    }
    Result<std::u16string> string_for_range(const Element& e, Range r) override {
        return text_op("string_for_range", e, {{"l", r.location}, {"n", r.length}});
    }
    Result<bool> is_settable(const Element& e, Settable what) override {
        auto v = on(e, {{"o", "is_settable"}, {"s", what == Settable::SelectedText ? 1 : 0}});
        if (!v) return std::unexpected(v.error());
        if (!v->is_boolean()) return std::unexpected(AxError::Failure);
        return v->get<bool>();
    }
    Result<Point> position(const Element& e) override {
        auto n = numbers_op("position", e, 2);
        if (!n) return std::unexpected(n.error());
        return Point{(*n)[0], (*n)[1]};
    }
    Result<Size> size(const Element& e) override {
        auto n = numbers_op("size", e, 2);
        if (!n) return std::unexpected(n.error());
        return Size{(*n)[0], (*n)[1]};
    }
    Result<Rect> bounds(const Element& e) override {
        auto n = numbers_op("bounds", e, 4);
        if (!n) return std::unexpected(n.error());
        return Rect{(*n)[0], (*n)[1], (*n)[2], (*n)[3]};
    }
    Result<Rect> bounds_for_range(const Element& e, Range r) override {
        auto v = on(e, {{"o", "bounds_for_range"}, {"l", r.location}, {"n", r.length}});
        if (!v) return std::unexpected(v.error());
        auto n = numbers(*v, 4);
        if (!n) return std::unexpected(AxError::Failure);
        return Rect{(*n)[0], (*n)[1], (*n)[2], (*n)[3]};
    }
    Result<Rect> bounds_for_range_in_window(const Element& e, Range r) override {
        auto v = on(e, {{"o", "bounds_for_range_in_window"}, {"l", r.location}, {"n", r.length}});
        if (!v) return std::unexpected(v.error());
        auto n = numbers(*v, 4);
        if (!n) return std::unexpected(AxError::Failure);
        return Rect{(*n)[0], (*n)[1], (*n)[2], (*n)[3]};
    }
    Result<Point> window_origin(const Element& e) override {
        auto n = numbers_op("window_origin", e, 2);
        if (!n) return std::unexpected(n.error());
        return Point{(*n)[0], (*n)[1]};
    }
    Result<NodeAttributes> read_node(const Element& e) override {
        uint64_t gen = 0;
        auto v = on(e, {{"o", "read_node"}}, &gen);
        if (!v) return std::unexpected(v.error());
        if (!v->is_object()) return std::unexpected(AxError::Failure);
        NodeAttributes n = attributes_of(*v);
        if (auto it = v->find("children"); it != v->end() && it->is_array()) {
            for (const auto& c : *it) {
                // Each child becomes a handle of the generation that answered, and so releases its
                // id when dropped. Entries that are not unsigned integers are skipped.
                if (c.is_number_unsigned()) n.children.push_back(make(gen, c.get<uint64_t>()));
            }
        }
        return n;
    }

    // The whole walk in one request, served inside the helper; the request
    // may take the walk's time left and a margin for the answer to come.
    Result<WalkedTree> walk(const Element& root, const WalkBudget& budget, const Element& focused) override {
        auto* r = dynamic_cast<const RemoteElement*>(root.get());
        if (!r || r->link != link_) return std::unexpected(AxError::InvalidUIElement);
        // The time left in whole milliseconds, between 0 and kLongestWalk. With 250.3 ms left it
        // is 251, with a deadline already past 0, and with one hours away 60000.
        const auto left = std::max<std::chrono::milliseconds::rep>(
            std::chrono::ceil<std::chrono::milliseconds>(
                std::min(budget.deadline - Clock::now(), std::chrono::duration_cast<Clock::duration>(kLongestWalk)))
                .count(),
            0);
        json req = {{"o", "walk"},
                    {"e", r->id},
                    {"n", budget.max_nodes},
                    {"d", budget.max_depth},
                    {"c", budget.max_value_chars},
                    {"t", left}};
        auto* f = dynamic_cast<const RemoteElement*>(focused.get());
        // The focused element is optional: a null one, or one of another link or generation, is
        // left out and the walk goes ahead without it.
        if (f && f->link == link_ && f->gen == r->gen) req["f"] = f->id;
        // With 2000 ms left the answer may take 3500 ms, or the usual deadline if that is longer.
        // The margin lets a helper that uses its full walk time still deliver before it would be
        // stopped as stalled.
        const auto allowed = std::max(link_->deadline(), std::chrono::milliseconds(left) + kWalkAnswerMargin);
        auto v = link_->call(std::move(req), r->gen, nullptr, allowed);
        if (!v) return std::unexpected(v.error());
        auto nodes = v->find("nodes");
        if (!v->is_object() || nodes == v->end() || !nodes->is_array()) return std::unexpected(AxError::Failure);
        WalkedTree out;
        auto flag = [](const json& o, const char* key) {
            auto it = o.find(key);
            return it != o.end() && it->is_boolean() && it->get<bool>();
        };
        out.truncated = flag(*v, "truncated");
        out.nodes.reserve(nodes->size());
        for (const auto& n : *nodes) {
            auto depth = n.find("depth");
            if (!n.is_object() || depth == n.end() || !depth->is_number_unsigned()) {
                return std::unexpected(AxError::Failure);
            }
            const auto d = depth->get<std::size_t>();
            // Pre-order: the root first, then each node at most one level below the one before.
            if (out.nodes.empty() ? d != 0 : d == 0 || d > out.nodes.back().depth + 1) {
                return std::unexpected(AxError::Failure);
            }
            out.nodes.push_back(FlatNode{attributes_of(n), d, flag(n, "focused")});
        }
        // A walk that succeeds therefore has at least its root, and callers may rely on the first
        // node.
        if (out.nodes.empty()) return std::unexpected(AxError::Failure);
        return out;
    }

    AxError set_selected_text_range(const Element& e, Range r) override {
        return code_op(on(e, {{"o", "set_selected_text_range"}, {"l", r.location}, {"n", r.length}}));
    }
    AxError set_selected_text(const Element& e, std::u16string_view text) override {
        return code_op(on(e, {{"o", "set_selected_text"}, {"t", textunits::to_utf8(text)}}));
    }
    // The outcome is dropped, as the interface has no way to report it. Like any request, it can
    // still start the helper and wait up to the deadline.
    void set_application_flag(int pid, std::string_view attribute, bool on_) override {
        (void)ask({{"o", "set_application_flag"}, {"p", pid}, {"a", std::string(attribute)}, {"b", on_}});
    }
    AxError set_focused(const Element& e) override { return code_op(on(e, {{"o", "set_focused"}})); }

private:
    // The longest walk asked of the helper, and the time its answer may take
    // beyond the walk's own deadline.
    static constexpr std::chrono::milliseconds kLongestWalk{60000};
    static constexpr std::chrono::milliseconds kWalkAnswerMargin{1500};

    // A node's attributes as the wire gives them (missing ones empty).
    static NodeAttributes attributes_of(const json& v) {
        // Entries of the wrong type are treated as missing. Children are not filled in here:
        // read_node() adds them itself, and a walk expresses them through depth.
        NodeAttributes n;
        auto str = [&](const char* key) {
            auto it = v.find(key);
            return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        n.role = str("role");
        n.subrole = str("subrole");
        n.title = str("title");
        n.description = str("description");
        n.placeholder = str("placeholder");
        n.dom_id = str("dom_id");
        if (auto it = v.find("value"); it != v.end() && it->is_string()) n.value = it->get<std::string>();
        if (auto it = v.find("url"); it != v.end() && it->is_string()) n.url = it->get<std::string>();
        if (auto it = v.find("dom_classes"); it != v.end() && it->is_array()) {
            for (const auto& c : *it) {
                if (c.is_string()) n.dom_classes.push_back(c.get<std::string>());
            }
        }
        if (auto it = v.find("selected"); it != v.end() && it->is_boolean()) n.selected = it->get<bool>();
        return n;
    }

    // For requests that name no element: generation 0 lets whichever helper is running answer.
    Result<json> ask(json req, uint64_t* gen = nullptr) { return link_->call(std::move(req), 0, gen); }

    // A request about an element of this backend's helper.
    Result<json> on(const Element& e, json req, uint64_t* gen = nullptr) {
        // Refuses null handles and those of another backend or link before sending, since their
        // ids would mean nothing to this helper. The handle's own generation goes along, so call()
        // can refuse one that is out of date.
        auto* r = dynamic_cast<const RemoteElement*>(e.get());
        if (!r || r->link != link_) return std::unexpected(AxError::InvalidUIElement);
        req["e"] = r->id;
        return link_->call(std::move(req), r->gen, gen);
    }

    Element make(uint64_t gen, uint64_t id) { return std::make_shared<RemoteElement>(link_, gen, id); }

    // A request whose answer is an element (of the element `e`, if any).
    Result<Element> element_of(json req, const Element* e) {
        // Filled by call() along with the answer, which ties the new handle to the helper that
        // issued the id and not to one started since.
        uint64_t gen = 0;
        auto v = e ? on(*e, std::move(req), &gen) : ask(std::move(req), &gen);
        if (!v) return std::unexpected(v.error());
        if (!v->is_number_unsigned()) return std::unexpected(AxError::Failure);
        return make(gen, v->get<uint64_t>());
    }

    Result<Element> element_op(const char* op, const Element& e) { return element_of(json{{"o", op}}, &e); }

    Result<std::string> string_op(const char* op, const Element& e) {
        auto v = on(e, {{"o", op}});
        if (!v) return std::unexpected(v.error());
        if (!v->is_string()) return std::unexpected(AxError::Failure);
        return v->get<std::string>();
    }

    Result<std::u16string> text_op(const char* op, const Element& e, json args) {
        json req = {{"o", op}};
        // Callers without arguments pass {}, which is a JSON null; update() would throw on it.
        if (args.is_object()) req.update(args);
        auto v = on(e, std::move(req));
        if (!v) return std::unexpected(v.error());
        if (!v->is_string()) return std::unexpected(AxError::Failure);
        return textunits::to_utf16(v->get<std::string>());
    }

    static std::optional<std::vector<double>> numbers(const json& v, std::size_t count) {
        // All or nothing: a wrong count or one entry that is not a number gives nullopt, so
        // callers can index up to count without further checks.
        if (!v.is_array() || v.size() != count) return std::nullopt;
        std::vector<double> out;
        for (const auto& x : v) {
            if (!x.is_number()) return std::nullopt;
            out.push_back(x.get<double>());
        }
        return out;
    }

    Result<std::vector<double>> numbers_op(const char* op, const Element& e, std::size_t count) {
        auto v = on(e, {{"o", op}});
        if (!v) return std::unexpected(v.error());
        auto n = numbers(*v, count);
        if (!n) return std::unexpected(AxError::Failure);
        return *n;
    }

    static AxError code_op(const Result<json>& v) {
        // Two sources end in one code: a request that failed gives its own error, and an answered
        // one gives the integer in its "v" as the result of the operation.
        if (!v) return v.error();
        if (!v->is_number_integer()) return AxError::Failure;
        return static_cast<AxError>(v->get<int32_t>());
    }

    std::shared_ptr<Link> link_;
};

}  // namespace

std::string default_helper_path() {
    // The variable overrides the search below, and an empty one counts as unset. Whether the file
    // can be run is checked later, in spawn().
    if (const char* env = std::getenv("KELVOR_ACCESSIBILITY_HELPER"); env && *env) return env;
    const auto folder = companions::program_folder();
    if (!folder) return "kelvor-accessibility";
    // Beside the program in a build tree, in its companions' folder when
    // installed; when neither holds it, the place beside the program (which
    // the "missing" warning then names).
    if (auto found = companions::find(*folder, "kelvor-accessibility", true)) return found->string();
    return (*folder / "kelvor-accessibility").string();
}

// Starts no process: the helper comes up with the first trusted() or the first request.
std::shared_ptr<Backend> make_remote(RemoteOptions options) { return std::make_shared<RemoteBackend>(std::move(options)); }

std::shared_ptr<Backend> make_atspi() { return make_remote(); }

}  // namespace platform::accessibility
