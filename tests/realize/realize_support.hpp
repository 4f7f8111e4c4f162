/*
 * Builds finding rows and catalogue entries for the realization tests. make_row copies a RowFields
 * into a Disposal and returns its to_dict form, so every row has the shape the store keeps. miss,
 * keep and taught set only the fields their kind needs and leave the rest at the RowFields
 * defaults. realize_rows turns the rows back into records with records_of before handing them to
 * realize.
 */
#pragma once
// Finding rows and small catalogues for the realization tests, built through the disposal's own
// record so that the rows have exactly the form the store keeps.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dispose/disposal.hpp"
#include "realize/catalog.hpp"
#include "realize/realize.hpp"
#include "util/json.hpp"

namespace quarn::testing {

// The defaults give a BOUND finding in session s1 at turn 1 with a non-empty quote. class_, axiom,
// rule and breaks start empty, and window stays unset unless a test sets it.
struct RowFields {
    std::string kind = "finding";
    std::string session_id = "s1";
    std::string class_;
    std::int64_t turn = 1;
    std::string outcome = BOUND;
    std::string axiom;
    std::string rule;
    std::string quote = "a quote";
    std::string breaks;
    Json act = Json::object();
    Json act_evidence = Json::object();
    std::optional<std::array<std::int64_t, 3>> window;
};

// Realization over rows as the store keeps them, each read back as a record.
inline RealizeResult realize_rows(const std::vector<Json>& rows, Catalog& catalog, const AliasMap* aliases = nullptr,
                                  const Store* store = nullptr) {
    return realize(records_of(rows), catalog, aliases, store);
}
// This overload serves tests that pass a Store by reference; it goes to the realize overload that
// takes a Store and gives no alias map.
inline RealizeResult realize_rows(const std::vector<Json>& rows, Catalog& catalog, const Store& store) {
    return realize(records_of(rows), catalog, store);
}

inline Json make_row(const RowFields& s) {
    Disposal d;
    d.session_id = s.session_id;
    d.kind = s.kind;
    d.outcome = s.outcome;
    d.class_ = s.class_;
    d.turn = s.turn;
    d.quote = s.quote;
    d.act = s.act;
    d.axiom = s.axiom;
    d.rule = s.rule;
    d.breaks = s.breaks;
    d.act_evidence = s.act_evidence;
    d.window = s.window;
    // A taught row always gets the act taught_by_user, replacing whatever act the fields held.
    if (s.kind == "taught") d.act = Json{{"kind", "taught_by_user"}};
    return d.to_dict();
}

inline Json miss(const std::string& session_id, const std::string& class_, std::int64_t turn,
                 const std::string& rule = "", const std::string& axiom = "") {
    RowFields s;
    s.session_id = session_id;
    s.class_ = class_;
    s.turn = turn;
    s.rule = rule;
    s.axiom = axiom;
    return make_row(s);
}

// A kept row puts its reason in the axiom field, so the reason argument becomes the row's axiom.
inline Json keep(const std::string& session_id, const std::string& class_, std::int64_t turn,
                 const std::string& rule = "", const std::string& reason = "") {
    RowFields s;
    s.kind = "kept";
    s.session_id = session_id;
    s.class_ = class_;
    s.turn = turn;
    s.rule = rule;
    s.axiom = reason;
    return make_row(s);
}

// The lesson text is stored as the row's class and what the user said as its quote; evidence
// becomes act_evidence.
inline Json taught(const std::string& session_id, const std::string& lesson, const std::string& said,
                   std::int64_t turn, const Json& evidence = Json::object()) {
    RowFields s;
    s.kind = "taught";
    s.session_id = session_id;
    s.class_ = lesson;
    s.quote = said;
    s.turn = turn;
    s.act_evidence = evidence;
    return make_row(s);
}

inline Pattern pattern(const std::string& id, const std::string& name, std::vector<std::string> aliases = {},
                       const std::string& behavior = "", const std::string& axiom = "") {
    Pattern p;
    p.id = id;
    p.name = name;
    p.aliases = std::move(aliases);
    p.behavior = behavior;
    p.axiom = axiom;
    return p;
}

inline Preserve preserve(const std::string& id, const std::string& text, std::vector<std::string> aliases = {}) {
    Preserve w;
    w.id = id;
    w.text = text;
    w.aliases = std::move(aliases);
    return w;
}

}  // namespace quarn::testing
