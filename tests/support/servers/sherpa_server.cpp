// A stand-in for the sherpa-onnx offline WebSocket server, built as a program
// named "sherpa-onnx-server" for the engine tests. Flags are accepted in the
// "--name=value" form only. Every flag naming a model file must name an
// existing path, or the program exits with status 1 (as the real server does
// over a missing model). Protocol: binary messages carry int32 LE sample
// rate, int32 LE byte count, then float32 LE samples, split anyhow; once all
// announced bytes arrived one text reply {"text":…,"timestamps":[…],
// "tokens":[…]} goes back and the connection stays open. Announced audio
// longer than --max-utterance-length seconds (default 300) is refused by a
// close with code 1009.
// Switches come from "fake-switches" in the model folder (the folder of the
// first model file), one "key=value" a line:
//   load_ms=N      listen only after N ms          exit=N    exit with status N
//   hang=1         never reply                     die_after=N  exit after N replies
//   reply=RAW      send RAW as the reply           text=T    the transcript
//   noise=1        print a non-UTF-8 line and a normal one on each stream at start
// Every complete request appends "samples=N rate=R messages=K" to the model folder's
// "requests.log"; the command line goes to "argv.log".
#include <utility>  // before Boost.Asio, which uses std::exchange without it
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::map<std::string, std::string> g_switches;
std::filesystem::path g_dir;
double g_max_seconds = 300;
std::atomic<int> g_replies{0};
std::mutex g_log_mutex;

std::string sw(const std::string& key, const std::string& fallback = "") {
    auto it = g_switches.find(key);
    return it == g_switches.end() ? fallback : it->second;
}

uint32_t le32(const std::string& b, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

void session(tcp::socket socket) {
    websocket::stream<tcp::socket> ws(std::move(socket));
    beast::error_code ec;
    ws.accept(ec);
    if (ec) return;
    std::string pending;
    int messages = 0;
    for (;;) {
        beast::flat_buffer buffer;
        ws.read(buffer, ec);
        if (ec) return;
        pending += beast::buffers_to_string(buffer.data());
        ++messages;
        if (pending.size() < 8) continue;
        uint32_t rate = le32(pending, 0);
        uint32_t bytes = le32(pending, 4);
        if (rate > 0 && static_cast<double>(bytes) / 4.0 / rate > g_max_seconds) {
            ws.close(websocket::close_reason(websocket::close_code::too_big), ec);
            return;
        }
        if (pending.size() < 8 + static_cast<size_t>(bytes)) continue;
        size_t samples = bytes / 4;
        {
            std::lock_guard lock(g_log_mutex);
            std::ofstream(g_dir / "requests.log", std::ios::app) << "samples=" << samples << " rate=" << rate
                                                    << " messages=" << messages << "\n";
        }
        pending.erase(0, 8 + bytes);
        messages = 0;
        if (sw("hang") == "1") {
            std::this_thread::sleep_for(std::chrono::hours(1));
            return;
        }
        std::string reply = g_switches.contains("reply")
                                ? sw("reply")
                                : "{\"text\":" + json_string(sw("text", "samples=" + std::to_string(samples))) +
                                      ",\"timestamps\":[0.0],\"tokens\":[\"x\"]}";
        ws.text(true);
        ws.write(asio::buffer(reply), ec);
        if (ec) return;
        if (!sw("die_after").empty() && ++g_replies >= std::stoi(sw("die_after"))) std::_Exit(0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    unsigned short port = 6006;
    std::filesystem::path first_file;
    std::string argv_line;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        argv_line += (i > 1 ? "\n" : "") + arg;
        if (!arg.starts_with("--") || arg.find('=') == std::string::npos) {
            std::cerr << "Flags must be --name=value: " << arg << "\n";
            return 2;
        }
        std::string name = arg.substr(2, arg.find('=') - 2);
        std::string value = arg.substr(arg.find('=') + 1);
        if (name == "port") port = static_cast<unsigned short>(std::stoi(value));
        else if (name == "max-utterance-length") g_max_seconds = std::stod(value);
        else if (name == "num-threads" || name == "num-work-threads" || name == "model-type" ||
                 name == "qwen3-asr-max-new-tokens") {
        } else {
            // A model file or folder.
            if (!std::filesystem::exists(value)) {
                std::cerr << "Model file does not exist: " << value << "\n";
                return 1;
            }
            if (first_file.empty()) first_file = value;
        }
    }
    g_dir = first_file.parent_path();
    std::ofstream(g_dir / "argv.log") << argv_line << "\n";
    std::ifstream switches(g_dir / "fake-switches");
    for (std::string line; std::getline(switches, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) g_switches[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (sw("noise") == "1") {
        std::cout << "bad \xff\xfe line\nloading the model\n" << std::flush;
        std::cerr << "\xc3\x28 broken\nwarming up\n" << std::flush;
    }
    if (!sw("load_ms").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(sw("load_ms"))));
    if (!sw("exit").empty()) return std::stoi(sw("exit"));

    asio::io_context ioc;
    tcp::acceptor acceptor(ioc);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    beast::error_code ec;
    acceptor.bind(endpoint, ec);
    if (ec) {
        std::cerr << "Failed to bind port " << port << ": " << ec.message() << "\n";
        return 1;
    }
    acceptor.listen();
    std::cout << "Listening on: " << port << "\n" << std::flush;
    for (;;) {
        tcp::socket socket(ioc);
        acceptor.accept(socket, ec);
        if (ec) continue;
        std::thread(session, std::move(socket)).detach();
    }
}
