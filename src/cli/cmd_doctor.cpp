/*
 * Runs the doctor checks on a workspace for a host (claude_code unless --host names another) and
 * prints the report as indented JSON or as text.
 */
#include <iostream>

#include "cli/cmd_upkeep.hpp"
#include "cli/common.hpp"
#include "upkeep/doctor.hpp"
#include "util/files.hpp"

namespace quarn::cli {

int cmd_doctor(const Args& a) {
    Store store = store_of(a);
    const std::string given = a.get("workspace");
    // An empty --workspace means the current folder, expanded and resolved before checking.
    const std::string project = resolve_path(expand_user(given.empty() ? std::string(".") : given));
    upkeep::DoctorReport report = upkeep::run_doctor(project, a.get("host", "claude_code"), store, a.settings);
    if (a.flag("json")) {
        std::cout << json_ascii_indented(report.to_json()) << "\n";
    } else {
        std::cout << report.text() << "\n";
    }
    return report.failed() ? EXIT_CHECK_FAILED : EXIT_DONE;
}

}  // namespace quarn::cli
