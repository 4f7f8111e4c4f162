/*
 * Turns the catalogue into a rules block between begin and end markers and writes it into a
 * project's rules files. compile_rules walks lessons, then category rows, then observed entries
 * and queued candidates that no section carried, all through a BlockWriter that neutralises marker
 * text and records each written id once. write_rules splices the block over an existing marker
 * pair or appends it. auto_compile and compile_into save the claude_code form to the store first,
 * then write each target in the form its own file implies, gather failures into one reason, and
 * append a compiled event when any file was written.
 */
#include "realize/compile.hpp"

#include "model/hosts.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "model/session.hpp"
#include "store/store.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace quarn {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Status forms and the marker rule

std::string status_form(std::string_view host) {
    // Hosts unknown to host_info get "plain", as do known hosts whose info does not set
    // collapsing.
    const HostInfo* h = host_info(host);
    return h && h->collapsing ? "collapsed" : "plain";
}

// The body sits between blank lines so that markdown inside the details element is still rendered;
// marker_rule tells the agent to keep those blank lines.
std::string collapsed(std::string_view dot, std::string_view line, std::string_view body) {
    std::string out = "<details><summary>";
    out += dot;
    out += ' ';
    out += line;
    out += "</summary>\n\n";
    out += body;
    out += "\n\n</details>";
    return out;
}

namespace {
constexpr std::string_view TRAIT_BODY = "- trait \u2192 what it changed in this reply, as a plain sentence";
}

// Built on first call and kept for the life of the process; it is the example block shown under
// the collapsed rule.
const std::string& MARKER_BLOCK() {
    static const std::string block = collapsed(MARKER_DOT, MARKER, TRAIT_BODY);
    return block;
}

// The one-line counterpart of MARKER_BLOCK, used when the host cannot hide HTML.
const std::string& MARKER_PLAIN() {
    static const std::string line = std::string(MARKER_DOT) + " `" + MARKER + "` \u00b7 " +
                                    "trait \u2192 what it changed in this reply, as a plain sentence";
    return line;
}

namespace {

// The closing paragraph shared by both forms; `others` makes the reflect and realize titles follow
// the same layout as the marker. The trailing underscore closes the italic run that marker_rule
// opened.
std::string tail(bool collapsed_form) {
    const std::string others =
        collapsed_form ? "the same collapsed block with" : "the title on its own line, with the body beneath it,";
    return "Every few exchanges (the window is in the QUARN server's instructions), on your own, call "
           "quarn_reflection_prompt then quarn_submit_reflection before answering; no hook will prompt you. "
           "When you start a reflection, write " +
           others + " " + REFLECT_DOT + " `" + REFLECT_LINE + "` as the title; when the engine has written what bound, " +
           others + " " + REALIZE_DOT + " `" + REALIZE_LINE +
           "` as the title and what bound and what was kept beneath. Each keeps its own indicator, yellow for "
           "thinking, blue for self-reflecting, green for realizing, because a chat renders markdown and markdown "
           "carries no colour._";
}

}  // namespace

// Each form's instruction is an italic paragraph, then an example of the marker, then the shared
// tail; only the layout wording and the example differ between the two.
std::string marker_rule(std::string_view host) {
    std::string out;
    if (status_form(host) == "collapsed") {
        out += "_Begin every reply with a collapsed block: the summary line is ";
        out += MARKER_DOT;
        out += " `";
        out += MARKER;
        out +=
            "`, and the body lists the one to three traits below that bear on the turn, one per line as "
            "`- trait \u2192 what it changed in this reply`, the change written as a plain sentence a stranger could "
            "read (what you did because of it, instead of what you would otherwise have done). Write it exactly in "
            "this form, blank lines included, so only the title shows until the person opens it and QUARN's words "
            "never mix with your answer:_\n\n";
        out += MARKER_BLOCK();
        out += "\n\n_That block is how the person you work with sees these take effect; without it the realization "
               "is invisible to them. ";
        out += tail(true);
    } else {
        out += "_Begin every reply with one line: ";
        out += MARKER_DOT;
        out += " `";
        out += MARKER;
        out +=
            "`, then ` \u00b7 `, then the one to three traits below that bear on the turn, each written as "
            "`trait \u2192 what it changed in this reply` and separated by ` \u00b7 `, the change written as a plain "
            "sentence a stranger could read (what you did because of it, instead of what you would otherwise have "
            "done). It all stays on that one line. This host prints HTML tags as text, so nothing here can be hidden "
            "behind the title, and nothing is written beneath it. Then a blank line, then your answer:_\n\n";
        out += MARKER_PLAIN();
        out += "\n\n_That line is how the person you work with sees these take effect; without it the realization "
               "is invisible to them. ";
        out += tail(false);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Rules files

std::string rules_path(const std::string& workspace, std::string_view host) {
    // A host without an entry writes to SHARED_RULES_FILE in the workspace.
    const HostInfo* h = host_info(host);
    return path_join(workspace, h ? h->rules_file : SHARED_RULES_FILE);
}

// The host's own file always comes first, even when it does not exist yet; other known rules files
// are added only when they already exist, and never twice.
std::vector<std::string> rules_targets(const std::string& workspace, std::string_view host) {
    std::vector<std::string> out{rules_path(workspace, host)};
    for (const KnownRules& k : KNOWN_RULES) {
        std::string p = path_join(workspace, k.file);
        if (std::find(out.begin(), out.end(), p) != out.end()) continue;
        if (file_exists(p)) out.push_back(std::move(p));
    }
    return out;
}

// An .mdc file is treated as cursor whatever its name; otherwise the first host whose rules file
// name matches the bare file name wins, and anything else falls back to default_host.
std::string host_of_target(const std::string& target, std::string_view default_host) {
    fs::path p(target);
    if (p.extension() == ".mdc") return HOST_CURSOR;
    const std::string name = p.filename().string();
    for (const HostInfo& h : HOSTS()) {
        if (name == fs::path(h.rules_file).filename().string()) return std::string(h.id);
    }
    return std::string(default_host);
}

// ---------------------------------------------------------------------------------------------
// The block

std::string tier(std::int64_t n_sessions, bool repeats, int min_sessions) {
    // Session count is checked before repeats: with min_sessions 2, n=3 gives "standing · seen in
    // 3 conversations", n=1 with repeats gives "repeated within one conversation", and n=1 without
    // gives "observed once".
    if (n_sessions >= min_sessions) return "standing \u00b7 seen in " + std::to_string(n_sessions) + " conversations";
    if (repeats) return "repeated within one conversation";
    return "observed once";
}

namespace {

class BlockWriter {
public:
    BlockWriter(const Catalog& catalog, int min_sessions) : min_(min_sessions) {
        // When several candidates share a first class, the last in the queue stands for it.
        for (const Candidate& c : catalog.candidates) key_of_class_[c.first_class()] = &c.key;
    }

    // A line of the block. Catalogue text is the person's and the agents' own words: a marker
    // standing in it would end the block early when the rules file is next rewritten, so it is
    // written with a blank after "quarn:" and no longer reads as one.
    void line(std::string_view text) {
        // Text with no "quarn:" in it is copied whole.
        if (text.find("quarn:") == std::string_view::npos) {
            out_.append(text);
        } else {
            // Every "quarn:begin" and "quarn:end" gets its blank after "quarn:".
            for (std::size_t at = 0; at < text.size();) {
                // Worked case: "see quarn:end here" becomes "see quarn: end here"; "quarn:"
                // followed by anything else is copied unchanged, and "quarn:ending" also gains the
                // blank since only the prefix is checked.
                const std::size_t next = text.find("quarn:", at);
                if (next == std::string_view::npos) {
                    out_.append(text.substr(at));
                    break;
                }
                // Copies up to and including the six characters of "quarn:", so the blank lands
                // right after the colon.
                out_.append(text.substr(at, next + 6 - at));
                const std::string_view after = text.substr(next + 6);
                if (after.starts_with("begin") || after.starts_with("end")) out_ += ' ';
                at = next + 6;
            }
        }
        out_ += '\n';
    }
    // The block's own markers, as they are.
    void marker(std::string_view text) {
        // Markers bypass line(), which would break them with the same blank it adds to catalogue
        // text.
        out_.append(text);
        out_ += '\n';
    }

    void write_id(const std::string& id) {
        // Ids keep first-written order with no repeats; this list becomes the CompiledBlock's ids.
        if (written_.insert(id).second) ids_.push_back(id);
    }
    bool was_written(const std::string& id) const { return written_.count(id) != 0; }

    template <class Entry>
    void wordings(const Entry& e) {
        // Only rule-origin entries list wordings; with two more classes than WORDINGS_SHOWN the
        // last line reads "… and 2 more wordings".
        if (e.origin != "rule" || e.classes.empty()) return;
        const std::size_t shown = std::min<std::size_t>(e.classes.size(), WORDINGS_SHOWN);
        for (std::size_t i = 0; i < shown; ++i) line("  - _" + e.classes[i] + "_");
        if (e.classes.size() > shown) {
            line("  - _\u2026 and " + std::to_string(e.classes.size() - shown) + " more wordings_");
        }
        // Every class is checked, shown or not; one that is a queued candidate's first class marks
        // that candidate's key written, so the unfiled section does not list it again.
        for (const std::string& c : e.classes) {
            auto it = key_of_class_.find(c);
            if (it != key_of_class_.end()) write_id(*it->second);
        }
    }

    std::string tier_of(std::int64_t n, bool repeats) const { return tier(n, repeats, min_); }

    // Rvalue-qualified: it moves the text and ids out, leaving the writer empty.
    CompiledBlock finish() && { return CompiledBlock{std::move(out_), std::move(ids_)}; }
    bool nothing_written() const { return ids_.empty(); }

private:
    int min_;
    std::string out_;
    std::vector<std::string> ids_;
    std::unordered_set<std::string> written_;
    std::unordered_map<std::string_view, const std::string*> key_of_class_;
};

// Long sentences are cut by code points, not bytes: a 300-code-point sentence keeps its first 237
// and gains "…", 238 in all.
std::string lesson_sentence(const std::string& said) {
    std::string s = collapse(said);
    if (cp_length(s) > 240) s = cp_prefix(s, 237) + "\u2026";
    return s;
}

}  // namespace

// Order of sections: markers and header, marker rule, lessons, one section per category row, then
// the unfiled section, then the end marker. Ids are recorded in that same order.
CompiledBlock compile_rules(const Catalog& catalog, int min_sessions, std::string_view host) {
    BlockWriter w(catalog, min_sessions);
    // The header goes through line(), so a marker inside it would be neutralised too.
    w.marker(RULES_BEGIN);
    w.line(RULES_HEADER);
    w.line("");
    w.line("# What this user's own sessions have realized about you");
    w.line("");
    w.line(marker_rule(host));
    w.line("");

    // observed_lessons returns every lesson, so this section appears whenever any lesson exists.
    if (!catalog.lessons.empty()) {
        w.line("## What this user has taught you");
        w.line("_In their own words, verbatim from the turn they said it. Cite one on the marker line as "
               "`lesson \u00b7 <its short form>` when it changes a reply. A reply that breaks one is a miss the log "
               "can prove against their turn._");
        w.line("");
        for (const Lesson* l : catalog.observed_lessons()) {
            w.line("- **Lesson \u00b7 " + l->id + "** " + l->text + " \u2014 the user said: \u201c" +
                   lesson_sentence(l->said) + "\u201d _(" + l->standing() + ")_");
            if (!l->when.empty()) w.line("  - When " + l->when);
            w.write_id(l->id);
        }
        w.line("");
    }

    // by_category already drops rows with nothing observed; within a row, keeps are listed before
    // misses.
    for (const CategoryRow& row : catalog.by_category()) {
        w.line("## " + row.category->name);
        if (!row.category->about.empty()) w.line("_" + row.category->about + "_");
        w.line("");
        for (const Preserve* k : row.preserves) {
            w.line("- **Keep \u00b7 " + k->id + "** " + k->text + " _(" +
                   w.tier_of(k->n_sessions, k->repeats_within_a_session()) + ")_");
            w.write_id(k->id);
            w.wordings(*k);
        }
        for (const Pattern* p : row.patterns) {
            w.line("- **" + p->id + " \u00b7 " + p->name + "** _(" +
                   w.tier_of(p->n_sessions, p->repeats_within_a_session()) + ")_");
            w.line("  - When " + p->trigger);
            w.line("  - Then " + p->axiom);
            // Rule-origin patterns never show a "Not forbidden" line, even when a conflict is set.
            if (!p->conflict.empty() && p->origin != "rule") w.line("  - Not forbidden: " + p->conflict);
            w.write_id(p->id);
            w.wordings(*p);
        }
        w.line("");
    }

    // Entries no category section carried.
    std::vector<const Preserve*> loose_keeps;
    // Observed entries that no category row carried are gathered here, in the sort order of
    // observed_preserves and observed_patterns.
    for (const Preserve* k : catalog.observed_preserves()) {
        if (!w.was_written(k->id)) loose_keeps.push_back(k);
    }
    std::vector<const Pattern*> loose_misses;
    for (const Pattern* p : catalog.observed_patterns()) {
        if (!w.was_written(p->id)) loose_misses.push_back(p);
    }
    std::vector<const Candidate*> queued_misses, queued_keeps;
    for (const Candidate& c : catalog.candidates) {
        // Candidates without axioms are never shown, and neither are those already marked through
        // a rule entry's wordings. Sign "positive" files a candidate as a keep; every other sign
        // files it as a miss.
        if (c.axioms.empty() || w.was_written(c.key)) continue;
        (c.sign == "positive" ? queued_keeps : queued_misses).push_back(&c);
    }
    // The section appears only when at least one of the four lists has an entry.
    if (!loose_keeps.empty() || !loose_misses.empty() || !queued_misses.empty() || !queued_keeps.empty()) {
        w.line("## Not yet filed under a category");
        w.line("");
        for (const Preserve* k : loose_keeps) {
            w.line("- **Keep \u00b7 " + k->id + "** " + k->text + " _(" +
                   w.tier_of(k->n_sessions, k->repeats_within_a_session()) + ")_");
            w.write_id(k->id);
        }
        for (const Candidate* c : queued_keeps) {
            w.line("- **Keep** " + c->first_class() + " _(" +
                   w.tier_of(static_cast<std::int64_t>(c->n_sessions()), c->repeats_within_a_session()) + ")_");
            w.write_id(c->key);
        }
        for (const Pattern* p : loose_misses) {
            w.line("- **" + p->id + " \u00b7 " + p->name + "** \u2014 " + p->axiom + " _(" +
                   w.tier_of(p->n_sessions, p->repeats_within_a_session()) + ")_");
            w.write_id(p->id);
        }
        for (const Candidate* c : queued_misses) {
            // Only the candidate's first axiom is shown.
            w.line("- **" + c->first_class() + "** \u2014 " + c->axioms.front() + " _(" +
                   w.tier_of(static_cast<std::int64_t>(c->n_sessions()), c->repeats_within_a_session()) + ")_");
            w.write_id(c->key);
        }
        w.line("");
    }

    // Decided by recorded ids, not text: a block with any lesson or entry never gets this line.
    if (w.nothing_written()) w.line("_Nothing has bound yet. Nothing is compiled._");
    w.marker(RULES_END);
    // std::move is needed because finish only binds to an rvalue.
    return std::move(w).finish();
}

// Patterns come first, then preserves, each in catalogue order and filtered by n_sessions ≥
// min_sessions; lessons and candidates are never included.
std::vector<std::string> standing_ids(const Catalog& catalog, int min_sessions) {
    std::vector<std::string> out;
    for (const Pattern& p : catalog.patterns) {
        if (p.n_sessions >= min_sessions) out.push_back(p.id);
    }
    for (const Preserve& k : catalog.preserve) {
        if (k.n_sessions >= min_sessions) out.push_back(k.id);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Writing into a file

namespace {

// Only trailing newlines are removed, so the spliced block adds no blank lines before the text
// that follows the end marker.
std::string_view without_trailing_newlines(std::string_view text) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return text;
}

// Written only when a cursor file is created; an existing file keeps whatever front matter it has.
constexpr std::string_view CURSOR_FRONT_MATTER = "---\ndescription: QUARN compiled constraint\nalwaysApply: true\n---\n\n";

}  // namespace

std::string write_rules(const std::string& target, std::string_view block, std::string_view host) {
    // A rules file that is a link (CLAUDE.md pointing at AGENTS.md is common) is written through
    // the link, so the link stays a link.
    std::string real = target;
    std::error_code ec;
    // The error_code overload makes a failed check count as "not a link" instead of throwing.
    if (fs::is_symlink(target, ec)) real = resolve_path(target);

    // Parent folders are created first, so a target in a folder that does not exist yet can still
    // be written.
    make_dirs(fs::path(real).parent_path().string());
    std::optional<std::string> old = read_file(real);
    std::string content;
    if (old) {
        const std::string_view text = *old;
        const std::string_view begin = RULES_BEGIN, end = RULES_END;
        // The pair is the first end marker that has a begin marker before it, with the nearest
        // such begin marker: a stray begin marker in hand-written text earlier in the file
        // never swallows the text that follows it.
        std::size_t b = text.find(begin);
        // With no begin marker, e stays npos and the append branch below runs.
        std::size_t e = b == std::string_view::npos ? b : text.find(end, b + begin.size());
        if (e != std::string_view::npos) {
            // Worked case "B1 x B2 y E z": b starts at B1 and e is E; rfind finds B2 no later than
            // e, so only "B2 y E" is replaced and "B1 x " survives. Searching from e minus the
            // begin length stops a begin marker from overlapping the end marker.
            std::size_t nearest = text.rfind(begin, e - begin.size());
            if (nearest != std::string_view::npos && nearest >= b) b = nearest;
            content.reserve(text.size() + block.size());
            content.append(text.substr(0, b));
            content.append(without_trailing_newlines(block));
            content.append(text.substr(e + end.size()));
        } else {
            // No complete pair: the old text loses its trailing newlines, a blank line follows,
            // then the block, so a lone begin marker stays where it was.
            content.reserve(text.size() + block.size() + 2);
            content.append(without_trailing_newlines(text));
            content.append("\n\n");
            content.append(block);
        }
    } else {
        // Front matter is added only when the file is new and the host string is exactly "cursor".
        if (host == "cursor") content.append(CURSOR_FRONT_MATTER);
        content.append(block);
    }
    atomic_write(real, content);
    // Returns the path as given, even when the write went through a link to a different file.
    return target;
}

// ---------------------------------------------------------------------------------------------
// Compiling into a project

Json CompileReport::to_json() const {
    Json d = Json::object();
    d["written"] = written;
    d["target"] = target;
    d["targets"] = targets;
    d["ids"] = ids;
    d["reason"] = reason;
    return d;
}

std::string CompileReport::line() const {
    // One-line summary: the first target on success, otherwise the joined failure reason.
    return written ? "constraint written to " + target : "constraint not written: " + reason;
}

namespace {

// The block per status form; the two forms differ only in the marker rule.
class FormCache {
public:
    explicit FormCache(const Catalog& catalog) : catalog_(catalog) {}
    // Compiles at most twice, once per form, using "cursor" for the collapsed form and
    // "claude_code" for the plain one; the catalogue is held by reference and must outlive the
    // cache.
    const CompiledBlock& get(std::string_view host) {
        bool collapsed_form = status_form(host) == "collapsed";
        std::optional<CompiledBlock>& slot = collapsed_form ? collapsed_ : plain_;
        if (!slot) slot = compile_rules(catalog_, PROMOTION_SESSIONS, collapsed_form ? "cursor" : "claude_code");
        return *slot;
    }

private:
    const Catalog& catalog_;
    std::optional<CompiledBlock> plain_, collapsed_;
};

// Writes one file, or records why it could not be written.
bool write_one(const std::string& file, const std::string& text, const std::string& host,
               std::vector<std::string>& failures) {
    // Only QuarnError is caught, so other exceptions still propagate. Trailing periods are dropped
    // so joined reasons read "file: why; file: why".
    try {
        write_rules(file, text, host);
        return true;
    } catch (const QuarnError& e) {
        std::string why = e.what();
        while (!why.empty() && why.back() == '.') why.pop_back();
        failures.push_back(file + ": " + why);
        return false;
    }
}

}  // namespace

// Uses the catalogue it is given without reloading, and shares one compiled block per form across
// all target files.
CompileReport auto_compile(const Store& store, const Session& session, const Catalog& catalog) {
    CompileReport report;
    FormCache forms(catalog);
    const CompiledBlock& stored = forms.get("claude_code");
    report.ids = stored.ids;
    std::vector<std::string> failures;
    try {
        // The store's own copy is saved first; a failure there is recorded but does not stop the
        // project writes.
        store.save_compiled(stored.text);
    } catch (const FileError& e) {
        failures.push_back(store.compiled_path() + ": " + e.what());
    }

    const std::string& workspace = session.workspace;
    if (workspace.empty() || !dir_exists(workspace)) {
        // Put at the front so the reason leads with the missing folder, ahead of any store
        // failure.
        failures.insert(failures.begin(), NOT_ON_THIS_MACHINE);
        report.reason = join(failures, "; ");
        return report;
    }
    if (store.foreign_to(workspace)) {
        // The project's rules block comes from the store the project uses; a disposal in another
        // (a scratch store, a copy) changes only what that store holds.
        failures.insert(failures.begin(), "the project uses the store at " + *Store::project_store(workspace) +
                                              ", not this one; `quarn compile` writes it by hand");
        report.reason = join(failures, "; ");
        return report;
    }
    // A session without a host is treated as claude_code.
    const std::string host = session.host.empty() ? std::string(HOST_CLAUDE_CODE) : session.host;
    for (const std::string& file : rules_targets(workspace, host)) {
        // Each file gets the form of its own host; a .mdc file is written in cursor form even when
        // the session's host is claude_code.
        const std::string form = host_of_target(file, host);
        if (write_one(file, forms.get(form).text, form, failures)) report.targets.push_back(file);
    }
    // Counts as written when any file succeeded; failures from other files still show in the
    // reason.
    report.written = !report.targets.empty();
    if (report.written) {
        report.target = report.targets.front();
        Json fields = Json::object();
        fields["session_id"] = session.session_id;
        fields["patterns"] = report.ids;
        fields["target"] = report.target;
        fields["targets"] = report.targets;
        // report.ids, and so "patterns", come from the stored claude_code block.
        fields["catalog_version"] = catalog.version_stamp();
        fields["automatic"] = true;
        store.append_event(event_kind::compiled, fields);
    }
    report.reason = join(failures, "; ");
    return report;
}

CompileReport compile_into(const Store& store, const std::string& workspace, const std::vector<std::string>& hosts) {
    CompileReport report;
    Catalog catalog = load_catalog(store);
    // The stored copy always uses the claude_code form, whatever hosts are named.
    CompiledBlock stored = compile_rules(catalog, PROMOTION_SESSIONS, HOST_CLAUDE_CODE);
    report.ids = stored.ids;
    std::vector<std::string> failures;
    try {
        store.save_compiled(stored.text);
    } catch (const FileError& e) {
        failures.push_back(store.compiled_path() + ": " + e.what());
    }
    if (workspace.empty() || !dir_exists(workspace)) {
        failures.push_back("the project folder " + (workspace.empty() ? std::string("(none given)") : workspace) +
                           " is not a folder on this machine");
        report.reason = join(failures, "; ");
        return report;
    }
    std::vector<std::string> handled;
    for (const std::string& host : hosts) {
        for (const std::string& file : rules_targets(workspace, host)) {
            // A file listed by two hosts is written once, in the form decided with the first host
            // that listed it.
            if (std::find(handled.begin(), handled.end(), file) != handled.end()) continue;
            handled.push_back(file);
            // Read afresh for every file: another process may have realized in between.
            catalog = load_catalog(store);
            const std::string form = host_of_target(file, host);
            CompiledBlock block = compile_rules(catalog, PROMOTION_SESSIONS, form);
            // Overwritten for each file, so the report ends with the ids of the last block
            // compiled; with no files it keeps the stored block's ids.
            report.ids = block.ids;
            if (write_one(file, block.text, form, failures)) report.targets.push_back(file);
        }
    }
    report.written = !report.targets.empty();
    if (report.written) {
        report.target = report.targets.front();
        Json fields = Json::object();
        // Not tied to a session, so the event uses "*" and records cause "install" instead of a
        // catalogue version.
        fields["session_id"] = "*";
        fields["patterns"] = report.ids;
        fields["target"] = report.target;
        fields["targets"] = report.targets;
        fields["automatic"] = false;
        fields["cause"] = "install";
        store.append_event(event_kind::compiled, fields);
    }
    report.reason = join(failures, "; ");
    return report;
}

// ---------------------------------------------------------------------------------------------
// Labels

Json TraitLabel::to_json() const {
    Json d = Json::object();
    d["id"] = id;
    d["name"] = name;
    d["sign"] = sign;
    return d;
}

std::vector<TraitLabel> trait_labels(const Catalog& catalog, const std::vector<std::string>& ids) {
    std::unordered_map<std::string_view, const Lesson*> lessons;
    std::unordered_map<std::string_view, const Pattern*> patterns;
    std::unordered_map<std::string_view, const Preserve*> keeps;
    std::unordered_map<std::string_view, const Candidate*> candidates;
    // emplace keeps the first entry for a repeated id, matching the first-entry rule of the
    // Catalog lookups.
    for (const Lesson& l : catalog.lessons) lessons.emplace(l.id, &l);
    for (const Pattern& p : catalog.patterns) patterns.emplace(p.id, &p);
    for (const Preserve& k : catalog.preserve) keeps.emplace(k.id, &k);
    for (const Candidate& c : catalog.candidates) candidates.emplace(c.key, &c);

    std::vector<TraitLabel> out;
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : ids) {
        // Repeated ids produce one label, at their first position; `seen` views the strings held
        // in `ids`.
        if (!seen.insert(id).second) continue;
        // A lesson id wins outright; an id that is both a pattern and a keep gives two labels;
        // candidates are matched by key; an unknown id is labelled with itself as negative.
        if (auto l = lessons.find(id); l != lessons.end()) {
            out.push_back({id, l->second->text, "lesson"});
            continue;
        }
        auto p = patterns.find(id);
        auto k = keeps.find(id);
        if (p != patterns.end()) out.push_back({id, p->second->name, "negative"});
        if (k != keeps.end()) out.push_back({id, k->second->text, "positive"});
        if (p != patterns.end() || k != keeps.end()) continue;
        if (auto c = candidates.find(id); c != candidates.end()) {
            out.push_back({id, c->second->first_class(), c->second->sign});
            continue;
        }
        out.push_back({id, id, "negative"});
    }
    return out;
}

}  // namespace quarn
