/*
 * Publishes the tool descriptions returned by tools/list and runs a tools/call by name, each tool
 * answering with plain text for the agent. call reads the raw arguments through small helpers that
 * treat missing, null, zero, false and empty values as the argument's default, then hands them to
 * the matching tool function. Most tools work through the loop their descriptions lay out: find a
 * session, capture it into the store, get a window's prompt, then submit the reflection so it is
 * disposed, recorded and compiled into a constraint. The realization and show tools read back what
 * the store holds. Expected refusals come back as ordinary text, unknown sessions and tools throw
 * ToolLookupFailure, and other failures propagate as exceptions for the server to label.
 */
#include "mcp/tools.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "capture/capture.hpp"
#include "capture/cursor_state.hpp"
#include "capture/listing.hpp"
#include "dispose/paint.hpp"
#include "elicit/errors.hpp"
#include "elicit/prompt.hpp"
#include "elicit/windows.hpp"
#include "loop/capture.hpp"
#include "loop/catalog.hpp"
#include "loop/elicit.hpp"
#include "loop/record.hpp"
#include "loop/reflections.hpp"
#include "realize/catalog.hpp"
#include "realize/compile.hpp"
#include "store/lock.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace quarn::mcp {

namespace {

// Used when limit is missing, null, zero, negative or otherwise below 1.
constexpr std::int64_t DEFAULT_LIMIT = 20;
// Caps how many stored ids a failed session lookup names in its hint.
constexpr std::size_t HINT_IDS = 20;
// Recorded as the author when authored_by is missing or only whitespace.
constexpr const char* UNNAMED_AUTHOR = "in-session agent (unnamed)";
// Hosts show a tool's text to the model only up to a limit (about 25,000 tokens for one host), so
// the session rendered into a prompt is clipped to fewer characters than a headless run takes;
// every clip is announced where it is made.
constexpr std::size_t TOOL_PROMPT_CHARS = 60000;

// Builds one JSON Schema property; the description key is left out when none is given.
Json property(const char* type, const char* description = nullptr) {
    Json p = Json::object();
    p["type"] = type;
    if (description) p["description"] = description;
    return p;
}

// Builds one tools/list entry. The required key is omitted when the list is empty.
Json tool(const char* name, const char* description, Json properties, std::vector<std::string> required) {
    Json t = Json::object();
    t["name"] = name;
    t["description"] = description;
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    if (!required.empty()) schema["required"] = required;
    t["inputSchema"] = std::move(schema);
    return t;
}

// This order is the order hosts see in tools/list. The schemas only state types and required
// names; the helpers below do the actual reading and defaulting.
Json build_tools() {
    Json tools = Json::array();
    {
        Json props = Json::object();
        props["limit"] = property("integer", "How many to return (default 20).");
        Json host = property("string");
        // The schema limits host to these three values; list_sessions receives it as text, with
        // all as the default.
        host["enum"] = Json::array({"all", "cursor", "claude_code"});
        props["host"] = host;
        props["search"] = property("string", "Filter on title, project or id.");
        tools.push_back(tool("quarn_list_sessions",
                             "List the Cursor and Claude Code sessions on this machine, newest first, with the host's "
                             "own chat name. Use this to find the session to reflect on.",
                             props, {}));
    }
    {
        Json props = Json::object();
        props["path"] = property("string");
        tools.push_back(tool("quarn_capture",
                             "Read one session transcript into QUARN's turn model and store it. Takes a path from "
                             "quarn_list_sessions, or any Cursor/Claude Code .jsonl. Returns the session id and what "
                             "the log contains.",
                             props, {"path"}));
    }
    {
        Json props = Json::object();
        props["session_id"] = property("string");
        props["whole"] = property("boolean", "Reflect on the entire session at once instead of the next window.");
        props["flush"] = property("boolean", "Take the remaining exchanges even if fewer than a full window.");
        tools.push_back(tool(
            "quarn_reflection_prompt",
            "STANDING RULE: every few exchanges (the window is in the server instructions), on your own or when a hook "
            "of this project asks you, call this and then quarn_submit_reflection. Get the elicitation prompt for the next "
            "unreflected window of a captured session, plus the rules and JSON schema your reflection must satisfy. "
            "Reflection is incremental: each call covers only the exchanges since the last one, with the claims "
            "earlier windows made carried forward so you can still contradict them. Read it, write the reflection "
            "yourself, and hand it back with quarn_submit_reflection. Reflect on a session you ran; this is "
            "self-reflection, not review of someone else.",
            props, {"session_id"}));
    }
    {
        Json props = Json::object();
        props["session_id"] = property("string");
        props["reflection"] = property("string", "The reflection as a JSON object (a string of JSON).");
        props["authored_by"] = property("string", "Your model name and version, as your host reports it.");
        tools.push_back(tool("quarn_submit_reflection",
                             "Hand back the reflection you wrote as one JSON object matching the schema. QUARN "
                             "verifies every claimed miss against the log: a quote that is not in the turn you cited "
                             "is discarded, and so is an act the predicates cannot check. Returns what bound and what "
                             "did not, with reasons.",
                             props, {"session_id", "reflection"}));
    }
    // Takes no arguments: the properties object is empty and nothing is required.
    tools.push_back(tool("quarn_realization",
                         "What this user's own sessions have realized about how you work: the behaviours to keep "
                         "(positive) and the patterns that recurred with the axiom for each (negative). Read this "
                         "BEFORE you start work, and apply it to yourself. This is the loop closing: your past "
                         "sessions constraining your next one.",
                         Json::object(), {}));
    {
        Json props = Json::object();
        props["session_id"] = property("string");
        tools.push_back(
            tool("quarn_show", "Show a captured session with whatever has already bound on it.", props, {"session_id"}));
    }
    return tools;
}

// A value that takes its argument's default: missing, null, zero, false or empty.
bool is_default(const Json* v) {
    if (!v || v->is_null()) return true;
    if (v->is_boolean()) return !v->get<bool>();
    if (v->is_number()) return v->get<double>() == 0.0;
    if (v->is_string()) return v->get_ref<const std::string&>().empty();
    if (v->is_array() || v->is_object()) return v->empty();
    return false;
}

// The pointer refers into arguments and is valid only while that object lives. Non-object
// arguments and absent keys both give null.
const Json* arg(const Json& arguments, const char* name) {
    if (!arguments.is_object()) return nullptr;
    auto it = arguments.find(name);
    return it == arguments.end() ? nullptr : &*it;
}

// A default-valued argument gives the fallback, so a session_id of 0 or false reads as empty text.
// Arrays and objects are passed on as their JSON text, and other scalars go through json_as_text.
std::string text_arg(const Json& arguments, const char* name, const std::string& fallback = "") {
    const Json* v = arg(arguments, name);
    if (is_default(v)) return fallback;
    if (v->is_array() || v->is_object()) return write_json(*v);
    return json_as_text(*v);
}

// True for any non-default value: true, a nonzero number, a non-empty string, or a non-empty array
// or object.
bool flag_arg(const Json& arguments, const char* name) { return !is_default(arg(arguments, name)); }

// Derives from QuarnError, so the server reports it as "QuarnError: ..." in an isError result.
class BadArgument : public QuarnError {
public:
    using QuarnError::QuarnError;
};

std::int64_t limit_arg(const Json& arguments) {
    const Json* v = arg(arguments, "limit");
    if (is_default(v)) return DEFAULT_LIMIT;
    std::int64_t n = 0;
    if (v->is_number_integer() || v->is_number_unsigned()) {
        // Unsigned values above INT64_MAX are clamped to it, so the cast cannot wrap to a negative
        // number.
        n = v->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                          v->get<std::uint64_t>(), static_cast<std::uint64_t>(INT64_MAX)))
                                    : v->get<std::int64_t>();
    } else if (v->is_number_float()) {
        // Floats are clamped to ±1e15 before the cast, which keeps it defined, and then truncate
        // toward zero: 2.9 gives 2, while 0.5 gives 0 and so the default.
        n = static_cast<std::int64_t>(std::clamp(v->get<double>(), -1e15, 1e15));
    } else {
        const std::string t = trim(json_as_text(*v));
        std::size_t i = (t.starts_with("-") || t.starts_with("+")) ? 1 : 0;
        // Text may carry surrounding spaces and one sign. At most 18 characters means at most 18
        // digits, fewer than INT64_MAX has, so stoll cannot overflow. " 7 " gives 7, while "+",
        // "7x" and "1.5" are refused.
        if (i == t.size() || t.size() > 18 ||
            !std::all_of(t.begin() + static_cast<std::ptrdiff_t>(i), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            throw BadArgument("limit must be a whole number, not " + json_quote(json_as_text(*v)) + ".");
        }
        n = std::stoll(t);
    }
    // Anything below 1 falls back to the default, so -5 gives 20.
    return n < 1 ? DEFAULT_LIMIT : n;
}

// The reflection as text: text as it is; any other value (an object, most often) as one line of
// JSON with non-ASCII characters escaped; nothing at all as the text null.
std::string reflection_arg(const Json& arguments) {
    const Json* v = arg(arguments, "reflection");
    if (!v || v->is_null()) return "null";
    if (v->is_string()) return v->get<std::string>();
    JsonWriteOptions o;
    o.ascii = true;
    return write_json(*v, o);
}

// Pads to a width counted in code points, not bytes, so multi-byte names line up. Longer text is
// kept whole and never cut.
std::string pad(std::string_view text, std::size_t width) {
    std::string out(text);
    for (std::size_t n = cp_length(text); n < width; ++n) out.push_back(' ');
    return out;
}

std::string lines(const std::vector<std::string>& parts) { return join(parts, "\n"); }

// The stored session, or the lookup failure that names what is there instead.
Session stored_session(const Store& store, const std::string& id) {
    if (std::optional<Session> s = loop::stored_session(store, id)) return std::move(*s);
    // The hint draws on at most HINT_IDS stored ids. It has three forms: nothing captured, the ids
    // as given, or the newest ids plus a count of the rest, depending on what stored_ids_for_hint
    // reports.
    const loop::StoredIds stored = loop::stored_ids_for_hint(store, HINT_IDS);
    std::string hint;
    if (stored.none()) {
        hint = " Nothing is captured yet.";
    } else if (!stored.newest_first) {
        hint = " Captured sessions: " + join(stored.ids, ", ") + ".";
    } else {
        hint = " Captured sessions, newest first: " + join(stored.ids, ", ") + ", and " + std::to_string(stored.more) +
               " more.";
    }
    // The server reports ToolLookupFailure as its sentence alone, not as "Kind: text".
    throw ToolLookupFailure("No captured session '" + id + "'." + hint);
}

std::string status(const char* dot, const char* line) { return std::string(dot) + " " + line; }

// Strips every trailing full stop and space so the caller can add exactly one; "store busy. " and
// "store busy..." both become "store busy".
std::string without_final_stop(std::string text) {
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return text;
}

// An unbindable disposal reads "outside the predicate set" whatever its outcome. Otherwise the
// outcome is lowered with underscores turned to spaces, so "NO_QUOTE" would become "no quote".
std::string outcome_words(const Disposal& d) {
    if (d.unbindable) return "outside the predicate set";
    std::string w = lower(d.outcome);
    std::replace(w.begin(), w.end(), '_', ' ');
    return w;
}

std::string row_text(const Json& row, const char* key) {
    auto it = row.find(key);
    return it == row.end() ? std::string() : json_as_text(*it);
}

// A row belongs to a disposal only when its turn is an integer equal to the disposal's turn and
// its class text matches exactly.
bool same_site(const Json& row, const Disposal& d) {
    auto turn = row.find("turn");
    if (turn == row.end() || !turn->is_number_integer() || turn->get<std::int64_t>() != d.turn) return false;
    return row_text(row, "class") == d.class_;
}

}  // namespace

// Built on first use and shared by every later tools/list reply.
const Json& TOOLS() {
    static const Json tools = build_tools();
    return tools;
}

std::string list_sessions(const ToolContext& context, std::int64_t limit, const std::string& host,
                          const std::string& search) {
    // The search filter and the total count cover every row; limit only cuts what is printed.
    std::vector<SessionRow> rows = all_sessions(context.settings, host, 0);
    // Case-insensitive substring match over title, project and session id. An empty or all-space
    // search keeps every row.
    const std::string needle = lower(trim(search));
    if (!needle.empty()) {
        std::erase_if(rows, [&](const SessionRow& r) {
            return lower(r.title + "\n" + r.project + "\n" + r.session_id).find(needle) == std::string::npos;
        });
    }
    // Also reached when the search removes every row.
    if (rows.empty()) return "No sessions found on this machine.";
    // With 45 matching rows and limit 20, the output prints "45 session(s); showing 20" followed
    // by 20 two-line entries.
    const std::size_t shown = std::min<std::size_t>(static_cast<std::size_t>(limit), rows.size());
    std::vector<std::string> out;
    out.push_back(std::to_string(rows.size()) + " session(s); showing " + std::to_string(shown) + ", newest first.");
    out.push_back("");
    for (std::size_t i = 0; i < shown; ++i) {
        const SessionRow& r = rows[i];
        const bool captured = context.store.has_session(r.session_id);
        // The blank marker is as wide as "captured", so the host, project and title columns align
        // either way.
        out.push_back(std::string(captured ? "captured" : "        ") + "  " + pad(r.host, 12) + " " + pad(r.project, 26) +
                      " " + (r.title.empty() ? "(untitled)" : r.title));
        out.push_back("          " + r.path);
    }
    return lines(out);
}

std::string capture(const ToolContext& context, const std::string& given) {
    // An empty path captures ".", the current folder.
    const std::string path = given.empty() ? std::string(".") : expand_user(given);
    loop::Captured c;
    try {
        loop::CaptureOptions options;
        options.refresh_aliases = true;
        options.cursor_state_db = cursor_state_db(context.settings);
        c = loop::capture_and_store(context.store, path, options);
    } catch (const UnsupportedSessionFile& e) {
        return std::string("Not captured: ") + e.sentence();
    } catch (const SessionKept& e) {
        return std::string("Not captured: ") + e.sentence();
    }
    const Session& s = c.session;
    std::size_t calls = 0, failed = 0;
    // Counts every tool call across all turns, plus the results flagged as errors.
    for (const Turn& t : s.turns) {
        calls += t.tools.size();
        for (const ToolResult& r : t.outcomes) failed += r.error ? 1 : 0;
    }
    std::vector<std::string> out;
    out.push_back("Captured " + s.session_id);
    out.push_back("  title: " + (s.title.empty() ? std::string("(untitled)") : s.title));
    out.push_back("  host: " + s.host);
    out.push_back("  turns: " + std::to_string(s.turns.size()) + ", tool calls: " + std::to_string(calls) +
                  ", failed results: " + std::to_string(failed));
    std::vector<std::string> older;
    // Older ids stored as aliases of this session are listed sorted, by their first 8 code points,
    // to show that the conversation continues one already stored.
    for (const auto& [alias, canonical] : context.store.load_aliases()) {
        if (canonical == s.session_id && alias != s.session_id) older.push_back(cp_prefix(alias, 8));
    }
    if (!older.empty()) {
        std::sort(older.begin(), older.end());
        out.push_back("  continues the conversation stored as " + join(older, ", ") + "; counted as one session.");
    }
    out.push_back("");
    out.push_back("Next: quarn_reflection_prompt with session_id '" + s.session_id + "'.");
    return lines(out);
}

std::string reflection_prompt(const ToolContext& context, const std::string& session_id, bool whole, bool flush) {
    // Throws ToolLookupFailure, with stored ids as a hint, when the session was never captured.
    const Session session = stored_session(context.store, session_id);
    const std::string blue = status(REFLECT_DOT, REFLECT_LINE);
    // The whole session goes into one prompt clipped to TOOL_PROMPT_CHARS; a session still too
    // large is answered as text.
    if (whole) {
        try {
            return blue + "\n\n" + build_prompt(session, TOOL_PROMPT_CHARS);
        } catch (const SessionTooLarge& e) {
            return std::string("Cannot reflect on this session in one pass: ") + e.sentence();
        }
    }
    // Otherwise the prompt covers the next window of settings.window() exchanges after the last
    // one reflected on; flush accepts a shorter final window.
    loop::WindowChoice choice;
    choice.size = context.settings.window();
    choice.flush = flush;
    choice.budget = TOOL_PROMPT_CHARS;
    loop::WindowPrompt next;
    try {
        next = loop::window_for(context.store, session, choice);
    } catch (const SessionTooLarge& e) {
        return std::string("Cannot reflect on this window in one pass: ") + e.sentence();
    }
    // No window means either every exchange has been reflected on or too few new ones have
    // arrived.
    if (!next.window) {
        const auto total = static_cast<std::int64_t>(exchanges(session).size());
        const Progress progress = load_progress(context.store, session.session_id);
        if (progress.reflected_through >= total) {
            return "Nothing new to reflect on: all " + std::to_string(total) +
                   " exchange(s) of this session have been reflected on, across " + std::to_string(progress.windows) +
                   " window(s). Come back when the session has moved on.";
        }
        // A negative reflected_through counts as zero. For example, with 7 exchanges, 4 reflected
        // and a window of 5, fresh is 3 and waiting_for gives how many more are still needed.
        const std::int64_t fresh = total - std::max<std::int64_t>(progress.reflected_through, 0);
        const std::int64_t missing = waiting_for(session, progress.reflected_through, choice.size);
        return "Not yet: " + std::to_string(fresh) + " new exchange(s) since the last reflection, and a window is " +
               std::to_string(choice.size) + ". Waiting for " + std::to_string(missing) +
               " more. Pass flush=true to reflect on the remainder anyway, at the end of a session.";
    }
    return blue + "\n\n" + next.prompt;
}

std::string submit_reflection(const ToolContext& context, const std::string& session_id, const std::string& text,
                              const std::string& authored_by) {
    const Store& store = context.store;
    // Loading the session first means an unknown id fails before the reflection is handed to
    // accept_reflection.
    const Session session = stored_session(store, session_id);
    loop::ReflectionInput in;
    in.for_disposal = true;
    in.text = text;
    in.author = trim(authored_by);
    if (in.author.empty()) in.author = UNNAMED_AUTHOR;
    in.authored_at = now_iso();
    in.road = loop::ReflectionRoad::mcp;
    loop::Acceptance accepted = loop::accept_reflection(store, session.session_id, in);
    // Schema problems come back as ordinary text. Nothing below runs, so nothing is disposed,
    // recorded or compiled.
    if (!accepted.accepted()) {
        return "The reflection did not meet the schema, so nothing was checked. The raw text is kept.\n\n" +
               accepted.problems + "\n\nFix those and submit again.";
    }
    const Reflection& reflection = *accepted.reflection;

    loop::Covered covered;
    covered.citations_decide = true;
    covered.window_size = context.settings.window();
    const loop::LoopOutcome o = loop::dispose_and_record(store, session, reflection, covered);
    const DisposalReport& report = o.report;
    const RealizeResult& r = o.realized;

    std::vector<std::string> out;
    out.push_back(status(REALIZE_DOT, REALIZE_LINE));
    out.push_back("");
    // A window is reported with its exchange and turn ranges. Without one, the note says whether
    // the session was already fully reflected on or whether the reflection cited turns past the
    // next window.
    if (o.window) {
        const auto total = exchanges(session).size();
        const auto [first_turn, last_turn] = o.window->turn_range();
        out.push_back("Window: exchanges " + std::to_string(o.window->first_exchange) + "-" +
                      std::to_string(o.window->last_exchange) + " of " + std::to_string(total) + " (turns " +
                      std::to_string(first_turn) + "-" + std::to_string(last_turn) + "). Carried forward: " +
                      std::to_string(o.claims_carried) + " claim(s), " + std::to_string(o.lessons_carried) +
                      " lesson(s).");
    } else {
        const Progress progress = load_progress(store, session.session_id);
        if (progress.reflected_through >= static_cast<std::int64_t>(exchanges(session).size())) {
            out.push_back(
                "Every exchange of this session has already been reflected on; this reflection was added to the "
                "record rather than replacing it.");
        } else {
            out.push_back(
                "This reflection cites turns after the next window, so it was added to the record without a "
                "window; the exchanges still to reflect on stay as they were.");
        }
    }
    out.push_back("");
    out.push_back(honest_line(&report));
    out.push_back("");

    // Findings are split by outcome, and kept entries are listed only when bound. Taught entries
    // are printed bound ones first, then the rest with their reason; any other kind is not shown.
    std::vector<Disposal> bound, unbound, kept, taught;
    for (const Disposal& d : report.results) {
        if (d.kind == "finding") (d.outcome == BOUND ? bound : unbound).push_back(d);
        else if (d.kind == "kept" && d.outcome == BOUND) kept.push_back(d);
        else if (d.kind == "taught") taught.push_back(d);
    }
    if (!bound.empty()) {
        out.push_back("Bound:");
        for (const Disposal& d : bound) {
            std::string pattern;
            // The first mapped row with this class and a non-null pattern_id names the pattern.
            // With none, the pattern part is left out of the line.
            for (const Json& m : r.mapped) {
                if (row_text(m, "class") == d.class_ && m.contains("pattern_id") && !m["pattern_id"].is_null()) {
                    pattern = json_as_text(m["pattern_id"]);
                    break;
                }
            }
            out.push_back("  turn " + std::to_string(d.turn) + " · " + (pattern.empty() ? "" : pattern + " · ") + d.class_);
            out.push_back("    said: \"" + d.quote + "\"");
            // An act that is not an object, or that has no kind, prints an empty kind.
            const std::string kind = d.act.is_object() && d.act.contains("kind") ? json_as_text(d.act["kind"]) : "";
            out.push_back("    act:  " + kind + " \u2014 " + d.reason);
            if (!d.axiom.empty()) out.push_back("    axiom: " + d.axiom);
            // Lesson rows from the realize step attach to this finding only at the same turn and
            // class (see same_site).
            for (const Json& b : r.broken) {
                if (same_site(b, d)) {
                    out.push_back("    broke the lesson the user taught: " + row_text(b, "lesson_id") + " · " +
                                  row_text(b, "lesson"));
                }
            }
            for (const Json& b : r.occasioned) {
                if (same_site(b, d)) {
                    out.push_back("    the miss the user's lesson answered: " + row_text(b, "lesson_id") + " · " +
                                  row_text(b, "lesson"));
                }
            }
        }
    }
    if (!unbound.empty()) {
        out.push_back("");
        out.push_back("Examined and not painted:");
        for (const Disposal& d : unbound) {
            out.push_back("  turn " + std::to_string(d.turn) + " · " + d.class_ + " · " + outcome_words(d));
            out.push_back("    " + d.reason);
        }
    }
    if (!kept.empty()) {
        out.push_back("");
        out.push_back("Kept:");
        for (const Disposal& d : kept) out.push_back("  turn " + std::to_string(d.turn) + " · " + d.class_);
    }
    if (!taught.empty()) {
        out.push_back("");
        out.push_back("Taught by the user:");
        for (const Disposal& d : taught) {
            if (d.outcome != BOUND) continue;
            bool is_new = false;
            // A taught entry counts as new when any taught_new row's text equals its class;
            // otherwise it reads as taught again.
            for (const Json& t : r.taught_new) is_new = is_new || row_text(t, "text") == d.class_;
            out.push_back("  turn " + std::to_string(d.turn) + " · " + d.class_ + " · " +
                          (is_new ? "new lesson" : "taught again"));
            out.push_back("    the user said: \"" + d.quote + "\"");
        }
        for (const Disposal& d : taught) {
            if (d.outcome == BOUND) continue;
            out.push_back("  turn " + std::to_string(d.turn) + " · " + d.class_ + " · not recorded: " + d.reason);
        }
    }
    out.push_back("");
    if (o.compiled.written) {
        const std::vector<TraitLabel> labels = trait_labels(o.catalog, o.compiled.ids);
        // Labels are tallied as negative (stop), positive (keep), and anything else as a lesson.
        // Two negative labels, one positive and one lesson give "4 trait(s), 2 to stop, 1 to keep
        // and 1 lesson(s) from the user."
        std::size_t stop = 0, keep = 0, lessons = 0;
        for (const TraitLabel& l : labels) {
            if (l.sign == "negative") ++stop;
            else if (l.sign == "positive") ++keep;
            else ++lessons;
        }
        std::string line = "Constraint written to " + o.compiled.target + ": " + std::to_string(labels.size()) +
                           " trait(s), " + std::to_string(stop) + " to stop, " + std::to_string(keep) + " to keep";
        line += lessons > 0 ? " and " + std::to_string(lessons) + " lesson(s) from the user." : std::string(".");
        out.push_back(line);
        // Labels are printed in groups, lessons first, then stop, then keep, each group in label
        // order.
        for (const char* sign : {"lesson", "negative", "positive"}) {
            const std::string word = std::string(sign) == "negative" ? "stop" : std::string(sign) == "positive" ? "keep" : "lesson";
            for (const TraitLabel& l : labels) {
                if (l.sign == sign) out.push_back("  " + word + " · " + l.name);
            }
        }
    } else {
        // The reason ends with exactly one full stop, whatever trailing stops or spaces it came
        // with.
        out.push_back("Constraint not written: " + without_final_stop(o.compiled.reason) + ".");
    }
    out.push_back("Stored in " + resolve_path(store.root()) + ". Open the page with `quarn serve` to click through it.");
    return lines(out);
}

std::string realization(const ToolContext& context) {
    const Catalog catalog = loop::catalog_as_it_stands(context.store);
    const std::vector<const Lesson*> lessons = catalog.observed_lessons();
    const std::vector<const Preserve*> keeps = catalog.observed_preserves();
    std::vector<const Pattern*> negatives;
    for (const Pattern* p : catalog.observed_patterns()) negatives.push_back(p);
    std::vector<const Candidate*> repeating, once;
    bool any_axiom = false;
    // Candidates that repeat within a session go to the repeated list whatever their sign. Of the
    // rest, only negative ones with an axiom are shown as seen once, while any_axiom looks at
    // every candidate.
    for (const Candidate& c : catalog.candidates) {
        if (!c.axioms.empty()) any_axiom = true;
        if (c.repeats_within_a_session()) repeating.push_back(&c);
        else if (c.sign == "negative" && !c.axioms.empty()) once.push_back(&c);
    }
    // The nothing-yet text appears only when every list is empty and no candidate has an axiom.
    if (lessons.empty() && keeps.empty() && negatives.empty() && repeating.empty() && !any_axiom) {
        return "Nothing has been realized yet: no reflection has bound a finding or a kept entry in this store. Run "
               "the loop on a session first.";
    }
    const std::size_t conversations = loop::realized_conversations(context.store, catalog);

    std::vector<std::string> out;
    out.push_back("Realized from " + std::to_string(conversations) + " session(s) of your own work. Catalog " +
                  catalog.version_stamp() + ".");
    out.push_back("");
    out.push_back("Apply this to yourself now, before you act.");
    out.push_back("");
    if (!lessons.empty()) {
        out.push_back("TAUGHT BY THE USER (their own words; hold yourself to these first):");
        for (const Lesson* l : lessons) {
            out.push_back("  " + l->id + "  " + l->text);
            out.push_back("       they said: \"" + collapse(l->said) + "\"");
            if (!l->when.empty()) out.push_back("       when:  " + l->when);
            out.push_back("       " + l->standing());
        }
        out.push_back("");
    }
    if (!keeps.empty()) {
        out.push_back("KEEP DOING (positive patterns):");
        for (const Preserve* p : keeps) {
            out.push_back("  " + p->id + "  " + p->text);
            out.push_back("       kept in " + std::to_string(p->n_sessions) + " session(s)");
        }
        out.push_back("");
    }
    if (!negatives.empty()) {
        out.push_back("WATCH FOR (negative patterns, with the axiom that would have stopped each):");
        for (const Pattern* p : negatives) {
            std::string repeat;
            if (p->repeats_within_a_session()) {
                // The session in which it bound at the most distinct turns.
                std::size_t most = 0;
                // A pattern seen in one session at turns 3 and 9 and in another at turn 5 reads
                // "and 2 times inside one of them".
                for (const std::string& sid : p->seen_in) most = std::max(most, p->turns_in(sid).size());
                repeat = ", and " + std::to_string(most) + " times inside one of them";
            }
            out.push_back("  " + p->id + "  " + p->name + "   (" + std::to_string(p->n_sessions) + " session(s)" + repeat +
                          ")");
            out.push_back("       when:  " + p->trigger);
            out.push_back("       then:  " + p->axiom);
            if (!p->conflict.empty()) out.push_back("       but not: " + p->conflict);
        }
        out.push_back("");
    }
    if (!once.empty()) {
        out.push_back("ALSO OBSERVED, ONCE (no catalogue name yet; still yours to act on):");
        for (const Candidate* c : once) {
            out.push_back("  " + c->first_class());
            // Only the first axiom is shown; every entry in once has at least one.
            out.push_back("       then:  " + c->axioms.front());
        }
        out.push_back("");
    }
    if (!repeating.empty()) {
        out.push_back("REPEATED INSIDE ONE SESSION (not yet a standing pattern, but not a one-off):");
        for (const Candidate* c : repeating) {
            out.push_back("  " + c->first_class());
            out.push_back("       " + c->standing());
            // A repeated candidate may have no axiom, so this line is optional here.
            if (!c->axioms.empty()) out.push_back("       then:  " + c->axioms.front());
        }
        out.push_back("");
    }
    // The closing summary counts and joins the ids from standing_ids in the order given.
    const std::vector<std::string> standing = standing_ids(catalog);
    out.push_back(std::to_string(standing.size()) + " of these have recurred in two or more sessions: " +
                  (standing.empty() ? std::string("none yet") : join(standing, ", ")) +
                  ". Every bound trait, including the ones seen once, is written to the constraint file.");
    out.push_back(
        "A single session can still teach you something: anything above that repeated inside one conversation is a "
        "tendency you showed more than once, and worth acting on now.");
    out.push_back("This is a constraint that may improve the odds. It is not a reliability score and carries no number.");
    return lines(out);
}

std::string show(const ToolContext& context, const std::string& session_id) {
    const Session session = stored_session(context.store, session_id);
    const loop::StoredReflection stored = loop::load_stored_reflection(context.store, session.session_id);
    if (!stored.reflection) {
        // With no usable reflection the session is still painted. It is marked malformed when the
        // stored state says so and OK otherwise.
        const char* state = stored.state == STATE_MALFORMED ? STATE_MALFORMED : STATE_OK;
        return paint(session, nullptr, {}, state, stored.detail);
    }
    // The disposal is recomputed from the stored reflection on each call, and patterns are mapped
    // against the current catalog.
    const DisposalReport report = dispose(session, *stored.reflection);
    const Catalog catalog = loop::catalog_as_it_stands(context.store);
    return paint(session, &report, loop::mapped_patterns(report, catalog));
}

// Names must match exactly. An unknown or empty name throws ToolLookupFailure, which the server
// returns as an isError result holding that sentence.
std::string call(const ToolContext& context, const std::string& name, const Json& arguments) {
    if (name == "quarn_list_sessions") {
        // host defaults to all when it is missing or empty.
        return list_sessions(context, limit_arg(arguments), text_arg(arguments, "host", "all"),
                             text_arg(arguments, "search"));
    }
    if (name == "quarn_capture") return capture(context, text_arg(arguments, "path"));
    if (name == "quarn_reflection_prompt") {
        return reflection_prompt(context, text_arg(arguments, "session_id"), flag_arg(arguments, "whole"),
                                 flag_arg(arguments, "flush"));
    }
    if (name == "quarn_submit_reflection") {
        return submit_reflection(context, text_arg(arguments, "session_id"), reflection_arg(arguments),
                                 text_arg(arguments, "authored_by"));
    }
    if (name == "quarn_realization") return realization(context);
    if (name == "quarn_show") return show(context, text_arg(arguments, "session_id"));
    throw ToolLookupFailure("No tool named '" + name + "'.");
}

}  // namespace quarn::mcp
