#pragma once
// The catalogue operations a person starts: fold every stored row into the catalogue, admit a
// queued candidate as a pattern of their own, and write the rules block into a chosen rules file.
// Each loads, changes and saves under the store's lock and logs its event.
#include <string>
#include <vector>

#include "realize/catalog.hpp"
#include "realize/compile.hpp"
#include "realize/promote.hpp"
#include "realize/realize.hpp"
#include "store/store.hpp"

namespace quarn::loop {

// The catalogue as it stands. Loading seeds a store that has none, which writes, so it holds the
// store's lock. Throws what loading throws (a catalogue newer than this engine, one that is not JSON).
Catalog catalog_as_it_stands(const Store& store);

// How many conversations what the catalogue realized was seen in: the sessions of its observed
// patterns, preserves and lessons and of every candidate, each counted once through the store's
// aliases (a resumed or compacted conversation is one).
std::size_t realized_conversations(const Store& store, const Catalog& catalog);

// Every stored finding row of kind "kept", whatever its outcome, in store order.
std::vector<Disposal> kept_rows(const Store& store);

// Every stored row that bound, each once (by its text), files in name order.
std::vector<Disposal> bound_rows(const Store& store);

struct RealizedAll {
    Catalog catalog;  // as saved (or as it stood, when nothing changed)
    RealizeResult result;
};
// Folds every stored row into the catalogue; saves it and logs `realized` (session "*") when it
// changed.
RealizedAll realize_all(const Store& store);

struct PromoteRequest {
    std::string key, name, trigger, behavior, axiom, conflict;
};
struct Promoted {
    Catalog catalog;
    Promotion promotion;  // admitted, or the conflicts that refused it
};
// Admits the queued candidate as a user pattern (saved, `promoted` logged) unless the conflict
// check refuses it (nothing written). Throws PromotionRefused for no such or an unripe candidate.
Promoted promote_candidate(const Store& store, const PromoteRequest& request);

struct CompileRequest {
    std::string host = "cursor";  // picks the file and a new Cursor file's front matter
    std::string workspace = ".";
    std::string target;           // a file chosen by the person; empty: the host's rules file
    int min_sessions = PROMOTION_SESSIONS;
    bool dry_run = false;         // compile and save the block, write no rules file
    // Write the target in its own host's form (a Cursor file in Cursor's), as the automatic compile
    // does; the block then holds what was written, and the stored compiled block stays plain.
    bool own_form = false;
};
struct CompiledInto {
    CompiledBlock block;
    std::string target;
    std::string catalog_version;
};
// Compiles the block in the plain form, saves it as the store's compiled block and, unless a dry
// run, writes it into the target and logs `compiled`.
CompiledInto compile_by_hand(const Store& store, const CompileRequest& request);

}  // namespace quarn::loop
