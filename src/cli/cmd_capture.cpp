#include <iostream>

#include "capture/capture.hpp"
#include "cli/exit.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "dispose/paint.hpp"

namespace quarn::cli {

// capture FILE [--host H] [--json]: reads one session file, stores it and logs "captured".
int cmd_capture(const Args& a) {
    Store store = store_of(a);
    std::optional<loop::Captured> c = capture_file(store, a);
    if (!c) return EXIT_BAD_ARGUMENTS;
    if (a.flag("json")) {
        std::cout << c->document << "\n";
        return EXIT_DONE;
    }
    std::cout << paint(c->session, nullptr) << "\n";
    std::cout << "stored: " << c->stored << "\n";
    return EXIT_DONE;
}

}  // namespace quarn::cli
