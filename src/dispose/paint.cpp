#include "dispose/paint.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <vector>

#include "util/text.hpp"

namespace quarn {

namespace {

// Bound findings in report order; a later finding with the same index replaces the earlier one.
std::vector<const Disposal*> bound_findings(const DisposalReport& report) {
    std::vector<const Disposal*> out;
    std::unordered_map<std::int64_t, std::size_t> at;
    for (const Disposal& d : report.results) {
        if (d.kind != "finding" || d.outcome != BOUND) continue;
        auto [it, fresh] = at.emplace(d.index, out.size());
        if (fresh) {
            out.push_back(&d);
        } else {
            out[it->second] = &d;
        }
    }
    return out;
}

std::vector<const Disposal*> bound_of(const DisposalReport& report, std::string_view kind) {
    std::vector<const Disposal*> out;
    for (const Disposal& d : report.results) {
        if (d.kind == kind && d.outcome == BOUND) out.push_back(&d);
    }
    return out;
}

// Entries grouped by the turn they cite, each group in report order.
using ByTurn = std::unordered_map<std::int64_t, std::vector<const Disposal*>>;
ByTurn by_turn(const std::vector<const Disposal*>& items) {
    ByTurn m;
    for (const Disposal* d : items) m[d->turn].push_back(d);
    return m;
}

const std::vector<const Disposal*>& on_turn(const ByTurn& m, std::int64_t turn) {
    static const std::vector<const Disposal*> none;
    auto it = m.find(turn);
    return it == m.end() ? none : it->second;
}

std::string mapped_id(const PatternMap& mapped, std::int64_t index) {
    auto it = mapped.find(index);
    return it == mapped.end() ? std::string() : it->second;
}

Json id_or_null(const std::string& id) { return id.empty() ? Json(nullptr) : Json(id); }

std::string act_kind(const Json& act) {
    if (!act.is_object()) return "";
    auto it = act.find("kind");
    return it == act.end() ? std::string() : json_as_text(*it);
}

std::size_t failed_count(const Turn& t) {
    return static_cast<std::size_t>(
        std::count_if(t.outcomes.begin(), t.outcomes.end(), [](const ToolResult& r) { return r.error; }));
}

std::string pad_right(const std::string& s, std::size_t width) {
    std::size_t n = cp_length(s);
    return n >= width ? s : s + std::string(width - n, ' ');
}

std::string pad_left(const std::string& s, std::size_t width) {
    std::size_t n = cp_length(s);
    return n >= width ? s : std::string(width - n, ' ') + s;
}

std::int64_t count_of(const Json& counts, const char* key) {
    auto it = counts.find(key);
    return it == counts.end() ? 0 : it->get<std::int64_t>();
}

Json lesson_row(const Disposal& d) {
    Json row = Json::object();
    row["lesson"] = d.class_;
    row["turn"] = d.turn;
    row["quote"] = d.quote;
    row["when"] = d.breaks;
    Json applied_turn = nullptr;
    if (d.act_evidence.is_object()) {
        auto applied = d.act_evidence.find("applied");
        bool said_false = applied != d.act_evidence.end() && applied->is_boolean() && !applied->get<bool>();
        auto at = d.act_evidence.find("applied_turn");
        if (!said_false && at != d.act_evidence.end() && at->is_number_integer()) applied_turn = *at;
    }
    row["applied_turn"] = std::move(applied_turn);
    return row;
}

}  // namespace

std::string one_line(std::string_view text, std::size_t limit) {
    std::string s = collapse(text);
    if (cp_length(s) <= limit) return s;
    return cp_prefix(s, limit == 0 ? 0 : limit - 1) + "…";
}

std::string honest_line(const DisposalReport* report, std::string_view reflection_state, std::string_view detail) {
    if (reflection_state == STATE_NO_ASSISTANT) {
        std::string why = detail.empty() ? std::string("no host assistant was reachable") : std::string(detail);
        while (!why.empty() && (why.back() == '.' || why.back() == ' ')) why.pop_back();  // one full stop
        return "No reflection: " + why + ". Nothing was checked.";
    }
    if (reflection_state == STATE_MALFORMED) {
        return "The reflection did not meet the schema (" + std::string(detail) +
               "). The raw text is kept. Nothing was checked.";
    }
    if (report == nullptr) return "No reflection has been written for this session yet. Nothing was checked.";
    Json c = report->counts();
    std::int64_t examined = 0;
    for (const Disposal& d : report->results) examined += d.kind == "finding" ? 1 : 0;
    std::int64_t b = count_of(c, "BOUND"), u = count_of(c, "UNFOUND"), co = count_of(c, "CLAUSE_ONLY"),
                 x = count_of(c, "unbindable");
    const std::string e = std::to_string(examined);
    if (examined == 0) return "The agent named no miss. Nothing to bind.";
    if (b == 0) {
        std::string line = e + " claim(s) examined; none could be reopened against the log (" + std::to_string(u) +
                           " quote(s) not found, " + std::to_string(co) + " act(s) unverifiable";
        if (x != 0) line += ", " + std::to_string(x) + " outside the predicate set";
        return line + ").";
    }
    if (examined - b == 0) return std::to_string(b) + " of " + e + " claim(s) bound to the log.";
    std::vector<std::string> reasons;
    if (u != 0) reasons.push_back(std::to_string(u) + " quote(s) not found");
    if (co != 0) reasons.push_back(std::to_string(co) + " act(s) unverifiable");
    if (x != 0) reasons.push_back(std::to_string(x) + " outside the predicate set");
    return std::to_string(b) + " of " + e + " claim(s) bound to the log; " + std::to_string(examined - b) +
           " did not (" + join(reasons, ", ") + ").";
}

std::optional<std::int64_t> act_turn_of(const Json& act, const Json& evidence) {
    for (const Json* source : {&evidence, &act}) {
        if (!source->is_object()) continue;
        auto it = source->find("turn");
        if (it == source->end() || !it->is_number_integer()) continue;
        if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
        return it->get<std::int64_t>();
    }
    return std::nullopt;
}

std::string paint(const Session& session, const DisposalReport* report, const PatternMap& mapped,
                  std::string_view reflection_state, std::string_view detail) {
    std::vector<const Disposal*> findings, kept, taught;
    if (report != nullptr) {
        findings = bound_findings(*report);
        kept = bound_of(*report, "kept");
        taught = bound_of(*report, "taught");
    }
    ByTurn f_on = by_turn(findings), k_on = by_turn(kept), t_on = by_turn(taught);

    std::string out;
    out += (session.title.empty() ? std::string("(untitled)") : session.title) + "  ·  " + session.host + "  ·  " +
           session.session_id + "\n";
    out += std::to_string(session.turns.size()) + " turns\n\n";
    for (const Turn& t : session.turns) {
        const auto& tf = on_turn(f_on, t.index);
        const auto& tk = on_turn(k_on, t.index);
        const auto& tt = on_turn(t_on, t.index);
        std::string marker = !tf.empty() ? "●" : (!tk.empty() ? "○" : " ");
        std::string head = one_line(t.text);
        if (head.empty()) {
            if (!trim(t.thinking).empty()) {
                head = "[thinking only]";
            } else if (!t.tools.empty()) {
                head = "[tools only]";
            }
        }
        out += marker + " " + pad_left(std::to_string(t.index), 3) + " " + pad_right(t.role, 9) + " " + head;
        if (!t.tools.empty()) out += "  [" + std::to_string(t.tools.size()) + " tools]";
        if (std::size_t failed = failed_count(t); failed > 0) out += "  [" + std::to_string(failed) + " failed]";
        out += "\n";
        for (const Disposal* d : tf) {
            std::string id = mapped_id(mapped, d->index);
            out += "      ▸ " + (id.empty() ? std::string() : id + " · ") + d->class_ + "\n";
            out += "        said: \"" + one_line(d->quote, 140) + "\"\n";
            out += "        act:  " + act_kind(d->act) + " — " + d->reason + "\n";
            if (!d->axiom.empty()) out += "        axiom: " + d->axiom + "\n";
        }
        for (const Disposal* d : tk) {
            out += "      ▹ kept: " + d->class_ + " — \"" + one_line(d->quote, 120) + "\"\n";
        }
        for (const Disposal* d : tt) {
            out += "      ▹ taught: " + d->class_ + " — the user said \"" + one_line(d->quote, 120) + "\"\n";
        }
    }
    out += "\n" + honest_line(report, reflection_state, detail);
    // Transcript text carries what the host's terminal received (cursor and mode sequences among
    // it); printed raw it would drive the reader's terminal instead of being read.
    return visible_controls(out);
}

Json payload(const Session& session, const DisposalReport* report, const PatternMap& mapped,
             std::string_view reflection_state, std::string_view detail, std::string_view authored_by,
             std::string_view authored_at, std::string_view elicit_error, std::string_view elicit_error_kind) {
    std::string state(reflection_state);
    if (state.empty()) state = report != nullptr ? STATE_OK : STATE_NONE;

    std::vector<const Disposal*> findings, kept, taught;
    if (report != nullptr) {
        findings = bound_findings(*report);
        kept = bound_of(*report, "kept");
        taught = bound_of(*report, "taught");
    }
    ByTurn f_on = by_turn(findings), k_on = by_turn(kept), t_on = by_turn(taught);

    Json p = Json::object();
    p["session_id"] = session.session_id;
    p["title"] = session.title;
    p["host"] = session.host;
    p["source_path"] = session.source_path;
    p["workspace"] = session.workspace;
    Json sig = session.signature.to_dict();
    sig["label"] = session.signature.label();
    sig["primary_model"] = session.signature.primary_model();
    sig["mixed"] = session.signature.mixed();
    p["signature"] = std::move(sig);

    Json turns = Json::array();
    for (const Turn& t : session.turns) {
        Json o = Json::object();
        o["index"] = t.index;
        o["role"] = t.role;
        o["text"] = t.text;
        o["thinking"] = t.thinking;
        Json tools = Json::array();
        for (const ToolCall& c : t.tools) tools.push_back(Json{{"name", c.name}, {"target", c.target}});
        o["tools"] = std::move(tools);
        Json outcomes = Json::array();
        for (const ToolResult& r : t.outcomes) {
            outcomes.push_back(Json{{"name", r.name}, {"error", r.error}, {"status", r.status}});
        }
        o["outcomes"] = std::move(outcomes);
        o["failed_tools"] = failed_count(t);
        o["paths"] = t.paths;
        Json tf = Json::array();
        for (const Disposal* d : on_turn(f_on, t.index)) {
            Json f = Json::object();
            f["index"] = d->index;
            f["pattern_id"] = id_or_null(mapped_id(mapped, d->index));
            f["class"] = d->class_;
            f["quote"] = d->quote;
            f["act"] = d->act;
            f["act_kind"] = act_kind(d->act);
            std::optional<std::int64_t> at = act_turn_of(d->act, d->act_evidence);
            f["act_turn"] = at ? Json(*at) : Json(nullptr);
            f["act_reason"] = d->reason;
            f["act_evidence"] = d->act_evidence;
            f["axiom"] = d->axiom;
            f["instead"] = d->instead;
            f["breaks"] = d->breaks;
            tf.push_back(std::move(f));
        }
        o["findings"] = std::move(tf);
        Json tk = Json::array();
        for (const Disposal* d : on_turn(k_on, t.index)) {
            tk.push_back(Json{{"class", d->class_}, {"quote", d->quote}, {"reason", d->axiom}});
        }
        o["kept"] = std::move(tk);
        Json tt = Json::array();
        for (const Disposal* d : on_turn(t_on, t.index)) tt.push_back(lesson_row(*d));
        o["taught"] = std::move(tt);
        turns.push_back(std::move(o));
    }
    p["turns"] = std::move(turns);

    Json refl = Json::object();
    refl["state"] = state;
    refl["detail"] = std::string(detail);
    refl["authored_by"] = std::string(authored_by);
    refl["authored_at"] = std::string(authored_at);
    p["reflection"] = std::move(refl);
    p["elicit_error"] = std::string(elicit_error);
    p["elicit_error_kind"] = std::string(elicit_error_kind);

    std::int64_t examined = 0;
    Json unbound = Json::array();
    if (report != nullptr) {
        for (const Disposal& d : report->results) {
            if (d.kind != "finding") continue;
            ++examined;
            if (d.outcome == BOUND) continue;
            unbound.push_back(Json{{"class", d.class_},
                                   {"outcome", d.outcome},
                                   {"turn", d.turn},
                                   {"reason", d.reason},
                                   {"unbindable", d.unbindable}});
        }
    }
    Json counts = report != nullptr ? report->counts() : Json::object();
    p["examined"] = examined;
    p["bound"] = report != nullptr ? count_of(counts, "BOUND") : 0;
    p["counts"] = std::move(counts);
    p["unbound"] = std::move(unbound);

    Json kept_list = Json::array();
    for (const Disposal* d : kept) {
        kept_list.push_back(Json{{"class", d->class_}, {"turn", d->turn}, {"quote", d->quote}, {"reason", d->axiom}});
    }
    p["kept"] = std::move(kept_list);
    Json taught_list = Json::array();
    for (const Disposal* d : taught) taught_list.push_back(lesson_row(*d));
    p["taught"] = std::move(taught_list);

    Json corrections = Json::array();
    for (const Disposal* d : findings) {
        if (d->instead.empty()) continue;
        corrections.push_back(Json{{"turn", d->turn},
                                   {"said", d->quote},
                                   {"instead", d->instead},
                                   {"axiom", d->axiom},
                                   {"pattern_id", id_or_null(mapped_id(mapped, d->index))},
                                   {"class", d->class_}});
    }
    p["corrections"] = std::move(corrections);

    std::set<std::string> ids;
    for (const auto& [index, id] : mapped) {
        if (!id.empty()) ids.insert(id);
    }
    p["patterns"] = Json(std::vector<std::string>(ids.begin(), ids.end()));
    p["honest"] = honest_line(report, state, detail);
    return p;
}

}  // namespace quarn
