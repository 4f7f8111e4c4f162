/*
 * Merges the store at --source (with ~ expanded) into this command's store, created first, and
 * prints the summary as JSON.
 */
#include <iostream>

#include "cli/cmd_upkeep.hpp"
#include "cli/common.hpp"
#include "upkeep/merge.hpp"
#include "util/files.hpp"

namespace quarn::cli {

int cmd_merge(const Args& a) {
    Store store = store_of(a);
    store.ensure();
    const std::string source = expand_user(a.get("source"));
    try {
        upkeep::MergeSummary summary = upkeep::merge(source, store);
        std::cout << json_ascii_indented(summary.to_json()) << "\n";
        return EXIT_DONE;
    } catch (const upkeep::MergeRefused& e) {
        std::cout.flush();
        std::cerr << e.sentence() << "\n";
        return EXIT_MERGE_REFUSED;
    }
}

}  // namespace quarn::cli
