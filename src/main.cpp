#include "app.h"

#include "process_end.h"
#include "tray.h"

#include <string_view>

int main(int argc, char** argv) {
    app::RunOptions options;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == tray::kAtLoginArgument) options.at_login = true;
    process_end::now(app::run_with(options));
}
