#include <iostream>

#include "cli/exit.hpp"
#include "cli/handlers.hpp"
#include "model/versions.hpp"
#include "store/build_stamp.hpp"
#include "store/store.hpp"

namespace quarn::cli {

// The four version stamps and the build, as one object with every non-ASCII character escaped.
int cmd_version(const Args&) {
    Json v = versions();
    v["build"] = source_fingerprint();
    std::cout << json_ascii_indented(v) << "\n";
    return EXIT_DONE;
}

}  // namespace quarn::cli
