#include "app.h"

#include "config.h"
#include "logging.h"

#include <unistd.h>

namespace app {

int run() {
    // 1. The log is open before anything else runs.
    logging::install_file_logger();
    logging::info("Kelvor Voice Agent launching (pid {})", ::getpid());
    // 2-3. Panic and exception logging, before any other thread exists.
    logging::install_panic_logger();
    logging::install_objc_exception_logger();
    // 4. Settings.
    config::AppConfig settings = config::load_config();
    // Recent history.
    std::vector<std::string> history = config::load_history();
    logging::debug("[startup] {} recent transcriptions, backend {}", history.size(),
                   config::backend_name(settings.sttBackend));
    // The desktop shell (windows, menu-bar item, event loop) is not part of
    // this build yet; the program ends after its start-up steps.
    logging::info("[startup] settings and records are ready; the desktop shell is not available in this build");
    return 0;
}

}  // namespace app
