/*
 * Answers the program's HTTP API from memory, so that tests can script the replies and read back
 * what was asked. The constructor registers the fixed routes through serve, which puts timing, a
 * one-time hook and scripted faults in front of the handler. Routes with an id in their path, such
 * as those of a device, a dictation or a meeting, are registered once that id exists. Handlers and
 * test accessors share their state under mutex_, and the accessors return copies. Signing in ties
 * a bearer token to a device, and dropping the device takes its tokens out of use.
 */
#include "support/fake_platform.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "config.h"

namespace testsupport {

namespace {

using Json = nlohmann::json;

std::string random_hex() { return config::uuid_v4_hex().value_or("00000000000000000000000000000000"); }

// The PKCE S256 challenge of a verifier: SHA-256, then base64url without padding. The 32 digest
// bytes are 256 bits, which make 42 full groups of six and one group of four bits, so the result
// has 43 characters.
std::string base64url_sha256(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t bits = 0, buffer = 0;
    for (unsigned char b : digest) {
        // The buffer is not cleared between bytes; the mask of 63 picks the wanted six bits, and
        // older ones drift off the top. After the first byte bits is 8, so the shift is 2, one
        // character goes out and two bits wait for the next byte.
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 6) {
            out += kAlphabet[(buffer >> (bits - 6)) & 63];
            bits -= 6;
        }
    }
    // The four bits left at the end move up by two, so the last character is filled with zero bits
    // on the right.
    if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 63];
    return out;
}

ServerResponse json_reply(const Json& body, int status = 200) { return ServerResponse::json(body.dump(), status); }

ServerResponse error_reply(int status, const std::string& code, const std::string& message) {
    return json_reply({{"error", code}, {"message", message}}, status);
}

// The value of one query pair, undecoded.
std::optional<std::string> query_value(const std::string& query, const std::string& key) {
    // Walks the pieces between "&" signs. A missing "&" is cut down to the query's size, so the
    // last piece ends there and start becomes size + 1, which ends the loop. An empty query is one
    // empty piece and finds nothing.
    std::size_t start = 0;
    while (start <= query.size()) {
        const std::size_t amp = std::min(query.find('&', start), query.size());
        const std::string piece = query.substr(start, amp - start);
        // The "=" belongs to the comparison, so asking for "seq" does not match "seq2=5", and a
        // key without "=" counts as absent.
        if (piece.rfind(key + "=", 0) == 0) return piece.substr(key.size() + 1);
        start = amp + 1;
    }
    return std::nullopt;
}

// Form decoding, where "+" stands for a space: "a+b%2Fc" becomes "a b/c". A percent sign too near
// the end to have two characters after it is kept.
std::string form_decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') out += ' ';
        else if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else out += s[i];
    }
    return out;
}

// Decodes the standard alphabet and skips other characters, "=" and line breaks among them. Fewer
// than eight bits left at the end are dropped: "TQ==" gives 12 bits, of which the first eight are
// "M" and the last four are padding.
std::string base64_decode(const std::string& in) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : in) {
        const int v = value(c);
        if (v < 0) continue;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // At most one byte can be ready here, since fewer than eight bits were waiting before
        // these six came in.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

// One part of a multipart body; a field that its head does not give stays empty.
struct Part {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string body;
};

// A multipart/form-data body, split into its parts.
std::vector<Part> multipart(const ServerRequest& r) {
    std::vector<Part> parts;
    const std::string type = r.header("Content-Type").value_or("");
    const auto at = type.find("boundary=");
    // A request that names no boundary yields no parts, so the handler records a shot without meta
    // or audio.
    if (at == std::string::npos) return parts;
    std::string boundary = type.substr(at + 9);
    // The boundary may be quoted in the header; the quotes are not part of the delimiter in the
    // body.
    if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.find('"', 1) - 1);
    const std::string delimiter = "--" + boundary;
    std::size_t pos = r.body.find(delimiter);
    while (pos != std::string::npos) {
        pos += delimiter.size();
        // Two dashes right after the delimiter mark the end of the whole body, so no part follows.
        if (r.body.compare(pos, 2, "--") == 0) break;
        pos += 2;  // CRLF
        const std::size_t head_end = r.body.find("\r\n\r\n", pos);
        if (head_end == std::string::npos) break;
        const std::string head = r.body.substr(pos, head_end - pos);
        // The line break before a delimiter belongs to the delimiter. Searching for both together
        // keeps it out of the part, so binary audio comes out with its exact length even when it
        // contains line breaks of its own.
        const std::size_t next = r.body.find("\r\n" + delimiter, head_end + 4);
        if (next == std::string::npos) break;
        Part part;
        part.body = r.body.substr(head_end + 4, next - head_end - 4);
        auto field = [&](const std::string& key) {
            const auto k = head.find(key + "=\"");
            if (k == std::string::npos) return std::string();
            const auto start = k + key.size() + 2;
            return head.substr(start, head.find('"', start) - start);
        };
        part.name = field("name");
        part.filename = field("filename");
        // Header names may come in either case, so the search runs on a lowered copy. Lowering
        // goes byte by byte, so a position in the copy is also valid in head, from which the value
        // is cut with its case kept.
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (const auto ct = lower.find("content-type:"); ct != std::string::npos) {
            auto end = head.find("\r\n", ct);
            // 13 is the length of "content-type:"; without a line break after it the value runs to
            // the end of the head.
            part.content_type = head.substr(ct + 13, end == std::string::npos ? std::string::npos : end - ct - 13);
            while (!part.content_type.empty() && part.content_type.front() == ' ') part.content_type.erase(0, 1);
        }
        parts.push_back(std::move(part));
        // next points at the line break before the delimiter; two further is the delimiter itself,
        // which the top of the loop expects at pos.
        pos = next + 2;
    }
    return parts;
}

}  // namespace

FakePlatform::FakePlatform() {
    // A whole recording in one request: JSON in the part "meta", samples in the part "audio". The
    // token is recorded but not checked, so a missing or stale one is still answered and has to be
    // judged from oneshots().
    serve("POST", "/v1/dictate", [this](const ServerRequest& r) {
        OneShot shot;
        shot.authorization = r.header("Authorization");
        shot.user_agent = r.header("User-Agent");
        for (const Part& part : multipart(r)) {
            if (part.name == "meta") {
                // With exceptions turned off, malformed JSON becomes a discarded value instead of
                // throwing out of the handler, so a test can find it in the record. The other
                // handlers parse their bodies the same way.
                shot.meta = Json::parse(part.body, nullptr, false);
                shot.meta_type = part.content_type;
            } else if (part.name == "audio") {
                shot.audio_name = part.filename;
                shot.audio_type = part.content_type;
                // Samples are four bytes each, and a rest too short for one is dropped: 10 bytes
                // give 2 samples. They are copied rather than cast because the body's bytes need
                // not be aligned for the sample type.
                shot.audio.resize(part.body.size() / 4);
                if (!shot.audio.empty()) std::memcpy(shot.audio.data(), part.body.data(), shot.audio.size() * 4);
            }
        }
        std::lock_guard lock(mutex_);
        // The upload can be large, so its samples stay in the record only on request. clear alone
        // would keep the memory, hence the shrink_to_fit; the name and type of the part are kept
        // either way.
        if (!script_.keep_oneshot_audio) {
            shot.audio.clear();
            shot.audio.shrink_to_fit();
        }
        oneshots_.push_back(shot);
        if (script_.oneshot_reply) return *script_.oneshot_reply;
        return json_reply({{"type", "final"}, {"text", script_.text}, {"latency", script_.latency}});
    });

    serve("POST", "/v1/dictate/start", [this](const ServerRequest& r) {
        std::string id;
        Json reply;
        {
            std::lock_guard lock(mutex_);
            DictationSession session;
            // The count makes the ids readable in order (the first session starts with "sess-1_"),
            // and the eight random digits set them apart from ids of another platform object.
            session.id = "sess-" + std::to_string(dictations_.size() + 1) + "_" + random_hex().substr(0, 8);
            session.start_meta = Json::parse(r.body, nullptr, false);
            session.start_bearer = r.header("Authorization");
            dictations_.push_back(std::move(session));
            // Read back from the stored session, because the local one has been moved from.
            id = dictations_.back().id;
            reply = {{"session_id", id}};
            if (!script_.frame_ms.is_null()) reply["frame_ms"] = script_.frame_ms;
            if (!script_.finalize_frames.is_null()) reply["finalize_frames"] = script_.finalize_frames;
            // Merged last, so start_extra can override a field set above as well as add new ones.
            // The routes below still use id.
            reply.update(script_.start_extra);
        }
        // Registered before the reply is returned, so the program's first chunk finds its route.
        register_dictation_routes(id);
        return json_reply(reply);
    });

    serve("GET", "/health", [](const ServerRequest&) { return ServerResponse::text("ok"); });

    register_meeting_routes();

    serve("POST", "/v1/corrections", [this](const ServerRequest& r) {
        std::lock_guard lock(mutex_);
        // Checked before the report is stored, so corrections() holds just those sent with a token
        // in use.
        if (!bearer(r)) return unauthorized();
        corrections_.push_back({Json::parse(r.body, nullptr, false), r.header("Authorization")});
        return json_reply(correction_answer_);
    });

    // These five share tool, which tells them apart by the path captured here.
    for (const char* path : {"/v1/polish-selection", "/v1/summarize-selection", "/v1/refine",
                             "/v1/command/email/generate", "/v1/command/messaging/draft"}) {
        serve("POST", path, [this, path = std::string(path)](const ServerRequest& r) { return tool(path, r); });
    }

    register_voiceprint_routes();
    register_helper_suggest_route();
    register_sync_routes();
    register_practice_routes();
    register_writing_routes();

    serve("POST", "/v1/agent", [this](const ServerRequest& r) {
        std::lock_guard lock(mutex_);
        if (!bearer(r)) return unauthorized();
        agent_requests_.push_back({Json::parse(r.body, nullptr, false), r.header("Authorization")});
        return json_reply({{"message", {{"content", script_.agent_content}, {"role", "assistant"}}}});
    });

    serve("GET", "/v1/instructions", [this](const ServerRequest& r) {
        std::lock_guard lock(mutex_);
        auto who = bearer(r);
        if (!who) return error_reply(401, "account_required", "Sign in first.");
        Json list = Json::array();
        for (const auto& i : accounts_[who->email].instructions) list.push_back({{"id", i.id}, {"text", i.text}});
        return json_reply({{"instructions", list}, {"max", max_instructions}});
    });
    serve("POST", "/v1/instructions", [this](const ServerRequest& r) {
        Json body = Json::parse(r.body, nullptr, false);
        std::string email;
        {
            // The lock is held for the token check and again for the limit, but not across the
            // whole handler, because add_instruction takes mutex_ itself. The email is copied out
            // for the steps in between.
            std::lock_guard lock(mutex_);
            auto who = bearer(r);
            if (!who) return error_reply(401, "account_required", "Sign in first.");
            email = who->email;
        }
        if (!body.is_object() || !body.contains("text") || !body["text"].is_string() ||
            body["text"].get<std::string>().find_first_not_of(" \t\n") == std::string::npos)
            return error_reply(400, "text required", "Write an instruction.");
        const std::string text = body["text"].get<std::string>();
        std::size_t chars = 0;
        // Counts characters, not bytes: UTF-8 continuation bytes have the top bits 10 and are left
        // out. "é" is C3 A9, of which C3 counts and A9 does not, so it is one character. 300 of
        // them pass and 301 are refused.
        for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
        if (chars > 300) return error_reply(400, "text_too_long", "At most 300 characters.");
        {
            std::lock_guard lock(mutex_);
            if (accounts_[email].instructions.size() >= max_instructions)
                return error_reply(409, "too_many_instructions", "Remove one first.");
        }
        // Stores the text and registers the PATCH and DELETE routes of the new id, so both work as
        // soon as the program has the reply.
        const std::string id = add_instruction(email, text);
        return json_reply({{"id", id}, {"text", text}, {"created_at", "2026-01-01T00:00:00Z"}}, 201);
    });
    serve("GET", "/v1/dictionary", [this](const ServerRequest& r) {
        std::lock_guard lock(mutex_);
        auto who = bearer(r);
        if (!who) return error_reply(401, "account_required", "Sign in first.");
        Json entries = Json::array();
        for (const auto& w : accounts_[who->email].learned) {
            Json e = {{"id", w.id}, {"word", w.word}};
            // The optional fields are left out when unset rather than sent as null.
            if (w.misheard_as) e["misheard_as"] = *w.misheard_as;
            if (w.count) e["count"] = *w.count;
            entries.push_back(std::move(e));
        }
        return json_reply({{"entries", entries}});
    });

    serve("POST", "/v1/auth/signup", [this](const ServerRequest& r) {
        Json body = Json::parse(r.body, nullptr, false);
        const std::string email = body.value("email", "");
        {
            std::lock_guard lock(mutex_);
            // An email is free again once its account is deleted; the assignment below then
            // replaces the old record with a fresh, unverified account.
            if (auto it = accounts_.find(email); it != accounts_.end() && !it->second.deleted)
                return error_reply(409, "email_taken", "An account with this email already exists.");
            accounts_[email] = Account{body.value("password", ""), false, false, {}};
        }
        return sign_in(email, body.value("device", Json::object()), r, false);
    });

    serve("POST", "/v1/auth/login", [this](const ServerRequest& r) {
        Json body = Json::parse(r.body, nullptr, false);
        const std::string email = body.value("email", "");
        {
            std::lock_guard lock(mutex_);
            auto it = accounts_.find(email);
            // An unknown email, a deleted account and a wrong password get the same answer, so the
            // program cannot tell them apart.
            if (it == accounts_.end() || it->second.deleted || it->second.password != body.value("password", ""))
                return error_reply(401, "invalid_credentials", "Wrong email or password.");
        }
        return sign_in(email, body.value("device", Json::object()), r, false);
    });

    serve("POST", "/v1/auth/logout", [this](const ServerRequest& r) {
        std::lock_guard lock(mutex_);
        auto who = bearer(r);
        if (!who) return error_reply(401, "unauthorized", "Sign in again.");
        // Removes the device and all its tokens, not just the one that made this request. who is a
        // copy, so its device id stays valid while the token's entry is erased.
        drop_device(accounts_[who->email], who->device_id);
        return json_reply(Json::object());
    });

    serve("GET", "/v1/auth/me", [this](const ServerRequest& r) {
        std::lock_guard lock(mutex_);
        auto who = bearer(r);
        if (!who) return error_reply(401, "unauthorized", "Sign in again.");
        const Account& account = accounts_[who->email];
        Json user = {{"email", who->email}, {"email_verified", account.verified}, {"status", "active"}};
        // The caller's own device is the one marked "current" in the list.
        return json_reply({{"user", user}, {"devices", device_list(account, who->device_id)}});
    });

    serve("POST", "/v1/auth/password/forgot", [this](const ServerRequest& r) {
        std::lock_guard lock(mutex_);
        reset_mails_.push_back(Json::parse(r.body, nullptr, false).value("email", "<none>"));
        return json_reply(Json::object());
    });

    serve("POST", "/v1/auth/email/resend", [this](const ServerRequest& r) {
        std::lock_guard lock(mutex_);
        if (!bearer(r)) return error_reply(401, "unauthorized", "Sign in again.");
        return json_reply(Json::object());
    });

    serve("DELETE", "/v1/account", [this](const ServerRequest& r) {
        std::lock_guard lock(mutex_);
        auto who = bearer(r);
        if (!who) return error_reply(401, "unauthorized", "Sign in again.");
        Account& account = accounts_[who->email];
        while (!account.devices.empty()) drop_device(account, account.devices.front().id);
        // The record stays and is marked: login and account_exists then treat the account as gone,
        // and signup may take the email again.
        account.deleted = true;
        return json_reply(Json::object());
    });

    serve("POST", "/v1/telemetry/dictation-latency", [this](const ServerRequest& r) {
        std::lock_guard lock(mutex_);
        if (!bearer(r)) return error_reply(401, "unauthorized", "Sign in again.");
        latency_.push_back(Json::parse(r.body, nullptr, false));
        return json_reply(Json::object());
    });

    serve("POST", "/v1/auth/google/exchange", [this](const ServerRequest& r) {
        Json body = Json::parse(r.body, nullptr, false);
        std::string email;
        {
            std::lock_guard lock(mutex_);
            auto it = codes_.find(body.value("code", ""));
            if (it == codes_.end()) return error_reply(400, "invalid_grant", "Unknown code.");
            // Copied and erased before the checks, so a code works once: a second exchange, or one
            // after a failed check, gets "Unknown code."
            GoogleCode code = it->second;
            codes_.erase(it);
            // The PKCE check: google_code stored the challenge the program sent to the
            // authorization page, and hashing the verifier sent now must give the same text. The
            // redirect address must be the same in both requests too.
            if (base64url_sha256(body.value("code_verifier", "")) != code.challenge ||
                body.value("redirect_uri", "") != code.redirect_uri)
                return error_reply(400, "invalid_grant", "The code does not match.");
            email = code.email;
            // A first Google sign-in creates the account, already verified and with an empty
            // password. An existing account is left as it is.
            if (!accounts_.count(email)) accounts_[email] = Account{"", true, false, {}};
        }
        return sign_in(email, body.value("device", Json::object()), r, true);
    });

    serve("POST", "/v1/auth/google", [this](const ServerRequest& r) {
        Json body = Json::parse(r.body, nullptr, false);
        std::string email;
        {
            std::lock_guard lock(mutex_);
            // Accepts the tokens sign_in hands out when it refuses a Google sign-in over the
            // device limit. The token is looked up and not consumed, so the same one can be sent
            // again.
            auto it = id_tokens_.find(body.value("id_token", ""));
            if (it == id_tokens_.end()) return error_reply(401, "invalid_identity", "The identity expired.");
            email = it->second;
        }
        return sign_in(email, body.value("device", Json::object()), r, true);
    });
}

// Adds the time since the clock was made when serve's wrapper returns, on whichever path, so
// hooks, faults and waiting for mutex_ count as well. Relaxed order is enough because the sum
// guards no other data.
FakePlatform::HandlerClock::~HandlerClock() {
    const auto spent = std::chrono::steady_clock::now() - began_;
    total_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count(), std::memory_order_relaxed);
}

// The sum over all requests so far. Handlers that ran at the same time each add their own time, so
// it can exceed the time that passed on the clock.
std::chrono::nanoseconds FakePlatform::handler_time() const {
    return std::chrono::nanoseconds(handler_ns_.load(std::memory_order_relaxed));
}

void FakePlatform::serve(const std::string& method, const std::string& path,
                         std::function<ServerResponse(const ServerRequest&)> handler) {
    // The wrapper captures its own method and path, which form the key tests use in before,
    // fail_next and fail_always. Those can be called before or after the route exists, since the
    // maps are read when a request comes in.
    server_.route(method, path, [this, method, path, handler = std::move(handler)](const ServerRequest& r) {
        const HandlerClock clock(handler_ns_);
        // The hook and the fault are taken out under the lock but used after it, so a hook can
        // call this object's public methods, which lock mutex_ themselves.
        std::function<void(const ServerRequest&)> hook;
        std::optional<ServerResponse> fault;
        {
            std::lock_guard lock(mutex_);
            const Key key{method, path};
            if (auto it = hooks_.find(key); it != hooks_.end()) {
                // A hook runs for one request: it is moved out and its entry erased before it is
                // called.
                hook = std::move(it->second);
                hooks_.erase(it);
            }
            // Queued faults go first and are used up one by one; the standing fault applies once
            // the queue is empty. With two fail_next replies and one fail_always, requests one and
            // two get the queued replies and the third gets the standing one.
            if (auto it = once_.find(key); it != once_.end() && !it->second.empty()) {
                fault = std::move(it->second.front());
                it->second.pop_front();
            } else if (auto a = always_.find(key); a != always_.end()) {
                fault = a->second;
            }
        }
        if (hook) hook(r);
        // A fault replaces the handler, so such a request leaves no trace in the handler's
        // records, although its hook has run.
        if (fault) return *fault;
        return handler(r);
    });
}

ServerResponse FakePlatform::sign_in(const std::string& email, const Json& device, const ServerRequest& r,
                                     bool google) {
    std::lock_guard lock(mutex_);
    Account& account = accounts_[email];
    // Done before the limit is checked, so a sign-in that names a device to replace finds room in
    // a full account. The id comes from the query, hence the decoding.
    if (auto replace = query_value(r.query, "replace_device")) drop_device(account, form_decode(*replace));

    const std::string fingerprint = device.value("fingerprint", "");
    // A known fingerprint means the same machine signing in again: it keeps its device id and does
    // not count against the limit. An empty fingerprint matches nothing, so two sign-ins without
    // one make two devices.
    auto own = std::find_if(account.devices.begin(), account.devices.end(),
                            [&](const Device& d) { return !fingerprint.empty() && d.fingerprint == fingerprint; });
    std::string device_id;
    if (own != account.devices.end()) {
        device_id = own->id;
    } else {
        // With a limit of 3, the third device gets in and the fourth is refused with 409. The
        // reply lists the devices, none marked current, so the program can offer one to replace.
        if (account.devices.size() >= device_limit) {
            Json reply = {{"error", "device_limit"},
                          {"message", "This account is signed in on too many devices."},
                          {"active_devices", device_list(account, "")}};
            // The Google code is already spent when the limit is found, so the reply carries an
            // identity token; the program can repeat the sign-in through /v1/auth/google with it
            // and a device to replace.
            if (google) {
                const std::string id_token = "idt-" + random_hex();
                id_tokens_[id_token] = email;
                reply["id_token"] = id_token;
            }
            return json_reply(reply, 409);
        }
        device_id = "dev-" + std::to_string(next_device_++);
        account.devices.push_back(
            Device{device_id, device.value("name", ""), device.value("platform", ""), fingerprint});
        // Called with mutex_ held, which works because serve does not lock while it registers; the
        // lock is taken when a request arrives.
        register_device_route(device_id);
    }
    // A new token for each sign-in. Earlier tokens of the same device stay in use until the device
    // is dropped.
    const std::string token = mint(email, device_id);
    return json_reply({{"device_token", token}, {"user", {{"email", email}, {"email_verified", account.verified}}}});
}

// The caller must hold mutex_. The scheme is matched exactly, with its one space, and 7 is the
// length of "Bearer ". The result is a copy, so it outlives the token's entry when the handler
// goes on to drop the device.
std::optional<FakePlatform::TokenInfo> FakePlatform::bearer(const ServerRequest& r) const {
    auto header = r.header("Authorization");
    if (!header || header->rfind("Bearer ", 0) != 0) return std::nullopt;
    auto it = tokens_.find(header->substr(7));
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
}

// The caller must hold mutex_. issued_ keeps the token in order of issue even after drop_device
// has taken it out of tokens_.
std::string FakePlatform::mint(const std::string& email, const std::string& device_id) {
    const std::string token = "tok-" + random_hex() + random_hex();
    tokens_[token] = TokenInfo{email, device_id};
    issued_.push_back(token);
    return token;
}

// own is the id to mark as current; an empty one marks none, since device ids start with "dev-".
FakePlatform::Json FakePlatform::device_list(const Account& account, const std::string& own) const {
    Json list = Json::array();
    for (const Device& d : account.devices)
        list.push_back({{"id", d.id},
                        {"name", d.name},
                        {"platform", d.platform},
                        {"last_seen_at", d.last_seen_at},
                        {"current", d.id == own}});
    return list;
}

// The caller must hold mutex_. Tokens are matched by device id alone, without the email, which
// works because the ids come from one counter for all accounts. An unknown id changes nothing.
void FakePlatform::drop_device(Account& account, const std::string& id) {
    std::erase_if(account.devices, [&](const Device& d) { return d.id == id; });
    for (auto it = tokens_.begin(); it != tokens_.end();) {
        if (it->second.device_id == id) {
            revoked_.push_back(it->first);
            // erase returns the next entry, so the iterator is moved on by hand in the other
            // branch only.
            it = tokens_.erase(it);
        } else {
            ++it;
        }
    }
}

void FakePlatform::register_device_route(const std::string& id) {
    // Drops the device from the caller's own account. Repeating the request gives the same empty
    // answer, because dropping an absent device is no error.
    serve("DELETE", "/v1/auth/devices/" + id, [this, id](const ServerRequest& r) {
        std::lock_guard lock(mutex_);
        auto who = bearer(r);
        if (!who) return error_reply(401, "unauthorized", "Sign in again.");
        drop_device(accounts_[who->email], id);
        return json_reply(Json::object());
    });
}

namespace {

// An id as one path segment: what the URL Standard escapes there, "/" and
// "%" included.
std::string segment(const std::string& id) {
    std::string out;
    for (unsigned char c : id) {
        // Bytes from 0x7F up are escaped one by one, so "é" becomes "%C3%A9", and "a/b" becomes
        // "a%2Fb" and stays one segment. A zero byte is caught by the first test and does not
        // reach strchr, which would find it as the end of the list.
        if (c <= 0x20 || c >= 0x7F || std::strchr("\"#%/<>?\\`{}", c)) {
            // Room for "%", two digits and the closing zero.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

// Adds without the checks of the POST route, so a test can exceed the limit or store a text the
// route would refuse. An email without an account gets an empty one. A given id is used as it is,
// else the next "ins-" number.
std::string FakePlatform::add_instruction(const std::string& email, const std::string& text,
                                          std::optional<std::string> id) {
    std::string made;
    {
        std::lock_guard lock(mutex_);
        made = id ? *id : "ins-" + std::to_string(next_item_++);
        accounts_[email].instructions.push_back({made, text});
    }
    register_instruction_route(made);
    return made;
}

void FakePlatform::add_learned(const std::string& email, LearnedWord word) {
    // Copied first, because word is moved into the list before the route is registered.
    const std::string id = word.id;
    {
        std::lock_guard lock(mutex_);
        accounts_[email].learned.push_back(std::move(word));
    }
    register_learned_route(id);
}

std::vector<FakePlatform::Instruction> FakePlatform::instructions(const std::string& email) const {
    std::lock_guard lock(mutex_);
    // find instead of the index operator, so that asking about an unknown email gives an empty
    // list and does not create an account.
    auto it = accounts_.find(email);
    return it == accounts_.end() ? std::vector<Instruction>{} : it->second.instructions;
}

std::vector<FakePlatform::LearnedWord> FakePlatform::learned(const std::string& email) const {
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(email);
    return it == accounts_.end() ? std::vector<LearnedWord>{} : it->second.learned;
}

void FakePlatform::register_instruction_route(const std::string& id) {
    const std::string path = "/v1/instructions/" + segment(id);
    serve("PATCH", path, [this, id](const ServerRequest& r) {
        Json body = Json::parse(r.body, nullptr, false);
        std::lock_guard lock(mutex_);
        auto who = bearer(r);
        if (!who) return error_reply(401, "account_required", "Sign in first.");
        if (!body.is_object() || !body.contains("text") || !body["text"].is_string())
            return error_reply(400, "text required", "Write an instruction.");
        // The search covers just the caller's own list, so another account's instruction answers
        // 404 although its route exists.
        for (auto& i : accounts_[who->email].instructions)
            if (i.id == id) {
                i.text = body["text"].get<std::string>();
                return json_reply({{"id", i.id}, {"text", i.text}});
            }
        return error_reply(404, "not_found", "No such instruction.");
    });
    serve("DELETE", path, [this, id](const ServerRequest& r) {
        std::lock_guard lock(mutex_);
        auto who = bearer(r);
        if (!who) return error_reply(401, "account_required", "Sign in first.");
        auto& list = accounts_[who->email].instructions;
        // The route stays after the deletion; a second DELETE reaches this line, erases nothing
        // and gets 404.
        const auto gone = std::erase_if(list, [&](const Instruction& i) { return i.id == id; });
        if (gone == 0) return error_reply(404, "not_found", "No such instruction.");
        return ServerResponse::text("", 204);
    });
}

void FakePlatform::register_learned_route(const std::string& id) {
    serve("DELETE", "/v1/dictionary/" + segment(id), [this, id](const ServerRequest& r) {
        std::lock_guard lock(mutex_);
        auto who = bearer(r);
        if (!who) return error_reply(401, "account_required", "Sign in first.");
        // As with instructions, the word must be in the caller's own list, and a repeated deletion
        // gets 404.
        const auto gone = std::erase_if(accounts_[who->email].learned, [&](const LearnedWord& w) { return w.id == id; });
        if (gone == 0) return error_reply(404, "not_found", "No such word.");
        return ServerResponse::text("", 204);
    });
}

void FakePlatform::register_dictation_routes(const std::string& id) {
    const std::string base = "/v1/dictate/" + id;
    serve("POST", base + "/chunk", [this, id](const ServerRequest& r) { return on_chunk(id, r); });
    serve("POST", base + "/finalize", [this, id](const ServerRequest& r) { return on_finalize(id, r); });
    // The session is not removed, just counted, so a test can still read its frames and see
    // whether the program cancelled it more than once.
    serve("DELETE", base, [this, id](const ServerRequest& r) {
        std::lock_guard lock(mutex_);
        for (auto& d : dictations_)
            if (d.id == id) {
                d.session_headers.push_back(r.header("X-Kelvor-Session"));
                ++d.deletes;
            }
        return json_reply(Json::object());
    });
}

ServerResponse FakePlatform::on_chunk(const std::string& id, const ServerRequest& r) {
    // A request without "seq" counts as frame 0, and one without "speech" as silence.
    const std::uint32_t seq = static_cast<std::uint32_t>(std::stoul(query_value(r.query, "seq").value_or("0")));
    const bool speech = query_value(r.query, "speech").value_or("0") == "1";
    // Decoded before the lock is taken, so that concurrent chunks do not wait for each other's
    // FLAC work. The result is used further down, after the scripted replies.
    auto decoded = decode_flac(r.body);
    std::lock_guard lock(mutex_);
    // Found without a check: the route exists only for a session that start has stored, and
    // sessions are not removed.
    auto it = std::find_if(dictations_.begin(), dictations_.end(), [&](auto& d) { return d.id == id; });
    // Noted before the faults, so chunk_requests shows the repeats of a frame that was refused
    // first.
    it->chunk_requests.push_back(seq);
    it->session_headers.push_back(r.header("X-Kelvor-Session"));
    // Faults are queued by frame number. With two queued for frame 3, its first two sends fail and
    // the third goes on to the steps below; the frame is not stored on a failed send.
    if (auto f = script_.frame_faults.find(seq); f != script_.frame_faults.end() && !f->second.empty()) {
        ServerResponse reply = f->second.front();
        f->second.pop_front();
        return reply;
    }
    if (script_.every_frame) return *script_.every_frame;
    ServerResponse ok = ServerResponse::slow(script_.frame_delay, json_reply(Json::object()));
    // A lost frame is acknowledged but not stored, and erase makes that happen once per number.
    // finalize then reports it as missing, which is how a test drives the program's resending.
    if (script_.lose_frames.erase(seq)) return ok;
    if (!decoded) {
        it->flac_errors.push_back(std::to_string(seq) + ": " + decoded.error());
        return error_reply(400, "bad_flac", decoded.error());
    }
    // A frame sent twice replaces the earlier one. The last field tells how it arrived: false
    // here, true when it came inside a finalize request.
    it->frames[seq] = Frame{std::move(decoded->samples), speech, false};
    return ok;
}

ServerResponse FakePlatform::on_finalize(const std::string& id, const ServerRequest& r) {
    Json body = Json::parse(r.body, nullptr, false);
    std::lock_guard lock(mutex_);
    auto it = std::find_if(dictations_.begin(), dictations_.end(), [&](auto& d) { return d.id == id; });
    it->finalize_bodies.push_back(body);
    it->session_headers.push_back(r.header("X-Kelvor-Session"));
    // A finalize request may carry frames itself, as base64 FLAC. They are stored before the
    // faults and the missing check, so a frame sent this way fills its gap in the same request.
    if (body.is_object() && body.contains("frames") && body["frames"].is_array()) {
        for (const Json& f : body["frames"]) {
            const auto seq = f.value("seq", 0u);
            auto decoded = decode_flac(base64_decode(f.value("flac", "")));
            // One bad frame does not refuse the request: it is noted and left out, and so turns up
            // in the missing list if its number is below the total.
            if (!decoded) {
                it->flac_errors.push_back(std::to_string(seq) + ": " + decoded.error());
                continue;
            }
            it->frames[seq] = Frame{std::move(decoded->samples), f.value("speech", false), true};
        }
    }
    // Looked at after the frames are stored, so frames sent with a failed finalize are kept for
    // the next try.
    if (!script_.finalize_faults.empty()) {
        ServerResponse reply = script_.finalize_faults.front();
        script_.finalize_faults.pop_front();
        return reply;
    }
    const std::uint32_t total = body.is_object() ? body.value("total", 0u) : 0u;
    Json missing = Json::array();
    // Frames are numbered from 0, so a total of 4 with frames 0, 1 and 3 stored gives 409 and [2].
    // Without a total nothing is missing and the dictation completes at once.
    for (std::uint32_t n = 0; n < total; ++n)
        if (!it->frames.count(n)) missing.push_back(n);
    if (!missing.empty()) return json_reply({{"missing", missing}}, 409);
    // Reached only when no frame is missing and no fault was due, so the flag tells a completed
    // dictation from attempts that were refused.
    it->finalized = true;
    return ServerResponse::slow(script_.finalize_delay,
                                json_reply({{"type", "final"}, {"text", script_.text}, {"latency", script_.latency}}));
}

void FakePlatform::script_dictation(const std::function<void(DictationScript&)>& edit) {
    std::lock_guard lock(mutex_);
    // Runs under the lock, so a change of several fields is seen as a whole by the handlers. For
    // the same reason edit must not call methods that lock mutex_, nor keep the reference.
    edit(script_);
}

std::vector<FakePlatform::DictationSession> FakePlatform::dictation_sessions() const {
    std::lock_guard lock(mutex_);
    return dictations_;
}

std::vector<FakePlatform::CorrectionReport> FakePlatform::corrections() const {
    std::lock_guard lock(mutex_);
    return corrections_;
}

void FakePlatform::set_correction_answer(Json answer) {
    std::lock_guard lock(mutex_);
    correction_answer_ = std::move(answer);
}

ServerResponse FakePlatform::tool(const std::string& path, const ServerRequest& r) {
    Json answer;
    {
        std::lock_guard lock(mutex_);
        if (!bearer(r)) return unauthorized();
        // Recorded with the path as registered, so follow-up requests are listed under their own
        // path, id included, and not under the first one.
        tool_requests_.push_back({path, Json::parse(r.body, nullptr, false), r.header("Authorization")});
        // An answer set by the test goes before the defaults. The match is on the full path, so a
        // follow-up path can have an answer of its own.
        if (auto it = tool_answers_.find(path); it != tool_answers_.end()) {
            answer = it->second;
        } else if (path == "/v1/summarize-selection") {
            answer = {{"summary", "A short summary."}};
        } else if (path == "/v1/polish-selection" || path == "/v1/refine") {
            answer = {{"changed", false}};
        } else {
            answer = Json::object();
        }
    }
    // An answer with a refine_id invites a later outcome report, so its route is made before the
    // program sees the id. This needs the block above to have ended, as the registering method
    // locks mutex_.
    if (path == "/v1/refine" && answer.is_object() && answer.contains("refine_id") && answer["refine_id"].is_string())
        register_outcome_route(answer["refine_id"].get<std::string>());
    // Matched by prefix, because follow-ups come in under the base path plus a session id. A new
    // session id in a follow-up's answer is then registered under the base again, not nested below
    // the old session.
    if ((path.starts_with("/v1/command/email/generate") || path.starts_with("/v1/command/messaging/draft")) &&
        answer.is_object() && answer.contains("session_id") && answer["session_id"].is_string()) {
        const std::string base =
            path.starts_with("/v1/command/email/generate") ? "/v1/command/email/generate" : "/v1/command/messaging/draft";
        register_session_route(base, answer["session_id"].get<std::string>());
    }
    return json_reply(answer);
}

void FakePlatform::register_session_route(const std::string& base, const std::string& session_id) {
    const std::string path = base + "/" + segment(session_id);
    {
        std::lock_guard lock(mutex_);
        // insert says whether the path is new, so an answer that repeats its session id registers
        // the route once. The set is shared with the outcome routes, whose paths begin
        // differently.
        if (!outcome_routes_.insert(path).second) return;
    }
    serve("POST", path, [this, path](const ServerRequest& r) { return tool(path, r); });
}

void FakePlatform::register_outcome_route(const std::string& refine_id) {
    // The id "r1" gives "/v1/refine/r1/outcome", which tool answers with an empty object unless
    // the test sets something else.
    const std::string path = "/v1/refine/" + segment(refine_id) + "/outcome";
    {
        std::lock_guard lock(mutex_);
        if (!outcome_routes_.insert(path).second) return;
    }
    serve("POST", path, [this, path](const ServerRequest& r) { return tool(path, r); });
}

std::vector<FakePlatform::ToolRequest> FakePlatform::tool_requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<ToolRequest> out;
    for (const auto& t : tool_requests_)
        if (t.path == path) out.push_back(t);
    return out;
}

void FakePlatform::set_tool_answer(const std::string& path, Json answer) {
    // The route is made as soon as the test sets the answer, so an outcome can be reported without
    // a refine request before it. It comes ahead of the lock because register_outcome_route takes
    // mutex_ itself.
    if (path == "/v1/refine" && answer.is_object() && answer.contains("refine_id") && answer["refine_id"].is_string())
        register_outcome_route(answer["refine_id"].get<std::string>());
    std::lock_guard lock(mutex_);
    tool_answers_[path] = std::move(answer);
}

// ---- Voice profile ---------------------------------------------------------------

void FakePlatform::register_helper_suggest_route() {
    serve("POST", "/v1/meetings/helper/suggest", [this](const ServerRequest& r) {
        std::lock_guard lock(mutex_);
        if (!bearer(r)) return unauthorized();
        // Keeps the raw body beside the parsed one, so a test can check the exact bytes as well as
        // the fields.
        helper_suggest_requests_.push_back(
            {r.body, Json::parse(r.body, nullptr, false), r.header("Authorization"), r.header("Content-Type")});
        // The scripted body goes out as it is and is not parsed here, so a test can send text that
        // is not valid JSON.
        ServerResponse reply = ServerResponse::json(helper_suggest_body_, helper_suggest_status_);
        reply.delay = helper_suggest_delay_;
        return reply;
    });
}

void FakePlatform::set_helper_suggest_reply(int status, std::string body) {
    std::lock_guard lock(mutex_);
    helper_suggest_status_ = status;
    helper_suggest_body_ = std::move(body);
}

void FakePlatform::set_helper_suggest_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    helper_suggest_delay_ = delay;
}

std::vector<FakePlatform::HelperSuggestRequest> FakePlatform::helper_suggest_requests() const {
    std::lock_guard lock(mutex_);
    return helper_suggest_requests_;
}

void FakePlatform::register_voiceprint_routes() {
    serve("GET", "/v1/voiceprint", [this](const ServerRequest& r) {
        std::lock_guard lock(mutex_);
        if (!bearer(r)) return unauthorized();
        return json_reply({{"exists", voiceprint_exists_}, {"consent", voiceprint_consent_}});
    });
    serve("DELETE", "/v1/voiceprint", [this](const ServerRequest& r) {
        std::lock_guard lock(mutex_);
        if (!bearer(r)) return unauthorized();
        // Reads the old value and clears it in one step: the first DELETE answers true, the next
        // one false. The consent is left as it was.
        const bool existed = std::exchange(voiceprint_exists_, false);
        return json_reply({{"deleted", existed}});
    });
    serve("GET", "/v1/voiceprint/consent", [this](const ServerRequest& r) {
        std::lock_guard lock(mutex_);
        if (!bearer(r)) return unauthorized();
        return json_reply({{"consent", voiceprint_consent_}});
    });
    serve("PUT", "/v1/voiceprint/consent", [this](const ServerRequest& r) {
        std::lock_guard lock(mutex_);
        if (!bearer(r)) return unauthorized();
        Json body = Json::parse(r.body, nullptr, false);
        // Recorded before it is checked, so consent_puts() also shows requests that were refused.
        consent_puts_.push_back(body);
        // Only a JSON boolean will do; "true" as a string or 1 gets 400 and leaves the consent
        // unchanged.
        if (!body.is_object() || !body.contains("allow") || !body["allow"].is_boolean())
            return error_reply(400, "bad_request", "allow must be a boolean");
        voiceprint_consent_ = body["allow"].get<bool>() ? "on" : "off";
        return json_reply({{"consent", voiceprint_consent_}});
    });
}

void FakePlatform::set_voiceprint(bool exists, std::string consent) {
    // Sets both values without the route's check, so a test can give a consent text other than
    // "on" and "off".
    std::lock_guard lock(mutex_);
    voiceprint_exists_ = exists;
    voiceprint_consent_ = std::move(consent);
}

bool FakePlatform::voiceprint_exists() const {
    std::lock_guard lock(mutex_);
    return voiceprint_exists_;
}

std::string FakePlatform::voiceprint_consent() const {
    std::lock_guard lock(mutex_);
    return voiceprint_consent_;
}

std::vector<FakePlatform::Json> FakePlatform::consent_puts() const {
    std::lock_guard lock(mutex_);
    return consent_puts_;
}

std::vector<FakePlatform::AgentRequest> FakePlatform::agent_requests() const {
    std::lock_guard lock(mutex_);
    return agent_requests_;
}

std::vector<FakePlatform::OneShot> FakePlatform::oneshots() const {
    std::lock_guard lock(mutex_);
    return oneshots_;
}

std::vector<std::int16_t> FakePlatform::DictationSession::audio(std::uint32_t total) const {
    std::vector<std::int16_t> out;
    // Joins the samples in frame order, whatever order they arrived in. A missing frame is skipped
    // without a gap: with a total of 3 and frame 1 absent, frame 2 follows frame 0 directly.
    for (std::uint32_t n = 0; n < total; ++n)
        if (auto it = frames.find(n); it != frames.end()) out.insert(out.end(), it->second.samples.begin(), it->second.samples.end());
    return out;
}

// ---- Accounts --------------------------------------------------------------------

void FakePlatform::add_account(const std::string& email, const std::string& password, bool verified) {
    std::lock_guard lock(mutex_);
    // Replaces the email's whole record, so an earlier account loses its devices and its deleted
    // mark.
    accounts_[email] = Account{password, verified, false, {}};
}

void FakePlatform::set_verified(const std::string& email, bool verified) {
    std::lock_guard lock(mutex_);
    accounts_[email].verified = verified;
}

std::string FakePlatform::add_device(const std::string& email, const std::string& name) {
    std::string id;
    {
        std::lock_guard lock(mutex_);
        id = "dev-" + std::to_string(next_device_++);
        // The limit is not applied here, so a test can fill an account or go past the limit. The
        // fingerprint is derived from the id, "fp-dev-1" for "dev-1", so a sign-in sending that
        // text is taken for this device.
        accounts_[email].devices.push_back(Device{id, name, "macos", "fp-" + id});
    }
    register_device_route(id);
    return id;
}

std::vector<FakePlatform::Device> FakePlatform::devices(const std::string& email) const {
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(email);
    return it == accounts_.end() ? std::vector<Device>{} : it->second.devices;
}

bool FakePlatform::account_exists(const std::string& email) const {
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(email);
    // A deleted account still has its record, so the mark has to be checked too.
    return it != accounts_.end() && !it->second.deleted;
}

// Gives a token without a sign-in request: no password, limit or fingerprint check, and a new
// device for each call even when the fingerprint is already known.
std::string FakePlatform::issue_token(const std::string& email, const std::string& fingerprint) {
    std::string id;
    std::string token;
    {
        std::lock_guard lock(mutex_);
        id = "dev-" + std::to_string(next_device_++);
        accounts_[email].devices.push_back(Device{id, "Direct", "macos", fingerprint});
        token = mint(email, id);
    }
    register_device_route(id);
    return token;
}

bool FakePlatform::token_valid(const std::string& token) const {
    std::lock_guard lock(mutex_);
    // False for a token that was not issued here and for one whose device has been dropped;
    // revoked_tokens() tells the two apart.
    return tokens_.count(token) > 0;
}

std::vector<std::string> FakePlatform::revoked_tokens() const {
    std::lock_guard lock(mutex_);
    return revoked_;
}

std::vector<std::string> FakePlatform::issued_tokens() const {
    std::lock_guard lock(mutex_);
    return issued_;
}

// ---- Switches --------------------------------------------------------------------

void FakePlatform::fail_next(const std::string& method, const std::string& path, ServerResponse reply) {
    std::lock_guard lock(mutex_);
    // Each call queues one more reply for one more request, in the order of the calls.
    once_[{method, path}].push_back(std::move(reply));
}

void FakePlatform::fail_always(const std::string& method, const std::string& path, ServerResponse reply) {
    std::lock_guard lock(mutex_);
    // One standing reply per route: a second call replaces the first, and it lasts until
    // clear_faults.
    always_[{method, path}] = std::move(reply);
}

void FakePlatform::clear_faults() {
    std::lock_guard lock(mutex_);
    // Clears the replies of fail_next and fail_always. Pending hooks, the dictation script's
    // faults and the meeting faults are kept elsewhere and stay.
    once_.clear();
    always_.clear();
}

void FakePlatform::before(const std::string& method, const std::string& path,
                          std::function<void(const ServerRequest&)> hook) {
    std::lock_guard lock(mutex_);
    // One hook can be pending per route; setting another before it has run replaces it.
    hooks_[{method, path}] = std::move(hook);
}

ServerResponse FakePlatform::unauthorized(std::string body) { return ServerResponse::json(std::move(body), 401); }

ServerResponse FakePlatform::account_deleted(int status, std::optional<std::string> message) {
    Json body = {{"error", "account_deleted"}};
    if (message) body["message"] = *message;
    return json_reply(body, status);
}

ServerResponse FakePlatform::rate_limited(std::optional<std::string> message) {
    Json body = {{"error", "rate_limited"}};
    if (message) body["message"] = *message;
    return json_reply(body, 429);
}

ServerResponse FakePlatform::device_limit_reply(const std::vector<Device>& devices, std::optional<std::string> id_token) {
    // Unlike the list sign_in sends, these entries have no "current" field, and the devices need
    // not belong to an account.
    Json list = Json::array();
    for (const Device& d : devices)
        list.push_back({{"id", d.id}, {"name", d.name}, {"platform", d.platform}, {"last_seen_at", d.last_seen_at}});
    Json body = {{"error", "device_limit"}, {"message", "Too many devices."}, {"active_devices", list}};
    if (id_token) body["id_token"] = *id_token;
    return json_reply(body, 409);
}

ServerResponse FakePlatform::malformed(int status, std::string body) {
    return ServerResponse::json(std::move(body), status);
}

// Plain text instead of JSON, so the program has to cope with an error body it cannot parse.
ServerResponse FakePlatform::server_error(int status) { return ServerResponse::text("upstream trouble", status); }

ServerResponse FakePlatform::slow(std::chrono::milliseconds delay, ServerResponse reply) {
    return ServerResponse::slow(delay, std::move(reply));
}

ServerResponse FakePlatform::dropped() { return ServerResponse::dropped(); }

// ---- Google ----------------------------------------------------------------------

std::string FakePlatform::google_code(const std::string& challenge, const std::string& redirect_uri,
                                      const std::string& email) {
    std::lock_guard lock(mutex_);
    // "+" and "/" survive the trip only when the browser encodes them.
    const std::string code = "4/g+" + random_hex();
    // Kept for the exchange route, which compares the challenge and the redirect address and then
    // signs in this email.
    codes_[code] = GoogleCode{challenge, redirect_uri, email};
    return code;
}

std::vector<FakePlatform::Json> FakePlatform::latency_batches() const {
    std::lock_guard lock(mutex_);
    return latency_;
}

std::vector<std::string> FakePlatform::reset_mails() const {
    std::lock_guard lock(mutex_);
    return reset_mails_;
}

// ---- Meetings --------------------------------------------------------------------

ServerResponse FakePlatform::meeting_error(int status, const std::string& code) {
    return error_reply(status, code, "meeting request refused");
}

// The caller must hold mutex_. These faults act inside the meeting handlers, after the token
// check, whereas those of fail_next keep the handler from running at all. Each reply is used once.
std::optional<ServerResponse> FakePlatform::meeting_fault(const std::string& kind) {
    auto it = meeting_faults_.find(kind);
    if (it == meeting_faults_.end() || it->second.empty()) return std::nullopt;
    ServerResponse reply = std::move(it->second.front());
    it->second.pop_front();
    return reply;
}

void FakePlatform::register_meeting_routes() {
    serve("POST", "/v1/meetings", [this](const ServerRequest& r) {
        std::string id;
        ServerResponse reply;
        {
            std::lock_guard lock(mutex_);
            if (!bearer(r)) return unauthorized();
            // A scripted failure comes before the meeting is stored, so a refused creation leaves
            // nothing in meetings() and the client_ref stays free.
            if (auto fault = meeting_fault("create")) return *fault;
            Json body = Json::parse(r.body, nullptr, false);
            const Json ref = body.is_object() ? body.value("client_ref", Json()) : Json();
            // With ClientRefs::Kept the check is off and two meetings may carry the same
            // client_ref. In the other modes a repeated one gets 409, and ClientRefs::Named adds
            // the id of the meeting that holds it.
            if (client_refs_ != ClientRefs::Kept && ref.is_string()) {
                for (const auto& held : meetings_) {
                    // Deleted meetings do not hold their client_ref any more, so a program can
                    // create again after deleting.
                    if (held.deleted || !held.create_body.is_object() || held.create_body.value("client_ref", Json()) != ref)
                        continue;
                    Json refusal = {{"error", "duplicate_client_ref"}, {"message", "client_ref already used"}};
                    if (client_refs_ == ClientRefs::Named) refusal["meeting_id"] = held.id;
                    return json_reply(refusal, 409);
                }
            }
            // A preset id is used for one meeting and then cleared, and the next one goes back to
            // the counter. The counter does not advance for a preset id.
            id = next_meeting_id_ ? *std::exchange(next_meeting_id_, std::nullopt)
                                  : "rm-" + std::to_string(next_meeting_++);
            RemoteMeeting m;
            m.id = id;
            m.create_body = std::move(body);
            m.create_content_type = r.header("Content-Type");
            m.authorization = r.header("Authorization");
            meetings_.push_back(std::move(m));
            reply = json_reply({{"meeting_id", id}, {"status", "recording"}}, 201);
            reply.delay = meeting_delay_;
        }
        // After the lock is released but before the reply is returned, so the program can upload
        // as soon as it knows the id.
        register_meeting(id);
        return reply;
    });
}

void FakePlatform::register_meeting(const std::string& id) {
    const std::string base = "/v1/meetings/" + segment(id);
    // The meeting's record, or a reply that stops the request first. Holds mutex_.
    auto find = [this, id](const ServerRequest& r, const std::string& kind,
                           RemoteMeeting*& found) -> std::optional<ServerResponse> {
        // The order matters to the callers: found is set before the fault is looked up, so a
        // handler can count a request that a fault stops. Without a valid token found stays null
        // and the request is not counted.
        if (!bearer(r)) return unauthorized();
        for (auto& m : meetings_)
            if (m.id == id) found = &m;
        if (auto fault = meeting_fault(kind)) return fault;
        // A deleted meeting keeps its record for the test but answers 404 to the program.
        if (!found || found->deleted) return meeting_error(404, "not_found");
        return std::nullopt;
    };
    for (const char* source : {"mic", "system"}) {
        // One route for each source and number, the highest number included, so a chunk beyond
        // kMaxMeetingChunk has no route here.
        for (std::uint32_t seq = 0; seq <= kMaxMeetingChunk; ++seq) {
            const std::string key = std::string(source) + "/" + std::to_string(seq);
            serve("PUT", base + "/chunks/" + key, [this, find, key, source, seq](const ServerRequest& r) {
                std::lock_guard lock(mutex_);
                RemoteMeeting* m = nullptr;
                if (auto stop = find(r, "chunk", m)) {
                    // Failed uploads count too, so chunk_requests shows how often the program
                    // tried a chunk, while chunks lists those that were accepted.
                    if (m) ++m->chunk_requests[key];
                    return *stop;
                }
                ++m->chunk_requests[key];
                // Audio that arrives after the end is refused, yet its request has been counted
                // above.
                if (m->ended) return meeting_error(409, "meeting_ended");
                // Repeated uploads of a chunk are listed again rather than replaced, and the audio
                // itself is not kept, just its size.
                m->chunks.push_back({source, seq, r.header("Content-Type"), r.header("X-Start-Ms"),
                                     r.header("X-End-Ms"), r.header("X-Audio-Route"), r.header("Authorization"),
                                     r.body.size()});
                ServerResponse reply = json_reply({{"ok", true}});
                reply.delay = meeting_delay_;
                return reply;
            });
        }
    }
    serve("POST", base + "/end", [this, find](const ServerRequest& r) {
        std::lock_guard lock(mutex_);
        RemoteMeeting* m = nullptr;
        if (auto stop = find(r, "end", m)) return *stop;
        // Ending twice is accepted and counted, so a test can see a repeated end.
        ++m->ends;
        m->ended = true;
        ServerResponse reply = json_reply({{"status", "processing"}});
        reply.delay = meeting_delay_;
        return reply;
    });
    serve("GET", base, [this, find](const ServerRequest& r) {
        std::lock_guard lock(mutex_);
        RemoteMeeting* m = nullptr;
        if (auto stop = find(r, "get", m)) return *stop;
        ++m->gets;
        Json body;
        // A reply set for this meeting wins in whatever state it is. Otherwise an ended meeting
        // gives the shared result once there is one and "processing" until then, and one that has
        // not ended gives "recording".
        if (m->reply) {
            body = *m->reply;
        } else if (m->ended && meetings_result_) {
            body = *meetings_result_;
            // Forced to "done", so the result a test sets need not carry a status.
            body["status"] = "done";
        } else if (m->ended) {
            body = {{"status", "processing"}, {"stage", "transcribing"}};
        } else {
            body = {{"status", "recording"}};
        }
        ServerResponse reply = json_reply(body);
        reply.delay = meeting_delay_;
        return reply;
    });
    serve("DELETE", base, [this, find](const ServerRequest& r) {
        std::lock_guard lock(mutex_);
        RemoteMeeting* m = nullptr;
        // A failed deletion and one of an already deleted meeting are counted as well, as long as
        // the token was valid.
        if (auto stop = find(r, "delete", m)) {
            if (m) ++m->deletes;
            return *stop;
        }
        ++m->deletes;
        m->deleted = true;
        ServerResponse reply = ServerResponse::text("", 204);
        reply.delay = meeting_delay_;
        return reply;
    });
}

void FakePlatform::next_meeting_id(std::string id) {
    std::lock_guard lock(mutex_);
    next_meeting_id_ = std::move(id);
}

void FakePlatform::set_meeting_reply(const std::string& id, Json reply) {
    std::lock_guard lock(mutex_);
    for (auto& m : meetings_)
        if (m.id == id) m.reply = std::move(reply);
}

void FakePlatform::set_meetings_result(std::optional<Json> result) {
    std::lock_guard lock(mutex_);
    meetings_result_ = std::move(result);
}

void FakePlatform::meeting_faults(const std::string& kind, std::deque<ServerResponse> replies) {
    std::lock_guard lock(mutex_);
    // Adds to what is still queued for this kind and does not replace it. The kinds the handlers
    // ask for are "create", "chunk", "end", "get" and "delete".
    auto& queue = meeting_faults_[kind];
    for (auto& reply : replies) queue.push_back(std::move(reply));
}

void FakePlatform::set_client_refs(ClientRefs mode) {
    std::lock_guard lock(mutex_);
    client_refs_ = mode;
}

void FakePlatform::set_meeting_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    meeting_delay_ = delay;
}

std::vector<FakePlatform::RemoteMeeting> FakePlatform::meetings() const {
    std::lock_guard lock(mutex_);
    return meetings_;
}

std::optional<FakePlatform::RemoteMeeting> FakePlatform::meeting(const std::string& id) const {
    std::lock_guard lock(mutex_);
    for (const auto& m : meetings_)
        if (m.id == id) return m;
    return std::nullopt;
}

// ---- Practice ---------------------------------------------------------------

void FakePlatform::register_practice_routes() {
    // Scripted one by one (`script_practice`, `set_listening_sample`): nothing
    // is answered under "/v1/practice" until a test says what.
}

void FakePlatform::register_practice_route(const std::string& method, const std::string& path) {
    {
        std::lock_guard lock(mutex_);
        // Scripting the same method and path again changes the replies alone; the route is
        // registered the first time.
        if (!practice_routes_.insert({method, path}).second) return;
    }
    serve(method, path, [this, method, path](const ServerRequest& r) { return practice(method, path, r); });
}

ServerResponse FakePlatform::practice(const std::string& method, const std::string& path, const ServerRequest& r) {
    std::lock_guard lock(mutex_);
    if (!bearer(r)) return error_reply(401, "unauthorized", "Sign in first.");
    // Recorded before the reply is looked up, so a request that ends in 404 is seen too, but one
    // without a valid token is not.
    practice_requests_.push_back({r.method, r.target, r.body, r.headers, r.header("Authorization")});
    auto it = practice_replies_.find({method, path});
    if (it == practice_replies_.end() || it->second.empty())
        return error_reply(404, "not_found", "No such practice resource.");
    ServerResponse reply = it->second.front();
    // The last reply stays and is repeated: with replies A and B, the requests get A, B, B and so
    // on. An empty queue gives 404.
    if (it->second.size() > 1) it->second.pop_front();
    return reply;
}

void FakePlatform::script_practice(const std::string& method, const std::string& path,
                                   std::deque<ServerResponse> replies) {
    {
        std::lock_guard lock(mutex_);
        // Stored before the route is made, so the first request already finds its replies. A
        // second call replaces the rest of the old queue.
        practice_replies_[{method, path}] = std::move(replies);
    }
    register_practice_route(method, path);
}

void FakePlatform::set_listening_sample(const std::string& id, SampleRoute route, std::optional<std::string> audio) {
    const std::string seg = segment(id);
    const std::string path = "/v1/practice/listening/samples/" + seg + "/audio";
    {
        std::lock_guard lock(mutex_);
        samples_[id] = {route, audio ? std::move(*audio) : tone_wav()};
    }
    // Shared by the routes below. It looks the sample up when asked, so audio set later for the
    // same id is what goes out, and it checks no token, since the address may be reached through a
    // redirect to another host.
    auto audio_reply = [this, id](const ServerRequest&) {
        std::lock_guard lock(mutex_);
        auto it = samples_.find(id);
        if (it == samples_.end()) return error_reply(404, "sample_not_found", "No such sample.");
        ServerResponse reply = ServerResponse::text(it->second.second);
        reply.headers = {{"Content-Type", "audio/wav"}};
        return reply;
    };
    // Registered on the second host directly and not through serve, so hooks, faults and handler
    // time do not apply to it.
    second_host_.route("GET", "/audio/" + seg, audio_reply);
    serve("GET", "/media/listening/" + seg, audio_reply);
    serve("GET", path, [this, id, seg, audio_reply](const ServerRequest& r) {
        // The way of answering is copied out under the lock, because audio_reply takes mutex_
        // again in the direct case.
        SampleRoute how;
        {
            std::lock_guard lock(mutex_);
            if (!bearer(r)) return error_reply(401, "unauthorized", "Sign in first.");
            practice_requests_.push_back({r.method, r.target, r.body, r.headers, r.header("Authorization")});
            auto it = samples_.find(id);
            if (it == samples_.end()) return error_reply(404, "sample_not_found", "No such sample.");
            how = it->second.first;
        }
        switch (how) {
            case SampleRoute::Direct: return audio_reply(r);
            case SampleRoute::OtherHost: return ServerResponse::redirect(302, second_host_.ip_url("/audio/" + seg));
            case SampleRoute::SamePlatform: return ServerResponse::redirect(302, "/media/listening/" + seg);
            case SampleRoute::NoLocation: break;
        }
        // A redirect without a Location header, which leaves the program nowhere to go.
        ServerResponse nowhere;
        nowhere.status = 302;
        return nowhere;
    });
}

std::vector<FakePlatform::PracticeRequest> FakePlatform::practice_requests() const {
    std::lock_guard lock(mutex_);
    return practice_requests_;
}

std::string FakePlatform::tone_wav(int ms) {
    // 16000 samples a second are 16 for each millisecond, two bytes each: 100 ms give 1600
    // samples, 3200 bytes of data and a file of 3244 bytes. A negative length counts as 0 and
    // gives a header without samples.
    const std::uint32_t samples = static_cast<std::uint32_t>(std::max(ms, 0)) * 16;
    const std::uint32_t data = samples * 2;
    std::string out;
    // WAV numbers are little-endian, so the lowest byte is written first, whatever the order of
    // the machine.
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    auto u16 = [&](std::uint16_t v) {
        out += static_cast<char>(v & 0xFF);
        out += static_cast<char>(v >> 8);
    };
    out += "RIFF";
    // The RIFF size leaves out its own first 8 bytes: the header has 44, so 36 remain, plus the
    // data.
    u32(36 + data);
    out += "WAVEfmt ";
    // The format block of 16 bytes: PCM, one channel, 16000 samples and 32000 bytes a second, 2
    // bytes for each sample, 16 bits. The byte rate has to match the rate times the sample size.
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    out += "data";
    u32(data);
    // A 440 Hz sine with a peak of 8000, well inside the 16-bit range. The value goes through a
    // signed type first, because converting a negative double straight to an unsigned one is
    // undefined.
    for (std::uint32_t i = 0; i < samples; ++i)
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(8000.0 * std::sin(2 * 3.14159265358979 * 440.0 * i / 16000.0))));
    return out;
}

// ---- Writing: app groups and thoughts ---------------------------------------

namespace {

// Up to six words of the first line, joined by single spaces: "buy  milk and eggs for the party"
// gives "buy milk and eggs for the". A text that starts with a line break has an empty first line
// and gets the default title.
std::string thought_title(const std::string& text) {
    const std::string line = text.substr(0, text.find('\n'));
    std::string title;
    std::size_t words = 0, i = 0;
    while (i < line.size() && words < 6) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        const std::size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        // Nothing but spaces was left on the line, so there is no further word.
        if (i == start) break;
        if (!title.empty()) title += ' ';
        title += line.substr(start, i - start);
        ++words;
    }
    return title.empty() ? "Untitled thought" : title;
}

// Null and an empty string mean that no language was chosen and are accepted. Otherwise two or
// three lower-case letters will do: "en" passes, "EN" and "en-US" do not. "xx" has the right form
// but is refused, which gives tests an unknown language.
bool known_language(const Json& code) {
    if (code.is_null()) return true;
    if (!code.is_string()) return false;
    const std::string c = code.get<std::string>();
    if (c.empty()) return true;
    if (c == "xx" || c.size() > 3 || c.size() < 2) return false;
    return std::all_of(c.begin(), c.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; });
}

// Compared with a string's size, so it counts bytes and not characters.
constexpr std::size_t kMaxThoughtText = 20000;

}  // namespace

FakePlatform::Json FakePlatform::thought_json(const Thought& t) const {
    Json inputs = Json::array();
    for (const auto& text : t.inputs) inputs.push_back({{"text", text}, {"at", "2026-01-05T10:00:00Z"}});
    // An empty target language is sent as null. "original_inputs" holds the texts themselves and
    // "inputs" just their number.
    return {{"id", t.id},
            {"title", t.title},
            {"content", t.content},
            {"target_language", t.target_language.empty() ? Json(nullptr) : Json(t.target_language)},
            {"original_inputs", inputs},
            {"inputs", t.inputs.size()}};
}

void FakePlatform::register_writing_routes() {
    serve("GET", "/v1/app-groups", [this](const ServerRequest& r) {
        std::lock_guard lock(mutex_);
        auto who = bearer(r);
        if (!who) return error_reply(401, "account_required", "Sign in first.");
        return json_reply({{"groups", writing_[who->email].groups}});
    });
    serve("PUT", "/v1/app-groups", [this](const ServerRequest& r) {
        Json body = Json::parse(r.body, nullptr, false);
        std::lock_guard lock(mutex_);
        auto who = bearer(r);
        if (!who) return error_reply(401, "account_required", "Sign in first.");
        // The checks come before the assignment, so a refused request leaves the stored groups as
        // they were.
        if (!body.is_object() || !body.contains("groups") || !body["groups"].is_array())
            return json_reply({{"error", "invalid_app_groups"}, {"detail", "Send the groups as a list."}}, 400);
        const Json& groups = body["groups"];
        if (groups.size() > 20)
            return json_reply({{"error", "invalid_app_groups"}, {"detail", "At most 20 groups."}}, 400);
        for (const auto& g : groups)
            if (!g.is_object() || !g.contains("name") || !g["name"].is_string() || g["name"].get<std::string>().empty())
                return json_reply({{"error", "invalid_app_groups"}, {"detail", "Every group needs a name."}}, 400);
        // The new list replaces the old one as a whole; nothing is merged.
        writing_[who->email].groups = groups;
        return json_reply({{"groups", groups}});
    });
    serve("GET", "/v1/thoughts", [this](const ServerRequest& r) {
        std::lock_guard lock(mutex_);
        auto who = bearer(r);
        if (!who) return error_reply(401, "account_required", "Sign in first.");
        Json list = Json::array();
        for (const auto& t : writing_[who->email].thoughts)
            list.push_back({{"id", t.id}, {"title", t.title}, {"preview", t.content.substr(0, 120)}});
        return json_reply({{"thoughts", list}});
    });
    serve("POST", "/v1/thoughts", [this](const ServerRequest& r) {
        Json body = Json::parse(r.body, nullptr, false);
        std::string id;
        ServerResponse reply;
        {
            std::lock_guard lock(mutex_);
            auto who = bearer(r);
            if (!who) return error_reply(401, "account_required", "Sign in first.");
            if (!body.is_object() || !body.contains("text") || !body["text"].is_string() ||
                body["text"].get<std::string>().find_first_not_of(" \t\r\n") == std::string::npos)
                return error_reply(400, "text_required", "Write something first.");
            const std::string text = body["text"];
            if (text.size() > kMaxThoughtText) return error_reply(400, "text_too_long", "Too long.");
            const Json language = body.value("target_language", Json(nullptr));
            if (!known_language(language)) return error_reply(400, "bad_language", "Unknown language.");
            auto& data = writing_[who->email];
            // Checked after the text and the language, so a bad request to a full account gets the
            // error about its content.
            if (data.thoughts.size() >= max_thoughts) return error_reply(400, "too_many_thoughts", "Too many.");
            Thought t{"t" + std::to_string(next_thought_++), thought_title(text), text,
                      language.is_string() ? language.get<std::string>() : "", {text}};
            id = t.id;
            // Built while t is still whole, because the next line moves it into the list.
            reply = json_reply(thought_json(t));
            data.thoughts.push_back(std::move(t));
        }
        register_thought_routes(id);
        return reply;
    });
}

std::string FakePlatform::add_thought(const std::string& email, const std::string& text) {
    std::string id;
    {
        std::lock_guard lock(mutex_);
        id = "t" + std::to_string(next_thought_++);
        // Skips the route's checks for length and number, so a test can store more than the
        // program could. The text is both the content and the first input.
        writing_[email].thoughts.push_back({id, thought_title(text), text, "", {text}});
    }
    register_thought_routes(id);
    return id;
}

void FakePlatform::register_thought_routes(const std::string& id) {
    const std::string path = "/v1/thoughts/" + segment(id);
    // Runs `change` on the caller's thought under the lock; 401 or 404 else.
    auto with_thought = [this, id](const ServerRequest& r, auto&& change) -> ServerResponse {
        // The lock is held while change runs, so the iterator passed to it stays valid; change
        // must not call a method that locks mutex_.
        std::lock_guard lock(mutex_);
        auto who = bearer(r);
        if (!who) return error_reply(401, "account_required", "Sign in first.");
        auto& list = writing_[who->email].thoughts;
        auto it = std::find_if(list.begin(), list.end(), [&](const Thought& t) { return t.id == id; });
        if (it == list.end()) return error_reply(404, "not_found", "No such thought.");
        return change(list, it);
    };
    serve("GET", path, [this, with_thought](const ServerRequest& r) {
        return with_thought(r, [&](auto&, auto it) { return json_reply(thought_json(*it)); });
    });
    serve("DELETE", path, [with_thought](const ServerRequest& r) {
        return with_thought(r, [&](auto& list, auto it) {
            // Only the thought goes; its routes stay and answer 404 from then on.
            list.erase(it);
            return ServerResponse::text("", 204);
        });
    });
    serve("PATCH", path, [this, with_thought](const ServerRequest& r) {
        const Json body = Json::parse(r.body, nullptr, false);
        return with_thought(r, [&](auto&, auto it) {
            if (!body.is_object() || !body.contains("content") || !body["content"].is_string())
                return error_reply(400, "content_required", "Send the content.");
            if (body["content"].get<std::string>().size() > kMaxThoughtText)
                return error_reply(400, "content_too_long", "Too long.");
            // The title and the original inputs keep their old values when the content is edited.
            it->content = body["content"].get<std::string>();
            return json_reply(thought_json(*it));
        });
    });
    serve("POST", path + "/append", [this, with_thought](const ServerRequest& r) {
        const Json body = Json::parse(r.body, nullptr, false);
        return with_thought(r, [&](auto&, auto it) {
            if (!body.is_object() || !body.contains("text") || !body["text"].is_string())
                return error_reply(400, "text_required", "Write something first.");
            const std::string text = body["text"];
            if (text.size() > kMaxThoughtText) return error_reply(400, "text_too_long", "Too long.");
            // A blank line separates the new text from the old content, while inputs keeps the
            // texts apart. The limit above holds for the added text alone, so the content as a
            // whole may grow past it.
            it->content += "\n\n" + text;
            it->inputs.push_back(text);
            return json_reply(thought_json(*it));
        });
    });
    serve("POST", path + "/translate", [this, with_thought](const ServerRequest& r) {
        const Json body = Json::parse(r.body, nullptr, false);
        return with_thought(r, [&](auto&, auto it) {
            const Json language = body.is_object() ? body.value("target_language", Json(nullptr)) : Json(nullptr);
            // Empty and null are refused here although known_language accepts them, since a
            // translation needs a target.
            if (!language.is_string() || language.get<std::string>().empty() || !known_language(language))
                return error_reply(400, "bad_language", "Unknown language.");
            // Only the language changes; the content is returned as it was, so a test recognises a
            // translation by "target_language".
            it->target_language = language.get<std::string>();
            return json_reply(thought_json(*it));
        });
    });
}

std::vector<FakePlatform::Thought> FakePlatform::thoughts(const std::string& email) const {
    std::lock_guard lock(mutex_);
    auto it = writing_.find(email);
    return it == writing_.end() ? std::vector<Thought>{} : it->second.thoughts;
}

FakePlatform::Json FakePlatform::app_groups(const std::string& email) const {
    std::lock_guard lock(mutex_);
    auto it = writing_.find(email);
    // An unknown email gives an empty array rather than null, and asking does not create an entry
    // for it.
    return it == writing_.end() ? Json::array() : it->second.groups;
}

// ---- Settings sync --------------------------------------------------------------

void FakePlatform::register_sync_routes() {
    serve("GET", "/v1/sync", [this](const ServerRequest& r) {
        std::lock_guard lock(mutex_);
        const auto who = bearer(r);
        if (!who) return unauthorized();
        const auto it = sync_docs_.find(who->email);
        // Before the first PUT, or set_sync_doc, the account has no document and gets 404, which
        // differs from an empty one.
        if (it == sync_docs_.end()) return json_reply({{"error", "not_found"}}, 404);
        return ServerResponse::json(it->second);
    });
    serve("PUT", "/v1/sync", [this](const ServerRequest& r) {
        std::lock_guard lock(mutex_);
        const auto who = bearer(r);
        if (!who) return unauthorized();
        // Kept as raw text and neither parsed nor checked, so a later GET returns the same bytes.
        // The last write wins, while sync_puts_ keeps each one in order.
        sync_docs_[who->email] = r.body;
        sync_puts_[who->email].push_back(r.body);
        return ServerResponse::text("", 204);
    });
}

std::optional<std::string> FakePlatform::sync_doc(const std::string& email) const {
    std::lock_guard lock(mutex_);
    const auto it = sync_docs_.find(email);
    if (it == sync_docs_.end()) return std::nullopt;
    return it->second;
}

void FakePlatform::set_sync_doc(const std::string& email, std::string body) {
    std::lock_guard lock(mutex_);
    // Changes the document as another device would, without an entry in sync_puts(), so that list
    // holds just what the program sent.
    sync_docs_[email] = std::move(body);
}

std::vector<std::string> FakePlatform::sync_puts(const std::string& email) const {
    std::lock_guard lock(mutex_);
    const auto it = sync_puts_.find(email);
    return it == sync_puts_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace testsupport
