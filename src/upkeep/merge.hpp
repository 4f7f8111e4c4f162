#pragma once
// Folding one store into another. A person often ends up with two stores (a project's own
// `.quarn` and the one the editor plug-ins use), each holding part of the reflections; merging
// copies everything of the source into the destination so that the destination afterwards holds
// all of both. The source is only read. The destination loses nothing: per-session files are
// copied only where it has none, logs and histories gain the source's rows it lacks, progress
// and the catalogue are combined entry by entry.
//
// Person-made catalogue entries (U-<n>, W-<n>, L-<n>) are numbered by each store on its own, so
// an id alone does not say that two entries are one: a source entry keeps its id only when the
// destination's entry of that id has the same name (text, or sentence for a lesson); one whose
// name the destination already holds under another id joins that entry; any other gets the next
// free id. The source's references to a renamed id (its events, its finding rows) are rewritten
// as they are copied, and the summary lists every rename.
//
// The whole merge holds the destination's lock. Logs that other processes append to while the
// merge runs (the event log, findings, reflection histories) are rewritten under the log file's
// own lock, and whatever was appended after the merge read the file is carried over before the
// rename, so no appended line is lost.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/store.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace quarn::upkeep {

// The merge refused its source before writing anything; the sentence says why.
class MergeRefused : public QuarnError {
public:
    using QuarnError::QuarnError;
};

// Old id -> new id, for source entries that carry another id in the destination.
using Renames = std::map<std::string, std::string>;

struct MergeSummary {
    std::string source;            // the source root as given
    std::string dest;              // the destination root
    std::int64_t sessions = 0;     // session files copied
    std::int64_t findings = 0;     // findings files copied or gaining rows
    std::int64_t reflections = 0;  // history files gaining rows plus other reflection files copied
    std::int64_t progress = 0;     // progress files written
    std::int64_t events = 0;       // source events added to the event log
    std::int64_t aliases = 0;      // aliases after the merge
    std::int64_t paths = 0;        // entries of paths.json after the merge
    std::int64_t patterns = 0;     // in the merged catalogue
    std::int64_t preserve = 0;
    std::int64_t candidates = 0;
    Renames renamed;

    // {source, dest, sessions, findings, reflections, progress, events, aliases, paths,
    //  catalog: {patterns, preserve, candidates}, renamed: {old id: new id}}
    Json to_json() const;
};

// Folds the store at `source_root` into `dest`. Throws MergeRefused (nothing written) when the
// source is no store ("no store at <root>"), is the destination itself, or either catalogue is
// newer than this engine or cannot be used. A failure to read or write a file after that ends the
// merge there (FileError, JsonError), with the steps done so far in place.
MergeSummary merge(const std::string& source_root, const Store& dest);

struct CatalogMerge {
    Json document;  // the merged catalogue document, revision raised
    Renames renamed;
};
// The catalogue merge on its own: entries matched as described above, the destination's first;
// candidates by key and sign; lessons by their sentence, then numbered; `n_sessions` equal to the
// length of the merged `seen_in`. `dest` may be null (no catalogue yet). Pure.
CatalogMerge merge_catalogs(const Json& dest, const Json& source);

// The text two rows are compared by: keys sorted at every level, ", " and ": ", non-ASCII as is.
std::string canonical_row_text(const Json& row);

// Replaces a file that other processes append whole lines to. `rebuild` gets the file's text
// (read under the file's lock) and answers the new text, or nothing to leave the file alone.
// Lines appended after that read are added after the new text, under the lock, before the new
// file is renamed into place. Returns whether the file was replaced.
using LogRebuild = std::function<std::optional<std::string>(const std::string& current)>;
bool replace_log(const std::string& path, const LogRebuild& rebuild);

}  // namespace quarn::upkeep
