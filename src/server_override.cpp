/*
 * Replaces the platform's base URL and extra root certificates with those named in the
 * environment. The two are handled independently, so a CA failure leaves a URL already applied.
 */
#include "server_override.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "auth.h"
#include "pinning.h"

namespace server_override {

Applied apply_from_environment() {
    Applied applied;
    if (const char* url = std::getenv(kUrlVariable); url && *url) {
        auth::set_server_url_for_tests(std::string(url));
        applied.url = url;
    }
    if (const char* ca = std::getenv(kCaVariable); ca && *ca) {
        std::ifstream in(ca, std::ios::binary);
        std::stringstream pem;
        if (in) pem << in.rdbuf();
        // A file can open and still yield nothing, so the text is checked too.
        if (!in || pem.str().empty()) {
            applied.error = std::string("the platform's CA file ") + ca + " could not be read";
        } else {
            pinning::set_extra_roots_for_tests(pem.str());
        }
    }
    return applied;
}

}  // namespace server_override
