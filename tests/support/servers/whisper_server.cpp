// A stand-in for whisper.cpp's `whisper-server`, built as a program named
// "whisper-server" for the engine tests. It accepts the real command line
// (-m FILE --port N --host 127.0.0.1 -t 4 [--request-path P]) and speaks the
// server's HTTP protocol under P, as the real one does: "/" (the server's
// page), GET "/health", POST "/inference" (multipart, the WAV in "file"),
// POST "/load" (multipart, the model file's path in "model": its switches
// replace the running ones); every other path is 404. The model file holds
// its switches, one "key=value" a line:
//   load_ms=N        listen only after N ms ("loading the model")
//   exit=N           exit with status N instead of serving
//   hang=1           accept connections but never answer
//   die_after=N      exit after answering N inference requests
//   malformed=1      answer "/inference" with broken JSON
//   prompt_status=N  answer requests that carry a prompt with status N
//   other_page=1     "/" serves some other 2xx page
//   status=N         answer "/inference" with status N
//   infer_ms=N       take N ms over each inference (health still answers)
//   text=T           the transcript (default: what was received)
//   text_file=F      the transcript is what F holds when the request comes
//                    (a test that dictates several sentences rewrites it)
//   tone<HZ>=T       the transcript names the marker tones the audio holds:
//                    T for every tone<HZ> switch whose sine (HZ a multiple of
//                    50) sounds in 10 or more of the audio's 20 ms windows,
//                    in the order the tones first sound, joined by spaces
//                    (none heard: the empty transcript); the log line then
//                    ends with " heard=" and that transcript. A test marks
//                    each sentence it plays with a tone of its own and so
//                    learns which sentences a request carried, in order.
//   orphan=1         the port is served by a process that is not ours
//   grandchild=1     the port is served by a process this one started
//   ignore_term=1    SIGTERM does not stop it
// Every answered inference appends one line to FILE.log: the fields received.
#include <utility>  // before Boost.Asio, which uses std::exchange without it
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::map<std::string, std::string> g_switches;
std::mutex g_switches_mutex;
std::string g_model;
std::string g_prefix;
std::atomic<int> g_answered{0};
std::mutex g_log_mutex;

void read_switches(const std::string& path) {
    std::ifstream model(path);
    std::map<std::string, std::string> switches;
    for (std::string line; std::getline(model, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) switches[line.substr(0, eq)] = line.substr(eq + 1);
    }
    std::lock_guard lock(g_switches_mutex);
    g_switches = std::move(switches);
}

std::string sw(const std::string& key, const std::string& fallback = "") {
    std::lock_guard lock(g_switches_mutex);
    auto it = g_switches.find(key);
    return it == g_switches.end() ? fallback : it->second;
}

struct Field {
    std::string value;
    bool has_filename = false;
};

std::map<std::string, Field> parse_multipart(const std::string& content_type, const std::string& body) {
    std::map<std::string, Field> fields;
    auto at = content_type.find("boundary=");
    if (at == std::string::npos) return fields;
    std::string boundary = "--" + content_type.substr(at + 9);
    size_t pos = body.find(boundary);
    while (pos != std::string::npos) {
        pos += boundary.size();
        if (body.compare(pos, 2, "--") == 0) break;
        pos += 2;  // CRLF
        size_t head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string::npos) break;
        std::string head = body.substr(pos, head_end - pos);
        size_t next = body.find("\r\n" + boundary, head_end + 4);
        if (next == std::string::npos) break;
        std::string value = body.substr(head_end + 4, next - head_end - 4);
        auto name_at = head.find("name=\"");
        if (name_at != std::string::npos) {
            auto name_end = head.find('"', name_at + 6);
            std::string name = head.substr(name_at + 6, name_end - name_at - 6);
            fields[name] = Field{value, head.find("filename=\"") != std::string::npos};
        }
        pos = next + 2;
    }
    return fields;
}

// The number of 16-bit mono samples of a WAV file, or -1 when it is not one.
long wav_samples(const std::string& wav) {
    if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) return -1;
    size_t pos = 12;
    while (pos + 8 <= wav.size()) {
        std::string id = wav.substr(pos, 4);
        uint32_t len = static_cast<unsigned char>(wav[pos + 4]) | static_cast<unsigned char>(wav[pos + 5]) << 8 |
                       static_cast<unsigned char>(wav[pos + 6]) << 16 | static_cast<uint32_t>(static_cast<unsigned char>(wav[pos + 7])) << 24;
        if (id == "data") return pos + 8 + len <= wav.size() ? static_cast<long>(len / 2) : -1;
        pos += 8 + len;
    }
    return -1;
}

// The 16-bit PCM samples and the rate of a WAV file (mono or the first
// channel); empty when it is not one.
std::vector<int16_t> wav_pcm(const std::string& wav, uint32_t& rate) {
    std::vector<int16_t> out;
    rate = 16000;
    uint16_t channels = 1;
    if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) return out;
    auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(static_cast<unsigned char>(wav[at])) |
               static_cast<uint32_t>(static_cast<unsigned char>(wav[at + 1])) << 8 |
               static_cast<uint32_t>(static_cast<unsigned char>(wav[at + 2])) << 16 |
               static_cast<uint32_t>(static_cast<unsigned char>(wav[at + 3])) << 24;
    };
    size_t pos = 12;
    while (pos + 8 <= wav.size()) {
        const std::string id = wav.substr(pos, 4);
        const uint32_t len = u32(pos + 4);
        if (id == "fmt " && pos + 16 <= wav.size() && len >= 16) {
            channels = static_cast<uint16_t>(static_cast<unsigned char>(wav[pos + 10]) |
                                             static_cast<unsigned char>(wav[pos + 11]) << 8);
            rate = u32(pos + 12);
            if (channels == 0) channels = 1;
        }
        if (id == "data") {
            const size_t end = std::min(wav.size(), pos + 8 + static_cast<size_t>(len));
            for (size_t at = pos + 8; at + 2 * channels <= end; at += 2 * channels)
                out.push_back(static_cast<int16_t>(static_cast<unsigned char>(wav[at]) |
                                                   static_cast<unsigned char>(wav[at + 1]) << 8));
            return out;
        }
        pos += 8 + len + (len & 1);
    }
    return out;
}

// The texts of the tone<HZ> switches whose tones the audio holds, in the
// order they first sound; none when there is no such switch.
std::optional<std::string> heard_tones(const std::string& wav) {
    std::vector<std::pair<double, std::string>> tones;
    {
        std::lock_guard lock(g_switches_mutex);
        for (const auto& [key, text] : g_switches)
            if (key.starts_with("tone") && key.size() > 4) tones.emplace_back(std::atof(key.c_str() + 4), text);
    }
    if (tones.empty()) return std::nullopt;
    uint32_t rate = 16000;
    const std::vector<int16_t> pcm = wav_pcm(wav, rate);
    const size_t window = std::max<size_t>(1, rate / 50);  // 20 ms: every multiple of 50 Hz is a whole bin
    // (first window heard, text) of the tones heard in at least 10 windows.
    std::vector<std::pair<size_t, std::string>> heard;
    for (const auto& [hz, text] : tones) {
        const double w = 2.0 * M_PI * hz / rate;
        const double coeff = 2.0 * std::cos(w);
        size_t count = 0, first = 0;
        for (size_t start = 0; start + window <= pcm.size(); start += window) {
            // Goertzel: the amplitude of the tone in this window.
            double s1 = 0, s2 = 0;
            for (size_t i = start; i < start + window; ++i) {
                const double s0 = pcm[i] / 32768.0 + coeff * s1 - s2;
                s2 = s1;
                s1 = s0;
            }
            const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
            const double amplitude = 2.0 * std::sqrt(std::max(0.0, power)) / static_cast<double>(window);
            if (amplitude >= 0.01) {
                if (count++ == 0) first = start / window;
            }
        }
        if (count >= 10) heard.emplace_back(first, text);
    }
    std::stable_sort(heard.begin(), heard.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [at, text] : heard) out += (out.empty() ? "" : " ") + text;
    return out;
}

http::response<http::string_body> answer(const http::request<http::string_body>& req) {
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    auto reply = [&](http::status status, std::string type, std::string body) {
        res.result(status);
        res.set(http::field::content_type, type);
        res.body() = std::move(body);
        res.prepare_payload();
        return res;
    };
    std::string target(req.target());
    if (!target.starts_with(g_prefix + "/")) return reply(http::status::not_found, "text/plain", "File Not Found");
    target.erase(0, g_prefix.size());
    if (req.method() == http::verb::post && target == "/load") {
        auto fields = parse_multipart(std::string(req[http::field::content_type]), req.body());
        auto model = fields.find("model");
        if (model == fields.end()) return reply(http::status::bad_request, "text/plain", "no 'model' field");
        read_switches(model->second.value);
        return reply(http::status::ok, "text/plain", "Load was successful!");
    }
    if (req.method() == http::verb::get && target == "/") {
        if (sw("other_page") == "1") return reply(http::status::ok, "text/html", "<html><title>Something else</title></html>");
        return reply(http::status::ok, "text/html", "<html><head><title>Whisper.cpp Server</title></head></html>");
    }
    if (req.method() == http::verb::get && target == "/health")
        return reply(http::status::ok, "application/json", R"({"status":"ok"})");
    if (req.method() == http::verb::post && target == "/inference") {
        auto fields = parse_multipart(std::string(req[http::field::content_type]), req.body());
        auto file = fields.find("file");
        if (file == fields.end() || !file->second.has_filename)
            return reply(http::status::bad_request, "text/plain", "no 'file' field in the request");
        long samples = wav_samples(file->second.value);
        if (samples < 0) return reply(http::status::bad_request, "text/plain", "failed to read WAV file");
        bool prompted = fields.contains("prompt");
        std::string line = "samples=" + std::to_string(samples);
        for (const char* key : {"response_format", "temperature", "language", "prompt"}) {
            auto it = fields.find(key);
            line += std::string(" ") + key + "=" + (it == fields.end() ? "<none>" : it->second.value);
        }
        const std::optional<std::string> tones = heard_tones(file->second.value);
        if (tones) line += " heard=" + *tones;
        {
            std::lock_guard lock(g_log_mutex);
            std::ofstream(g_model + ".log", std::ios::app) << line << "\n";
        }
        if (prompted && !sw("prompt_status").empty())
            return reply(static_cast<http::status>(std::stoi(sw("prompt_status"))), "text/plain", "prompt refused");
        if (!sw("status").empty())
            return reply(static_cast<http::status>(std::stoi(sw("status"))), "text/plain", "model\tbusy\nretry later");
        if (!sw("infer_ms").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(sw("infer_ms"))));
        ++g_answered;
        if (sw("malformed") == "1") return reply(http::status::ok, "application/json", R"({"text": "unfinished)");
        std::string text = tones ? *tones : sw("text", line);
        if (!sw("text_file").empty()) {
            std::ifstream in(sw("text_file"), std::ios::binary);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        std::string json = "{\"text\":\"";
        for (char c : text) {
            if (c == '"' || c == '\\') json += '\\';
            if (c == '\n') {
                json += "\\n";
                continue;
            }
            json += c;
        }
        json += "\"}";
        return reply(http::status::ok, "application/json", json);
    }
    return reply(http::status::not_found, "text/plain", "not found");
}

void session(tcp::socket socket) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> req;
        http::request_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        http::read(socket, buffer, parser, ec);
        if (ec) return;
        req = parser.release();
        if (sw("hang") == "1") {
            std::this_thread::sleep_for(std::chrono::hours(1));
            return;
        }
        auto res = answer(req);
        http::write(socket, res, ec);
        if (ec || !res.keep_alive()) break;
        if (!sw("die_after").empty() && g_answered.load() >= std::stoi(sw("die_after"))) {
            socket.shutdown(tcp::socket::shutdown_both, ec);
            std::_Exit(0);
        }
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
}

[[noreturn]] void serve(unsigned short port) {
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    beast::error_code ec;
    acceptor.bind(endpoint, ec);
    if (ec) {
        std::cerr << "error: couldn't bind to server socket: port " << port << "\n";
        std::_Exit(1);
    }
    acceptor.listen();
    for (;;) {
        tcp::socket socket(ioc);
        acceptor.accept(socket, ec);
        if (ec) continue;
        std::thread(session, std::move(socket)).detach();
    }
}

}  // namespace

int main(int argc, char** argv) {
    unsigned short port = 8080;
    std::string host;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "error: missing value for " << arg << "\n";
                std::_Exit(2);
            }
            return argv[++i];
        };
        if (arg == "-m") g_model = value();
        else if (arg == "--port") port = static_cast<unsigned short>(std::stoi(value()));
        else if (arg == "--host") host = value();
        else if (arg == "-t") (void)value();
        else if (arg == "--request-path") g_prefix = value();
        else {
            std::cerr << "error: unknown argument: " << arg << "\n";
            return 2;
        }
    }
    if (host != "127.0.0.1") {
        std::cerr << "error: expected --host 127.0.0.1\n";
        return 2;
    }
    if (!std::ifstream(g_model)) {
        std::cerr << "error: failed to open model " << g_model << "\n";
        return 3;
    }
    read_switches(g_model);
    if (sw("ignore_term") == "1") ::signal(SIGTERM, SIG_IGN);
    if (!sw("load_ms").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(sw("load_ms"))));
    if (!sw("exit").empty()) return std::stoi(sw("exit"));

    if (sw("orphan") == "1") {
        // The listener is a grandchild whose parent exits at once: it is
        // adopted elsewhere and is no descendant of ours.
        const pid_t main_pid = ::getpid();
        pid_t middle = ::fork();
        if (middle == 0) {
            if (::fork() == 0) {
                ::setsid();
                // Gone with the process that made it.
                std::thread([main_pid] {
                    while (::kill(main_pid, 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    std::_Exit(0);
                }).detach();
                serve(port);
            }
            std::_Exit(0);
        }
        ::waitpid(middle, nullptr, 0);
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (sw("grandchild") == "1") {
        pid_t helper = ::fork();
        if (helper == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            serve(port);
        }
        int status = 0;
        ::waitpid(helper, &status, 0);
        return 0;
    }
    serve(port);
}
