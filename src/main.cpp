#include "app.h"

#include "process_end.h"
#include "tray.h"

#include <malloc.h>

#include <string_view>

int main(int argc, char** argv) {
    // Two heaps for all threads instead of one per thread: most of the
    // program's threads wait at rest, and each heap of its own keeps its
    // freed pages (about 130 kB a thread).
    ::mallopt(M_ARENA_MAX, 2);
    app::RunOptions options;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == tray::kAtLoginArgument) options.at_login = true;
    process_end::now(app::run_with(options));
}
