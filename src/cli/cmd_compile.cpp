#include <iostream>

#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "realize/catalog.hpp"
#include "realize/compile.hpp"
#include "util/text.hpp"

namespace quarn::cli {

// Writes the rules block into one chosen rules file (or, with --dry-run, only prints it).
int cmd_compile(const Args& a) {
    Store store = store_of(a);
    const std::string host = a.get("host", "cursor");
    const int min_sessions = static_cast<int>(a.integer("min-sessions").value_or(PROMOTION_SESSIONS));

    Catalog catalog = load_catalog(store);
    // The plain form whatever the host: --host only picks the file and a new Cursor file's front matter.
    CompiledBlock block = compile_rules(catalog, min_sessions, "claude_code");
    store.save_compiled(block.text);

    const std::string target = a.has("to") ? a.get("to") : rules_path(a.get("workspace", "."), host);
    if (a.flag("dry-run")) {
        std::cout << block.text << "\n";
        return 0;
    }

    write_rules(target, block.text, host);
    Json fields = Json::object();
    fields["patterns"] = block.ids;
    fields["target"] = target;
    fields["catalog_version"] = catalog.version_stamp();
    store.append_event("compiled", fields);
    std::string out = "compiled " + std::to_string(block.ids.size()) + " pattern(s) to " + target;
    if (!block.ids.empty()) out += ": " + join(block.ids, ", ");
    std::cout << out << "\n";
    return 0;
}

}  // namespace quarn::cli
