/*
 * Runs the catalogue operations a person starts, against the store. Each operation that changes
 * the store takes the StoreLock, loads the catalogue, changes it, saves it only when realization
 * changed it or a promotion was admitted, and then appends an event carrying the catalogue's
 * version stamp. kept_rows and bound_rows walk the stored findings through for_each_finding and
 * turn the matching rows into Disposal values: realize_all feeds bound_rows into realize, and
 * promote_candidate feeds kept_rows into promote. compile_by_hand reads the catalogue through
 * catalog_as_it_stands, whose lock is released before the block and the rules file are written.
 */
#include "loop/catalog.hpp"

#include <unordered_set>

#include "dispose/disposal.hpp"
#include "store/conversation.hpp"
#include "store/lock.hpp"

namespace quarn::loop {

// Rows are picked by their kind field alone; a row that is not an object, or whose kind is missing
// or not a string, is skipped rather than stopping the walk.
std::vector<Disposal> kept_rows(const Store& store) {
    std::vector<Disposal> rows;
    store.for_each_finding([&](const Json& row) {
        if (!row.is_object()) return;
        auto it = row.find("kind");
        if (it != row.end() && it->is_string() && it->get_ref<const std::string&>() == "kept") {
            rows.push_back(Disposal::from_dict(row));
        }
    });
    return rows;
}

std::vector<Disposal> bound_rows(const Store& store) {
    // The history only grows (every disposal appends its rows), so it is read a file at a time and
    // only what realization counts is kept: rows that bound, each once.
    std::vector<Disposal> rows;
    // Rows are keyed by json_compact_line of the whole row, so two rows count as one only when
    // their compact text is identical; insert's second member is false for a repeat, which skips
    // it.
    std::unordered_set<std::string> seen;
    store.for_each_finding([&](const Json& row) {
        if (!row.is_object()) return;
        auto it = row.find("outcome");
        if (it == row.end() || !it->is_string() || it->get_ref<const std::string&>() != BOUND) return;
        if (seen.insert(json_compact_line(row)).second) rows.push_back(Disposal::from_dict(row));
    });
    return rows;
}

// The lock lasts only for this call, so the caller gets the catalogue but none of its later writes
// are covered by this lock.
Catalog catalog_as_it_stands(const Store& store) {
    StoreLock lock(store);
    return load_catalog(store);
}

// Counts distinct conversations: empty ids are dropped, every other id is resolved through the
// aliases, and the std::set keeps each resolved id once. For example, seen_in lists {"a","b",""}
// and {"b2"}, where resolve maps b2 to b, give 2.
std::size_t realized_conversations(const Store& store, const Catalog& catalog) {
    const AliasMap aliases = store.load_aliases();
    std::set<std::string> conversations;
    auto count = [&](const std::vector<std::string>& seen_in) {
        for (const std::string& id : seen_in) {
            if (!id.empty()) conversations.insert(resolve(id, aliases));
        }
    };
    for (const Pattern* p : catalog.observed_patterns()) count(p->seen_in);
    for (const Preserve* p : catalog.observed_preserves()) count(p->seen_in);
    for (const Candidate& c : catalog.candidates) count(c.seen_in);
    for (const Lesson* l : catalog.observed_lessons()) count(l->seen_in);
    return conversations.size();
}

RealizedAll realize_all(const Store& store) {
    RealizedAll out;
    StoreLock lock(store);
    out.catalog = load_catalog(store);
    // bound_rows is read while the lock is held, so rows that another process appends under the
    // same lock cannot land between this read and the save.
    out.result = realize(bound_rows(store), out.catalog, store);
    if (out.result.changed) {
        save_catalog(store, out.catalog);
        Json fields = Json::object();
        // The event covers every session, so its session field is the literal "*"; the lists from
        // event_fields(false) are then copied in key by key.
        fields["session_id"] = "*";
        const Json lists = out.result.event_fields(false);
        for (const auto& [key, value] : lists.items()) fields[key] = value;
        fields["catalog_version"] = out.catalog.version_stamp();
        store.append_event(event_kind::realized, fields);
    }
    return out;
}

Promoted promote_candidate(const Store& store, const PromoteRequest& r) {
    Promoted out;
    StoreLock lock(store);
    out.catalog = load_catalog(store);
    const std::vector<Disposal> kept = kept_rows(store);
    out.promotion = promote(out.catalog, r.key, r.name, r.trigger, r.behavior, r.axiom, r.conflict, kept);
    // When the conflict check refuses the promotion, this returns before anything is saved or
    // logged.
    if (!out.promotion.admitted()) return out;
    // The pattern is dereferenced without a check, so this is only reached after admitted() has
    // returned true.
    const Pattern& p = *out.promotion.pattern;
    save_catalog(store, out.catalog);
    Json fields = Json::object();
    fields["pattern_id"] = p.id;
    fields["key"] = r.key;
    fields["seen_in"] = p.seen_in;
    fields["catalog_version"] = out.catalog.version_stamp();
    store.append_event(event_kind::promoted, fields);
    return out;
}

CompiledInto compile_by_hand(const Store& store, const CompileRequest& r) {
    CompiledInto out;
    Catalog catalog = catalog_as_it_stands(store);
    // The plain form whatever the host: the host only picks the file and a new Cursor file's
    // front matter.
    out.block = compile_rules(catalog, r.min_sessions, "claude_code");
    // The plain block is stored before the dry-run check, so a dry run still replaces the store's
    // compiled block.
    store.save_compiled(out.block.text);
    // An explicit target wins; otherwise rules_path picks the host's file in the workspace.
    out.target = r.target.empty() ? rules_path(r.workspace, r.host) : r.target;
    out.catalog_version = catalog.version_stamp();
    // A dry run returns the plain block and its target without writing a rules file or logging an
    // event.
    if (r.dry_run) return out;
    std::string form = r.host;
    // With own_form, the form comes from host_of_target and the block is compiled again, so
    // out.block holds what is written while the stored block stays plain; without it, the plain
    // block is written with form set to r.host.
    if (r.own_form) {
        form = host_of_target(out.target, r.host);
        out.block = compile_rules(catalog, r.min_sessions, form);
    }
    write_rules(out.target, out.block.text, form);
    Json fields = Json::object();
    fields["patterns"] = out.block.ids;
    fields["target"] = out.target;
    fields["catalog_version"] = out.catalog_version;
    store.append_event(event_kind::compiled, fields);
    return out;
}

}  // namespace quarn::loop
