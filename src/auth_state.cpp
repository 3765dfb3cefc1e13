// The account state: the session cache `auth.json`, the device token in the
// key store, the start-up reconcile of the two, and the session held in
// memory with the process-wide bearer.
#include <fmt/format.h>
#include <openssl/sha.h>

#include <limits>

#include "auth.h"
#include "auth_internal.h"
#include "jsonutil.h"
#include "logging.h"
#include "pinning.h"
#include "platform/keystore.h"

namespace auth {

namespace fs = std::filesystem;
using internal::data_problem;
using internal::invalid_type;

// ---- The session cache ------------------------------------------------------------

std::string cache_text(const AuthCache& c) {
    // The keys must be spelled as parse_cache compares them. It skips a key it doesn't know
    // without an error, so a renamed key would come back as the field's default on the next start.
    OrderedJson j = OrderedJson::object();
    j["email"] = c.email;
    j["emailVerified"] = c.emailVerified;
    j["deviceId"] = c.deviceId;
    j["unauthorizedStrikes"] = c.unauthorizedStrikes;
    j["firstUnauthorizedAt"] = c.firstUnauthorizedAt;
    j["tokenId"] = c.tokenId;
    return j.dump(2);
}

// Members the file leaves out keep the defaults of AuthCache and unknown members are skipped, but
// a known member of the wrong type fails the whole parse. A caller gets either a complete cache or
// the place and reason of the first problem.
std::expected<AuthCache, CacheParseError> parse_cache(std::string_view text) {
    auto to_error = [](const internal::JsonProblem& p) {
        return CacheParseError{p.category, p.line, p.column, p.message};
    };
    // Nesting is bounded before the document is built: every value's place
    // is recorded by its path, which a deep file would make quadratic.
    if (auto deep = jsonutil::too_deep_at(text)) {
        auto [line, column] = jsonutil::line_column(text, *deep);
        return std::unexpected(CacheParseError{"Syntax", line, column,
                                               fmt::format("nesting deeper than {} levels", jsonutil::kMaxDepth)});
    }
    auto doc = internal::read_strict(text, {""});
    if (!doc) return std::unexpected(to_error(doc.error()));
    const nlohmann::json& root = doc->value;
    if (!root.is_object())
        return std::unexpected(
            to_error(data_problem(text, doc->end_of(""), invalid_type(root, "struct AuthCache"))));

    AuthCache c;
    for (auto it = root.begin(); it != root.end(); ++it) {
        const std::string& k = it.key();
        const nlohmann::json& v = *it;
        std::optional<std::string> problem;
        // The lambdas can't return from parse_cache, so they note the trouble in `problem`, which
        // is checked once after the chain of names.
        auto text_field = [&](std::string& out) {
            if (v.is_string()) out = v.get<std::string>();
            else problem = invalid_type(v, "a string");
        };
        // The limit comes from the type of the field itself. For a 32-bit field, 4294967295 is
        // taken and 4294967296 is an "invalid value"; so is -1, which is an integer but not an
        // unsigned one. A 1.5 is no integer at all and gets the "invalid type" wording.
        auto unsigned_field = [&](auto& out, std::string_view name) {
            using T = std::remove_reference_t<decltype(out)>;
            if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<T>::max()) {
                out = static_cast<T>(v.get<std::uint64_t>());
            } else if (v.is_number_integer()) {
                problem = fmt::format("invalid value: integer `{}`, expected {}", v.dump(), name);
            } else {
                problem = invalid_type(v, name);
            }
        };
        if (k == "email") text_field(c.email);
        else if (k == "deviceId") text_field(c.deviceId);
        else if (k == "tokenId") text_field(c.tokenId);
        else if (k == "emailVerified") {
            if (v.is_boolean()) c.emailVerified = v.get<bool>();
            else problem = invalid_type(v, "a boolean");
        } else if (k == "unauthorizedStrikes") unsigned_field(c.unauthorizedStrikes, "u32");
        else if (k == "firstUnauthorizedAt") unsigned_field(c.firstUnauthorizedAt, "u64");
        // The path is a slash and the key, as in `/email`, while the empty path above names the
        // whole document. `problem` is set for the known names alone, and none of them holds a
        // character that a path would have to escape.
        if (problem) return std::unexpected(to_error(data_problem(text, doc->end_of("/" + k), *problem)));
    }
    return c;
}

// Joins the parts from the outermost step to the cause: {"keychain entry", "denied"} becomes
// "keychain entry: denied". An empty chain gives an empty text.
std::string ChainError::full() const {
    std::string out;
    for (const std::string& part : chain) {
        if (!out.empty()) out += ": ";
        out += part;
    }
    return out;
}

// The temporary folder is a fall-back for reading and sweeping. save_cache doesn't share it:
// without a config directory it returns an error and writes nothing.
fs::path cache_path() {
    if (auto dir = config::app_config_dir()) return *dir / "auth.json";
    return fs::temp_directory_path() / "auth.json";
}

std::expected<void, ChainError> save_cache(const AuthCache& cache) {
    auto home = config::home_dir();
    if (!home) return std::unexpected(ChainError{{"no config directory"}});
    auto dir = config::app_config_dir();
    if (!dir) {
        std::error_code ec;
        // The outcome of this call feeds the message only. The branch returns an error either way,
        // with the system's reason if there is one and "not a folder" if the call reports none.
        fs::create_directories(*home / "Library/Application Support" / config::kAppFolderName, ec);
        return std::unexpected(
            ChainError{{"creating the config directory", ec ? ec.message() : std::string("not a folder")}});
    }
    std::string text;
    try {
        // The JSON library throws when a string isn't valid UTF-8, which an email or id might not
        // be. The exception is turned into a ChainError here so that callers have one kind of
        // failure to handle.
        text = cache_text(cache);
    } catch (const std::exception& e) {
        return std::unexpected(ChainError{{"serialising the session cache", e.what()}});
    }
    if (auto written = config::write_atomically(*dir / "auth.json", text); !written)
        return std::unexpected(ChainError{{written.error().message}});
    return {};
}

// For callers that carry on without the file: a failed write costs a warning, and the session in
// memory is not affected.
void save_cache_logged(const AuthCache& cache) {
    if (auto saved = save_cache(cache); !saved)
        logging::warn("[auth] could not save the session cache ({})", saved.error().full());
}

// ---- The device token ---------------------------------------------------------------

std::string token_id(std::string_view token) {
    // The cache stores this digest in place of the token, so the file can be matched with the key
    // store's token without containing it. The result is 64 lower-case hex digits, two for each of
    // the 32 bytes.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof digest);
    for (unsigned char b : digest) {
        // High half first: the byte 0xAF gives index 10, 'a', then index 15, 'f'. The bytes must
        // be unsigned, or the shift could yield a negative index.
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

// Writes to the key store alone. The held session, the published bearer and the cache's tokenId
// are left as they are, so a caller has to update those itself.
std::expected<void, ChainError> store_token(const SecretString& token) {
    using platform::keystore::ErrorKind;
    auto stored = platform::keystore::system()->set(kKeyStoreService, kTokenAccount, token.view());
    if (stored) return {};
    if (stored.error().kind == ErrorKind::Unavailable)
        return std::unexpected(ChainError{{"keychain entry", stored.error().message}});
    return std::unexpected(ChainError{{"storing device token in keychain", stored.error().message}});
}

std::expected<void, ChainError> clear_token() {
    using platform::keystore::ErrorKind;
    auto removed = platform::keystore::system()->remove(kKeyStoreService, kTokenAccount);
    // An entry that isn't there counts as removed, so clearing twice, or clearing when signed out,
    // succeeds.
    if (removed || removed.error().kind == ErrorKind::NotFound) return {};
    if (removed.error().kind == ErrorKind::Unavailable)
        return std::unexpected(ChainError{{"keychain entry", removed.error().message}});
    return std::unexpected(ChainError{{"removing the device token from the keychain", removed.error().message}});
}

// ---- The process-wide bearer -------------------------------------------------------

struct AuthState::TokenSlot {
    // Guards `token` alone. set_session takes it while its caller holds `inner_`, so code holding
    // this mutex must not go on to lock `inner_`, or the two could deadlock.
    std::mutex mutex;
    std::optional<SecretString> token;
};

namespace {

// Guards which slot is published, not the token inside it; that has the slot's own mutex.
std::mutex g_published_mutex;
// Never destroyed: threads still running while the process exits may ask for
// the bearer until the very end.
std::shared_ptr<AuthState::TokenSlot>& g_published_slot() {
    static auto* slot = new std::shared_ptr<AuthState::TokenSlot>;
    return *slot;
}

// Hands out a copy of the shared pointer, which keeps the slot alive for the caller even if
// another one is published, or none, right after the lock is released.
std::shared_ptr<AuthState::TokenSlot> published_slot() {
    std::lock_guard lock(g_published_mutex);
    return g_published_slot();
}

}  // namespace

// The two locks are taken one after the other and never held together here. An empty token counts
// as none, so callers don't build a bearer header with nothing in it. The caller gets its own
// copy, which a later sign-out doesn't change.
std::optional<SecretString> current_device_token() {
    auto slot = published_slot();
    if (!slot) return std::nullopt;
    std::lock_guard lock(slot->mutex);
    if (!slot->token || slot->token->empty()) return std::nullopt;
    return *slot->token;
}

std::optional<SecretString> bearer_for_platform(std::string_view) { return current_device_token(); }

void reset_published_token_slot_for_tests() {
    std::lock_guard lock(g_published_mutex);
    g_published_slot().reset();
}

// Replaces whatever slot is published, whereas create() publishes its slot only when there is none
// yet.
void AuthState::publish_for_tests() {
    std::lock_guard lock(g_published_mutex);
    g_published_slot() = token_slot_;
}

// ---- Status ----------------------------------------------------------------------

OrderedJson AuthStatus::to_json() const {
    OrderedJson j = OrderedJson::object();
    if (!signed_in) {
        j["state"] = "loggedOut";
        return j;
    }
    j["state"] = "active";
    j["email"] = email;
    j["emailVerified"] = email_verified;
    return j;
}

// ---- AuthState ---------------------------------------------------------------------

namespace {

// Each failure ends as "no token". create() then starts signed out and leaves both stores
// untouched, so a key store that is unavailable for a while doesn't cost the user the stored
// token. NotFound is the ordinary signed-out case and is not logged.
std::optional<SecretString> read_keychain_token() {
    using platform::keystore::ErrorKind;
    auto got = platform::keystore::system()->get(kKeyStoreService, kTokenAccount);
    if (got) {
        SecretString token = SecretString::take(*got);
        if (token.empty()) return std::nullopt;
        return token;
    }
    switch (got.error().kind) {
        case ErrorKind::NotFound:
            break;
        case ErrorKind::Unavailable:
            logging::warn("[auth] no keychain entry for the device token: {}",
                          ChainError{{"keychain entry", got.error().message}}.full());
            break;
        case ErrorKind::Other:
            logging::warn("[auth] could not read the device token from the keychain: {}", got.error().message);
            break;
    }
    return std::nullopt;
}

// Missing and Unreadable are kept apart because create() acts differently on them: a token beside
// a missing session is dropped and revoked, one beside an unreadable file is kept.
enum class CacheRead { Missing, Unreadable, Read };

std::pair<CacheRead, AuthCache> read_cache_file() {
    auto text = config::read_text_file(cache_path());
    if (!text) {
        if (text.error().not_found()) return {CacheRead::Missing, {}};
        logging::warn("[auth] could not read the session cache ({})", text.error().message);
        return {CacheRead::Unreadable, {}};
    }
    auto cache = parse_cache(*text);
    if (!cache) {
        logging::warn("[auth] the session cache does not parse ({} at line {}, column {})", cache.error().category,
                      cache.error().line, cache.error().column);
        return {CacheRead::Unreadable, {}};
    }
    // A file that parses but records no session counts as Missing, so a token found beside it is
    // treated as unpaired.
    if (!cache->records_session()) return {CacheRead::Missing, {}};
    return {CacheRead::Read, std::move(*cache)};
}

// `error` is written on failure only. create() passes the same string for both clients, so one
// success doesn't erase the other's message, and if both fail the second message stands.
std::optional<http::Client> build_account_client(std::chrono::seconds limit, std::string& error) {
    http::ClientBuilder builder;
    builder.timeout(limit);
    if (http::is_loopback(server_url())) builder.no_proxy();
    auto client = pinning::blocking(std::move(builder)).build();
    if (!client) {
        error = client.error();
        return std::nullopt;
    }
    return std::move(*client);
}

}  // namespace

AuthState::AuthState() = default;

AuthState::~AuthState() = default;

std::shared_ptr<AuthState> AuthState::create() {
    // 1-2. The two stores.
    std::optional<SecretString> token = read_keychain_token();
    auto [read, cache] = read_cache_file();

    // 3. Reconcile them.
    std::optional<Session> session;
    // Without a token there is no session, whatever the cache says, and the file is left alone.
    // With one, the cache must be readable and its tokenId empty or equal to the token's digest.
    if (token) {
        const std::string id = token_id(token->view());
        bool unpaired = false;
        if (read == CacheRead::Unreadable) {
            logging::warn(
                "[auth] the session cache could not be read \u2014 signed out for this launch, the device token is "
                "kept");
            // Only the copy in memory goes. The key store entry stays, so a later start that can
            // read the file may pair the two again.
            token.reset();
        } else if (read == CacheRead::Read && cache.tokenId.empty()) {
            // A cache without a tokenId is accepted as the token's own and given its digest. It is
            // saved at once, so the next start can compare ids.
            cache.tokenId = id;
            save_cache_logged(cache);
            session = Session{std::move(*token), std::move(cache)};
        } else if (read == CacheRead::Read && cache.tokenId == id) {
            session = Session{std::move(*token), std::move(cache)};
        } else {
            if (read == CacheRead::Read)
                logging::warn(
                    "[auth] the cached session belongs to a different sign-in than the Keychain's \u2014 "
                    "ignoring it");
            // Reached with no recorded session, or with one whose tokenId is that of another
            // token.
            unpaired = true;
        }
        if (unpaired) {
            logging::warn("[auth] the Keychain holds a device token with no matching session \u2014 dropping it");
            if (auto cleared = clear_token(); !cleared)
                logging::warn("[auth] could not drop the unpaired device token: {}", cleared.error().full());
            save_cache_logged(AuthCache{});
            // Last, because it moves the token away. `session` stays empty on this path, so the
            // start ends signed out even if clearing the key store failed.
            revoke_in_background(config::AppConfig{}, std::move(*token));
        }
    }

    // 4. Leftovers of interrupted writes.
    config::sweep_stale_temps(cache_path());

    // 5-6. Clients, cancel flag, token slot.
    std::shared_ptr<AuthState> state(new AuthState());
    // A client that can't be built doesn't stop the start-up; send() reports the stored error when
    // that client is needed.
    state->client_ = build_account_client(std::chrono::seconds(20), state->client_error_);
    state->short_client_ = build_account_client(std::chrono::seconds(5), state->client_error_);
    state->cancel_flag_ = std::make_shared<std::atomic<bool>>(false);
    // Must exist before set_session runs, which locks the slot without checking the pointer.
    state->token_slot_ = std::make_shared<TokenSlot>();
    {
        std::lock_guard lock(g_published_mutex);
        if (!g_published_slot()) {
            // The slot is still empty at this point, so a thread asking for the bearer gets none
            // until set_session fills it below.
            g_published_slot() = state->token_slot_;
        } else {
            logging::error("[auth] a second AuthState was created \u2014 the first one's session stays the platform "
                           "bearer");
        }
    }

    // 7. The reconciled session.
    {
        std::lock_guard lock(state->inner_);
        state->set_session(std::move(session));
    }
    return state;
}

// The caller must hold `inner_`: `held_` is written here without locking it. Slot and `held_`
// change together in this one place, so the published bearer follows the session, and passing no
// session empties both.
void AuthState::set_session(std::optional<Session> session) {
    std::optional<SecretString> copy;
    if (session) copy = session->token;
    {
        std::lock_guard lock(token_slot_->mutex);
        token_slot_->token = std::move(copy);
    }
    held_ = std::move(session);
}

AuthStatus AuthState::status() const {
    std::lock_guard lock(inner_);
    if (!held_) return AuthStatus::logged_out();
    return AuthStatus::active(held_->cache.email, held_->cache.emailVerified);
}

// Gives a copy, so the caller can make slow requests without holding `inner_`. The session may
// change meanwhile; live_cache tells whether the token is still the held one.
std::expected<Session, AuthError> AuthState::snapshot() const {
    std::lock_guard lock(inner_);
    if (!held_) return std::unexpected(AuthError::not_logged_in());
    return Session{held_->token, held_->cache};
}

std::optional<SecretString> AuthState::held_token() const {
    std::lock_guard lock(inner_);
    if (!held_) return std::nullopt;
    return held_->token;
}

// Comparing the token catches a sign-out or a new sign-in that happened since the caller took its
// copy. Either way it gets nothing instead of another session's cache.
std::optional<AuthCache> AuthState::live_cache(const SecretString& token) const {
    std::lock_guard lock(inner_);
    if (!held_ || !(held_->token == token)) return std::nullopt;
    return held_->cache;
}

// The file is written before the lock is taken, so readers of the session don't wait for the disk.
// Memory takes the new values even if the write failed.
void AuthState::store_live_cache(AuthCache cache) {
    save_cache_logged(cache);
    std::lock_guard lock(inner_);
    if (held_) held_->cache = std::move(cache);
}

// Only a transport failure or an unusable client is an error here. A 401 or 500 comes back as a
// normal response; send_expecting_success is the one that turns those into an AuthError.
std::expected<http::Response, AuthError> AuthState::send(const http::Request& request, bool short_limit) const {
    const std::optional<http::Client>& client = short_limit ? short_client_ : client_;
    if (!client) return std::unexpected(AuthError::network(client_error_));
    auto response = client->send(request);
    if (!response) return std::unexpected(AuthError::from_transport(response.error()));
    return std::move(*response);
}

std::expected<http::Response, AuthError> AuthState::send_expecting_success(const http::Request& request) const {
    auto response = send(request);
    if (!response) return response;
    if (!internal::success(response->status))
        return std::unexpected(AuthError::from_response(static_cast<std::uint16_t>(response->status), response->body));
    return response;
}

void AuthState::set_google_limits_for_tests(GoogleLimits limits) {
    std::lock_guard lock(test_mutex_);
    google_limits_ = limits;
}

void AuthState::set_commit_hook_for_tests(std::function<void(std::string_view)> hook) {
    std::lock_guard lock(test_mutex_);
    commit_hook_ = std::move(hook);
}

void AuthState::commit_point(std::string_view name) {
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard lock(test_mutex_);
        // The hook is copied out and run after the lock is released, so it may set another hook or
        // reach a further commit point without deadlock.
        hook = commit_hook_;
    }
    if (hook) hook(name);
}

}  // namespace auth
