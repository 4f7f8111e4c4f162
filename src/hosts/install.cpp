#include "hosts/install.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>

#include "hosts/hook.hpp"
#include "hosts/host_files.hpp"
#include "hosts/launcher.hpp"
#include "hosts/shell_quote.hpp"
#include "realize/compile.hpp"
#include "store/lock.hpp"
#include "store/store.hpp"
#include "store/store_folder.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace quarn {

namespace {

using Node = JsonText::Node;
using Kind = JsonText::Kind;
constexpr Node NONE = JsonText::NONE;

std::string expand_home(const std::string& path, const std::string& home) {
    if (path == "~") return home;
    if (path.starts_with("~/")) return home + path.substr(1);
    return path;
}

// Absolute and without "." or ".." steps; links are not resolved, so a path stays the one the
// person named.
std::string absolute_path(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    if (ec) p = path;
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

UnusableSettings unusable(const std::string& path, const std::string& why) {
    return UnusableSettings(path + " cannot be used: " + why +
                            ". Nothing was written; mend the file or move it aside, then run quarn install again");
}

// ---------------------------------------------------------------------------------------------
// The plan: every file the install touches, read once, changed in memory, written at the end.

struct PlannedFile {
    std::string path;
    FileMode mode = FileMode::Shared;
    bool existed = false;
    std::string original;
    std::string text;

    bool changed() const { return existed ? text != original : !text.empty(); }
};

class Plan {
public:
    // The file at that path, read when it is first asked for. `ours` marks a file the engine
    // writes whole, whose content is not read. Throws FileError for a file that exists and cannot
    // be read, UnusableSettings for one that is not UTF-8.
    PlannedFile& file(const std::string& path, FileMode mode, bool ours = false) {
        for (auto& f : files_) {
            if (f->path == path) return *f;
        }
        auto f = std::make_unique<PlannedFile>();
        f->path = path;
        f->mode = mode;
        if (std::optional<std::string> text = read_file(path)) {
            f->existed = true;
            f->original = std::move(*text);
            if (!ours && !is_valid_utf8(f->original)) throw unusable(path, "it is not UTF-8 text");
        }
        f->text = f->original;
        files_.push_back(std::move(f));
        return *files_.back();
    }

    // Writes every changed file, in the order they were first asked for; a file the person keeps
    // from being written (read-only, or a link to nothing) refuses the whole install first.
    void commit() const {
        for (const auto& f : files_) {
            if (!f->changed() && !needs_mode(*f)) continue;
            struct stat st {};
            if (::lstat(f->path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
                const std::string target = link_target(f->path);
                if (::stat(target.c_str(), &st) != 0) {
                    throw unusable(f->path, "it is a symbolic link to " + target +
                                                ", which does not exist; quarn does not create it");
                }
            }
            if (::stat(f->path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0) {
                throw unusable(f->path, "it is read-only, as you made it; make it writable for quarn to change it");
            }
        }
        for (const auto& f : files_) {
            if (f->changed() || needs_mode(*f)) write_whole_file(f->path, f->text, f->mode);
        }
    }

private:
    static bool needs_mode(const PlannedFile& f) {
        if (f.mode != FileMode::Executable || f.text.empty()) return false;
        struct stat st {};
        if (::stat(f.path.c_str(), &st) != 0) return true;
        return (st.st_mode & 07777) != 0755;
    }

    std::vector<std::unique_ptr<PlannedFile>> files_;
};

// The file's JSON, whose top level must be an object; an empty file reads as {}.
JsonText settings_json(const PlannedFile& f, bool lenient) {
    const std::string text = trim(f.text).empty() ? std::string("{}\n") : f.text;
    std::optional<JsonText> doc;
    try {
        doc.emplace(text, lenient);
    } catch (const JsonError& e) {
        throw unusable(f.path, std::string("it is not valid JSON (") + e.what() + ")");
    }
    if (doc->kind(doc->root()) != Kind::Object) {
        throw unusable(f.path, "its top level is " + kind_name(doc->kind(doc->root())) + ", not an object");
    }
    return std::move(*doc);
}

// The object member of that name, created empty when missing; a member of another kind makes
// the file unusable.
Node object_member(const PlannedFile& f, JsonText& doc, Node parent, std::string_view key, const std::string& where) {
    const Node n = doc.member(parent, key);
    if (n == NONE) {
        doc.set(parent, key, Json::object());
        return doc.member(parent, key);
    }
    if (doc.kind(n) != Kind::Object) throw unusable(f.path, where + " is " + kind_name(doc.kind(n)) + ", not an object");
    return n;
}

// ---------------------------------------------------------------------------------------------
// What every host's entries share

// One written command to run after the install, and the record it belongs to.
struct Check {
    std::string record;
    std::string command;
};

struct Wiring {
    explicit Wiring(const Settings& s) : settings(s) {}

    const Settings& settings;
    std::string project;
    std::string launcher;
    std::vector<std::string> engine;      // the engine command
    std::vector<std::string> store_args;  // "--store" and the store, or nothing
    int timeout = DEFAULT_HOOK_TIMEOUT;
    Plan plan;
    std::vector<Check> checks;
    std::vector<std::string> notices;

    // The engine command, the store arguments and the subcommand.
    std::vector<std::string> words(const char* subcommand) const {
        std::vector<std::string> w = engine;
        w.insert(w.end(), store_args.begin(), store_args.end());
        w.emplace_back(subcommand);
        return w;
    }
    std::string in_project(const char* rel) const { return path_join(project, rel); }
    std::string in_home(const char* rel) const {
        if (settings.home.empty()) {
            throw QuarnError(std::string("the home folder is not known, so ~/") + rel + " cannot be written; set HOME");
        }
        return path_join(settings.home, rel);
    }
};

Json string_list(std::vector<std::string>::const_iterator from, std::vector<std::string>::const_iterator to) {
    Json out = Json::array();
    for (auto it = from; it != to; ++it) out.push_back(*it);
    return out;
}

Json all_tools() {
    Json tools = Json::array();
    tools.push_back("*");
    return tools;
}

// A server entry: {type?, command, args, tools?}.
Json server_entry(const std::vector<std::string>& words, const char* type, bool tools) {
    Json e = Json::object();
    if (type) e["type"] = type;
    e["command"] = words.front();
    e["args"] = string_list(words.begin() + 1, words.end());
    if (tools) e["tools"] = all_tools();
    return e;
}

// Stale: its "command" differs from the first word, or its "args" (none counts as empty) from
// the rest, each compared as text.
bool entry_stale(const JsonText& doc, Node entry, const std::vector<std::string>& words) {
    const Node c = doc.member(entry, "command");
    if (c == NONE || doc.text_of(c) != words.front()) return true;
    const Node a = doc.member(entry, "args");
    std::vector<std::string> args;
    if (a != NONE) {
        if (doc.kind(a) != Kind::Array) return true;
        for (Node x : doc.items(a)) args.push_back(doc.text_of(x));
    }
    return !std::equal(args.begin(), args.end(), words.begin() + 1, words.end());
}

// Sets only the members the engine owns in an existing entry.
void set_command_args(JsonText& doc, std::initializer_list<std::string_view> path, const std::vector<std::string>& words) {
    doc.set(doc.at(path), "command", Json(words.front()));
    doc.set(doc.at(path), "args", string_list(words.begin() + 1, words.end()));
}

// The hook words from the text of a project's .mcp.json (see hook_command).
std::vector<std::string> hook_words_from(const std::string& mcp_text) {
    std::vector<std::string> words;
    try {
        const JsonText doc(mcp_text);
        const Node entry = doc.at({"mcpServers", "quarn"});
        if (entry != NONE && doc.kind(entry) == Kind::Object) {
            const Node c = doc.member(entry, "command");
            const Node a = doc.member(entry, "args");
            if (c != NONE && doc.kind(c) == Kind::String && (a == NONE || doc.kind(a) == Kind::Array)) {
                words.push_back(doc.text_of(c));
                for (Node x : doc.items(a)) words.push_back(doc.text_of(x));
            }
        }
    } catch (const JsonError&) {
        words.clear();
    }
    if (words.empty() || words.front().empty()) return {"quarn", "hook"};
    if (words.size() > 1 && words.back() == "mcp") {
        words.back() = "hook";
    } else {
        words.emplace_back("hook");
    }
    return words;
}

// A recognised hook command that is the engine's own, written by an earlier install: its first
// word is the launcher or a file named "quarn", or it is the command of now joined without
// quoting, as older installs wrote it. Anything else that merely looks like it is the person's.
bool engine_hook(const Wiring& w, const std::string& command, const std::vector<std::string>& words) {
    const std::string t = trim(command);
    if (t == join(words, " ")) return true;
    const std::optional<std::string> first = shell_first_word(t);
    if (!first || first->empty()) return false;
    if (*first == w.launcher) return true;
    if (!w.launcher.empty() && resolve_path(expand_home(*first, w.settings.home)) == resolve_path(w.launcher)) return true;
    const std::string name = file_name(*first);
    return name == "quarn" || name == "quarn.exe";
}

Json left_alone(const char* event, const std::string& command) {
    Json one = Json::object();
    one["event"] = event;
    one["command"] = command;
    return one;
}

// ---------------------------------------------------------------------------------------------
// Claude Code

// The project's .mcp.json: the "quarn" server's command and args.
Json wire_claude_mcp(Wiring& w) {
    PlannedFile& f = w.plan.file(w.in_project(".mcp.json"), FileMode::Shared);
    JsonText doc = settings_json(f, false);
    const std::vector<std::string> words = w.words("mcp");
    const Node servers = object_member(f, doc, doc.root(), "mcpServers", "\"mcpServers\"");
    const Node entry = doc.member(servers, "quarn");
    bool added = false;
    bool updated = false;
    if (entry == NONE || doc.kind(entry) != Kind::Object) {
        doc.set(servers, "quarn", server_entry(words, nullptr, false));
        added = true;
    } else if (entry_stale(doc, entry, words)) {
        set_command_args(doc, {"mcpServers", "quarn"}, words);
        updated = true;
    }
    f.text = doc.text();
    const std::string command = shell_join(words);
    w.checks.push_back({"mcp", command});
    Json r = Json::object();
    r["mcp"] = f.path;
    r["added"] = added;
    r["updated"] = updated;
    r["command"] = command;
    return r;
}

// Adds the text to the list at parent.key (made when missing). True when it was not there.
bool ensure_listed(PlannedFile& f, JsonText& doc, Node parent, const std::string& key, const std::string& value) {
    const Node list = doc.member(parent, key);
    if (list == NONE) {
        doc.set(parent, key, Json::array({value}));
        return true;
    }
    if (doc.kind(list) != Kind::Array) throw unusable(f.path, "\"" + key + "\" is " + kind_name(doc.kind(list)) + ", not a list");
    for (const Node item : doc.items(list)) {
        if (doc.kind(item) == Kind::String && doc.text_of(item) == value) return false;
    }
    doc.append(list, Json(value));
    return true;
}

// The person's own .claude/settings.local.json (kept out of the repository by Claude Code): the
// project's quarn server approved and its tools allowed, so that an interactive session connects
// to it without a dialog that defaults to not using it, and a held stop can be answered.
Json wire_claude_local(Wiring& w) {
    PlannedFile& f = w.plan.file(w.in_project(".claude/settings.local.json"), FileMode::Shared);
    JsonText doc = settings_json(f, false);
    const bool approved = ensure_listed(f, doc, doc.root(), "enabledMcpjsonServers", "quarn");
    const Node permissions = object_member(f, doc, doc.root(), "permissions", "\"permissions\"");
    const bool allowed = ensure_listed(f, doc, permissions, "allow", "mcp__quarn");
    f.text = doc.text();
    Json r = Json::object();
    r["settings"] = f.path;
    r["approved"] = approved;
    r["allowed"] = allowed;
    return r;
}

// The project's .claude/settings.json: one group per event running the hook command.
Json wire_claude_hooks(Wiring& w) {
    // The same command as the server, read back from the .mcp.json just planned.
    const std::vector<std::string> words = hook_words_from(w.plan.file(w.in_project(".mcp.json"), FileMode::Shared).text);
    const std::string command = shell_join(words);

    PlannedFile& f = w.plan.file(w.in_project(".claude/settings.json"), FileMode::Shared);
    JsonText doc = settings_json(f, false);
    const Node hooks = object_member(f, doc, doc.root(), "hooks", "\"hooks\"");
    Json added = Json::array();
    Json updated = Json::array();
    Json left = Json::array();
    for (const char* event : HOOK_EVENTS) {
        const Node list = doc.member(hooks, event);
        if (list != NONE && doc.kind(list) != Kind::Array) {
            throw unusable(f.path, "\"hooks\".\"" + std::string(event) + "\" is " + kind_name(doc.kind(list)) + ", not a list");
        }
        bool present = false;
        std::vector<std::pair<std::size_t, std::size_t>> stale;
        const std::vector<Node> groups = doc.items(list);
        for (std::size_t g = 0; g < groups.size(); ++g) {
            // Groups and entries that are not objects are the person's and stay as they are.
            const std::vector<Node> entries = doc.items(doc.member(groups[g], "hooks"));
            for (std::size_t k = 0; k < entries.size(); ++k) {
                const Node c = doc.member(entries[k], "command");
                if (c == NONE || doc.kind(c) != Kind::String) continue;
                const std::string cmd = doc.text_of(c);
                if (!is_quarn_hook(cmd)) continue;
                if (trim(cmd) == command) {
                    present = true;
                } else if (engine_hook(w, cmd, words)) {
                    present = true;
                    stale.emplace_back(g, k);
                } else {
                    left.push_back(left_alone(event, cmd));
                }
            }
        }
        // Only "command" changes in an entry of the engine's; its timeout and the rest stay.
        for (const auto& [g, k] : stale) {
            const Node group = doc.items(doc.member(hooks, event))[g];
            const Node entry = doc.items(doc.member(group, "hooks"))[k];
            doc.replace(doc.member(entry, "command"), Json(command));
        }
        if (!stale.empty()) updated.push_back(event);
        if (!present) {
            Json hook = Json::object();
            hook["type"] = "command";
            hook["command"] = command;
            hook["timeout"] = w.timeout;
            Json entries = Json::array();
            entries.push_back(hook);
            Json group = Json::object();
            group["matcher"] = "";
            group["hooks"] = entries;
            const Node now = doc.member(hooks, event);
            if (now == NONE) {
                Json groups_list = Json::array();
                groups_list.push_back(group);
                doc.set(hooks, event, groups_list);
            } else {
                doc.append(now, group);
            }
            added.push_back(event);
        }
    }
    f.text = doc.text();
    w.checks.push_back({"hooks", command});
    Json r = Json::object();
    r["settings"] = f.path;
    r["command"] = command;
    r["added"] = added;
    r["updated"] = updated;
    r["left_alone"] = left;
    r["note"] = CLAUDE_HOOKS_NOTE;
    return r;
}

// ---------------------------------------------------------------------------------------------
// Cursor

// A Cursor hook entry of the engine's: it runs the project's wrapper.
bool cursor_wrapper_command(const Wiring& w, const std::string& command) {
    std::optional<std::string> first = shell_first_word(trim(command));
    if (!first) return false;
    std::string p = *first;
    while (p.starts_with("./")) p = p.substr(2);
    return p == CURSOR_WRAPPER || *first == w.in_project(CURSOR_WRAPPER);
}

Json wire_cursor(Wiring& w) {
    const std::vector<std::string> words = w.words("mcp");

    // The user-level server: Cursor starts the servers of the user's file, and one engine with
    // one store can serve every project.
    PlannedFile& user = w.plan.file(w.in_home(".cursor/mcp.json"), FileMode::Private);
    JsonText udoc = settings_json(user, false);
    const Node servers = object_member(user, udoc, udoc.root(), "mcpServers", "\"mcpServers\"");
    const Node entry = udoc.member(servers, "quarn");
    bool mcp_added = false;
    bool mcp_updated = false;
    if (entry == NONE || udoc.kind(entry) != Kind::Object) {
        udoc.set(servers, "quarn", server_entry(words, nullptr, false));
        mcp_added = true;
    } else if (entry_stale(udoc, entry, words)) {
        set_command_args(udoc, {"mcpServers", "quarn"}, words);
        mcp_updated = true;
    }
    user.text = udoc.text();
    w.checks.push_back({"cursor", shell_join(words)});

    // No project entry may contradict the user-level one.
    bool removed = false;
    PlannedFile& project_mcp = w.plan.file(w.in_project(".cursor/mcp.json"), FileMode::Shared);
    if (project_mcp.existed && !trim(project_mcp.text).empty()) {
        std::optional<JsonText> pdoc;
        try {
            pdoc.emplace(project_mcp.text, true);
        } catch (const JsonError& e) {
            throw unusable(project_mcp.path, std::string("it is not valid JSON (") + e.what() + ")");
        }
        const Node ps = pdoc->at({"mcpServers"});
        if (ps != NONE && pdoc->kind(ps) == Kind::Object && pdoc->member(ps, "quarn") != NONE) {
            pdoc->remove(ps, "quarn");
            project_mcp.text = pdoc->text();
            removed = true;
        }
    }

    // Cursor names one executable file per hook entry, not a command line.
    PlannedFile& wrapper = w.plan.file(w.in_project(CURSOR_WRAPPER), FileMode::Executable, true);
    wrapper.text = "#!/bin/sh\n# QUARN hook for Cursor. Written by `quarn install`; stdin in, stdout out.\nexec " +
                   shell_join(w.words("hook")) + "\n";
    w.checks.push_back({"cursor", CURSOR_HOOK_COMMAND});

    PlannedFile& hf = w.plan.file(w.in_project(".cursor/hooks.json"), FileMode::Shared);
    JsonText hdoc = settings_json(hf, false);
    if (hdoc.member(hdoc.root(), "version") == NONE) hdoc.set(hdoc.root(), "version", Json(1));
    const Node hooks = object_member(hf, hdoc, hdoc.root(), "hooks", "\"hooks\"");
    Json added = Json::array();
    Json left = Json::array();
    for (const char* event : {"beforeSubmitPrompt", "stop"}) {
        const Node list = hdoc.member(hooks, event);
        if (list != NONE && hdoc.kind(list) != Kind::Array) {
            throw unusable(hf.path, "\"hooks\".\"" + std::string(event) + "\" is " + kind_name(hdoc.kind(list)) + ", not a list");
        }
        bool present = false;
        for (Node e : hdoc.items(list)) {
            const Node c = hdoc.member(e, "command");
            if (c == NONE || hdoc.kind(c) != Kind::String) continue;
            const std::string cmd = hdoc.text_of(c);
            if (cursor_wrapper_command(w, cmd)) {
                present = true;
            } else if (cmd.find("quarn-hook") != std::string::npos) {
                left.push_back(left_alone(event, cmd));
            }
        }
        if (!present) {
            Json one = Json::object();
            one["command"] = CURSOR_HOOK_COMMAND;
            if (list == NONE) {
                Json entries = Json::array();
                entries.push_back(one);
                hdoc.set(hooks, event, entries);
            } else {
                hdoc.append(list, one);
            }
            added.push_back(event);
        }
    }
    hf.text = hdoc.text();

    Json r = Json::object();
    r["mcp"] = user.path;
    r["mcp_added"] = mcp_added;
    r["mcp_updated"] = mcp_updated;
    r["project_mcp_removed"] = removed;
    r["hooks"] = hf.path;
    r["added"] = added;
    r["left_alone"] = left;
    r["wrapper"] = wrapper.path;
    r["note"] = CURSOR_NOTE;
    return r;
}

// ---------------------------------------------------------------------------------------------
// Copilot

Json wire_copilot(Wiring& w) {
    const std::vector<std::string> words = w.words("mcp");

    // The project's .mcp.json, which Claude Code reads and validates too: "stdio", a transport
    // type both hosts accept.
    PlannedFile& pf = w.plan.file(w.in_project(".mcp.json"), FileMode::Shared);
    JsonText doc = settings_json(pf, false);
    const Node servers = object_member(pf, doc, doc.root(), "mcpServers", "\"mcpServers\"");
    Node entry = doc.member(servers, "quarn");
    bool mcp_added = false;
    if (entry == NONE || doc.kind(entry) != Kind::Object) {
        doc.set(servers, "quarn", server_entry(words, "stdio", true));
        mcp_added = true;
    } else {
        const Node type = doc.member(entry, "type");
        if (type == NONE) {
            doc.set(entry, "type", Json("stdio"));
            mcp_added = true;
        } else if (doc.kind(type) == Kind::String && doc.text_of(type) == "local") {
            // "local" was written by earlier installs; Claude Code refuses the entry with it.
            doc.replace(type, Json("stdio"));
            mcp_added = true;
        }
        entry = doc.at({"mcpServers", "quarn"});
        if (doc.member(entry, "tools") == NONE) {
            doc.set(entry, "tools", all_tools());
            mcp_added = true;
        }
        entry = doc.at({"mcpServers", "quarn"});
        if (entry_stale(doc, entry, words)) {
            set_command_args(doc, {"mcpServers", "quarn"}, words);
            mcp_added = true;
        }
    }
    pf.text = doc.text();
    w.checks.push_back({"copilot", shell_join(words)});

    // The user's Copilot file: only the members the engine owns.
    PlannedFile& uf = w.plan.file(w.in_home(".copilot/mcp-config.json"), FileMode::Private);
    JsonText udoc = settings_json(uf, false);
    const Node us = object_member(uf, udoc, udoc.root(), "mcpServers", "\"mcpServers\"");
    Node ue = udoc.member(us, "quarn");
    bool user_written = false;
    bool user_added = false;
    if (ue == NONE || udoc.kind(ue) != Kind::Object) {
        udoc.set(us, "quarn", server_entry(words, "local", true));
        user_written = true;
        user_added = true;
    } else if (entry_stale(udoc, ue, words)) {
        set_command_args(udoc, {"mcpServers", "quarn"}, words);
        ue = udoc.at({"mcpServers", "quarn"});
        if (udoc.member(ue, "type") == NONE) udoc.set(ue, "type", Json("local"));
        ue = udoc.at({"mcpServers", "quarn"});
        if (udoc.member(ue, "tools") == NONE) udoc.set(ue, "tools", all_tools());
        user_written = true;
    }
    uf.text = udoc.text();

    // VS Code's file is often JSON with comments: read tolerantly, never change an existing
    // entry, and with comments in the file hand the entry to the person instead of rewriting it.
    PlannedFile& vf = w.plan.file(w.in_project(".vscode/mcp.json"), FileMode::Shared);
    JsonText vdoc = settings_json(vf, true);
    Node vs = vdoc.member(vdoc.root(), "servers");
    if (vs != NONE && vdoc.kind(vs) != Kind::Object) {
        throw unusable(vf.path, "\"servers\" is " + kind_name(vdoc.kind(vs)) + ", not an object");
    }
    const Json ventry = server_entry(words, "stdio", false);
    bool vscode_added = false;
    Json by_hand;
    if (vs != NONE && vdoc.member(vs, "quarn") != NONE) {
        // The person's entry stays as it is.
    } else if (vdoc.has_comments()) {
        by_hand = Json::object();
        by_hand["quarn"] = ventry;
        w.notices.push_back(vf.path + " holds comments, so it was left as it is; add this under \"servers\": " +
                            write_json(by_hand, {-1, false, false}));
    } else {
        vs = object_member(vf, vdoc, vdoc.root(), "servers", "\"servers\"");
        vdoc.set(vs, "quarn", ventry);
        vf.text = vdoc.text();
        vscode_added = true;
    }

    // The engine's own hooks file, written whole.
    PlannedFile& hf = w.plan.file(w.in_project(".github/hooks/quarn.json"), FileMode::Shared, true);
    Json events = Json::object();
    for (const char* event : {"sessionStart", "userPromptSubmitted", "agentStop"}) {
        const std::string bash = shell_join(w.words("hook")) + " --event " + event;
        Json e = Json::object();
        e["type"] = "command";
        e["bash"] = bash;
        e["timeoutSec"] = w.timeout;
        Json list = Json::array();
        list.push_back(e);
        events[event] = list;
        w.checks.push_back({"copilot", bash});
    }
    Json hooks_file = Json::object();
    hooks_file["version"] = 1;
    hooks_file["hooks"] = events;
    hf.text = json_file_text(hooks_file);

    Json r = Json::object();
    r["mcp_added"] = mcp_added;
    if (user_written) {
        r["user_mcp"] = uf.path;
        r["user_mcp_added"] = user_added;
    }
    r["vscode_mcp_added"] = vscode_added;
    if (!by_hand.is_null()) r["vscode_mcp_entry"] = by_hand;
    r["mcp"] = pf.path;
    r["vscode_mcp"] = vf.path;
    r["hooks"] = hf.path;
    r["rules"] = rules_path(w.project, "copilot");
    r["note"] = COPILOT_NOTE;
    return r;
}

// ---------------------------------------------------------------------------------------------
// Checking what was written

// Runs one written command the way a host does: through sh, in the project, with empty standard
// input. Nothing when it exited 0 and printed nothing; else why not.
std::optional<std::string> run_once(const std::string& command, const std::string& folder) {
    ProcessOptions o;
    o.args = {"/bin/sh", "-c", command};
    o.cwd = folder;
    o.timeout = VERIFY_SECONDS;
    o.kill_grace = 1.0;
    o.linger = 0.5;
    try {
        const ProcessResult r = run_process(o);
        if (r.timed_out) return "it did not end within " + std::to_string(static_cast<int>(VERIFY_SECONDS)) + " seconds";
        if (r.status == 0 && r.out.empty() && r.err.empty()) return std::nullopt;
        std::string why = "it ended with status " + std::to_string(r.status);
        const std::string output = trim(r.out + r.err);
        if (!output.empty()) why += " and printed: " + visible_controls(cp_prefix(output, 300));
        return why;
    } catch (const ProcessError& e) {
        return "it could not be started: " + e.reason();
    }
}

}  // namespace

std::vector<std::string> store_arguments(const std::optional<std::string>& store, const Settings& settings) {
    if (!store || trim(*store).empty()) return {};
    return {"--store", absolute_path(expand_home(*store, settings.home))};
}

std::vector<std::string> hook_command(const std::string& project) {
    std::optional<std::string> text;
    try {
        text = read_file(path_join(project, ".mcp.json"));
    } catch (const FileError&) {
        text.reset();
    }
    return hook_words_from(text ? *text : std::string());
}

InstallResult install(const InstallRequest& request, const Settings& settings, const std::string& argv0) {
    const std::string& host = request.host;
    const bool claude = host == "claude_code" || host == "both" || host == "all";
    const bool cursor = host == "cursor" || host == "both" || host == "all";
    const bool copilot = host == "copilot" || host == "all";
    if (!claude && !cursor && !copilot) {
        throw QuarnError("unknown host '" + host + "': choose claude_code, cursor, copilot, both or all");
    }
    const std::string project = absolute_path(expand_home(request.project, settings.home));
    if (!dir_exists(project)) throw QuarnError("the project folder " + project + " does not exist");

    Wiring w(settings);
    w.project = project;
    w.launcher = launcher_path(settings);
    w.engine = quarn_command(settings, argv0);
    w.store_args = store_arguments(request.store, settings);
    w.timeout = request.timeout;

    // Everything is planned before anything is written: a file that cannot be used stops the
    // install with every file as it was.
    Json record = Json::object();
    record["project"] = project;
    record["host"] = host;
    if (claude) {
        record["mcp"] = wire_claude_mcp(w);
        record["hooks"] = wire_claude_hooks(w);
        record["approval"] = wire_claude_local(w);
        record["next"] = CLAUDE_NEXT;
    }
    if (cursor) record["cursor"] = wire_cursor(w);
    if (copilot) record["copilot"] = wire_copilot(w);
    w.plan.commit();

    const std::string root = w.store_args.empty() ? path_join(project, ".quarn") : w.store_args[1];
    create_store_folder(root);
    const Store store(root);
    store.ensure();
    std::vector<std::string> hosts;
    if (claude) hosts.emplace_back("claude_code");
    if (cursor) hosts.emplace_back("cursor");
    if (copilot) hosts.emplace_back("copilot");
    CompileReport report;
    {
        // Loading may seed the catalogue of a new store.
        StoreLock lock(store);
        report = compile_into(store, project, hosts);
    }
    record["rules"] = report.to_json();

    InstallResult result;
    if (request.verify) {
        std::map<std::string, std::optional<std::string>> ran;
        std::map<std::string, bool> verified;
        for (const Check& c : w.checks) {
            auto it = ran.find(c.command);
            const bool first_run = it == ran.end();
            if (first_run) it = ran.emplace(c.command, run_once(c.command, project)).first;
            bool& clean = verified.try_emplace(c.record, true).first->second;
            if (!it->second) continue;
            clean = false;
            if (first_run) {
                w.notices.push_back("the written command " + c.command + " did not run cleanly in " + project + ": " +
                                    *it->second);
            }
        }
        for (const auto& [key, clean] : verified) {
            if (record.contains(key)) record[key]["verified"] = clean;
        }
    }
    result.record = std::move(record);
    result.notices = std::move(w.notices);
    return result;
}

}  // namespace quarn
