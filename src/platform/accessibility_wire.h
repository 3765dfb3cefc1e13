// The wire between the program and its accessibility helper
// (`kelvor-accessibility`): one request per line from the program, one
// answer per line back, both compact JSON. Elements travel as numbers that
// the serving side maps to the elements it holds, until the program
// releases them.
//
//   request: {"i":7,"o":"role","e":12,"r":[3,4]}   "r": ids the program let go
//   answer:  {"i":7,"v":"AXTextField"}  or  {"i":7,"x":-25202}
//
// The helper owns the desktop's accessibility library and its main loop
// alone: the library is not thread-safe, and a second thread dispatching
// its bus connection (GTK's own accessibility bridge runs on the program's
// main loop) makes every call wait on time-outs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "platform/accessibility.h"

namespace platform::accessibility::wire {

// Serves requests against one backend: a line in, a line out (with its
// newline). Single-threaded.
class Server {
public:
    explicit Server(std::shared_ptr<Backend> backend);
    std::string handle(std::string_view line);
    // Elements held for the other side.
    std::size_t held() const { return elements_.size(); }

private:
    void serve(std::string_view line, nlohmann::json& answer);
    uint64_t hold(Element e);
    Element find(uint64_t id) const;

    std::shared_ptr<Backend> backend_;
    std::unordered_map<uint64_t, Element> elements_;
    uint64_t next_id_ = 1;
};

// The AT-SPI backend working on the calling thread with the default main
// context. Only the helper program has it: the program itself talks to the
// helper (make_atspi). The applications of process `client_pid` (the
// program the helper serves, with its web processes; 0: none) are left out
// of every walk and never asked anything.
std::shared_ptr<Backend> make_atspi_direct(int client_pid = 0);

}  // namespace platform::accessibility::wire
