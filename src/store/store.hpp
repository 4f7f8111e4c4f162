#pragma once
// The store: one folder of plain files that holds all state. Whole files are replaced by
// atomic_write; logs grow by whole appended lines; nothing is locked and nothing is cached.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/session.hpp"
#include "store/event_log.hpp"
#include "store/layout.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace quarn {

// Alias session id -> canonical session id, sorted by id.
using AliasMap = std::map<std::string, std::string>;

// A save that would replace a stored session having turns with a reading of another file that
// has none.
class SessionKept : public QuarnError {
public:
    using QuarnError::QuarnError;
};

class Store {
public:
    // The root is used as given (relative to the current directory when relative).
    explicit Store(std::string root);
    // The root of a command: the given path when not empty, else the QUARN_HOME setting (trimmed,
    // "~" expanded) when not empty, else ./.quarn.
    static Store open(const std::string& given, const std::string& quarn_home);
    static std::string default_root(const std::string& quarn_home);
    // The root for a process a host starts (a hook, the MCP server), which may run in any folder of
    // the project (the host started in a subfolder, the agent moved with `cd`). In this order: the
    // given path; the QUARN_HOME setting; the store of the first project folder the host names
    // (its project variable) that holds one; the nearest store in `cwd` or a folder above it; the
    // first named project folder's ./.quarn; ./.quarn.
    static std::string root_for_host(const std::string& given, const std::string& quarn_home,
                                     const std::vector<std::string>& project_dirs, const std::string& cwd);
    // The store a project folder uses, when it says: the `--store` of the quarn server that
    // installation wrote into the project's .mcp.json, else the project's own ./.quarn when that is
    // a store. Nothing when the project names none (the store of whoever disposes is then its own).
    static std::optional<std::string> project_store(const std::string& project);
    // True when this store is not the one the project folder uses (project_store names another).
    bool foreign_to(const std::string& project) const;
    // True when the folder is a store (it holds a store's own files, not only its name).
    static bool is_store(const std::string& root);

    const std::string& root() const { return layout_.root(); }
    // The store's files and folders by name.
    const StoreLayout& layout() const { return layout_; }

    // The file of the kind kept for a session id, to read: where id_stem names it, or where a store
    // written before named it when it is still there (the id is not its own stem and the session
    // document under the older name holds this id).
    std::string id_file(IdFile kind, const std::string& session_id) const;
    // The same, to write: files of the id still under the older name are moved to their own names
    // first, so a rewrite leaves every file of the id where id_stem names it.
    std::string id_file_for_write(IdFile kind, const std::string& session_id) const;
    bool has_session(const std::string& session_id) const;

    std::string sessions() const;
    std::string reflections() const;
    std::string findings() const;
    std::string progress_dir() const;
    std::string catalog_path() const;
    std::string memory_path() const;
    std::string compiled_path() const;
    std::string aliases_path() const;
    std::string paths_path() const;
    std::string keys_path() const;
    std::string filing_path() const;
    std::string hooks_log_path() const;
    std::string hooks_dir() const;

    void ensure() const;

    // Removes temporary files of whole-file writes (".<name>.<pid>.<n>.tmp") older than the given age
    // from the store's folders: a writer killed in the middle of a write leaves one behind, and
    // it can be as large as a session. Returns how many were removed; failures are ignored.
    std::size_t sweep_temporaries(double older_than_seconds = 3600) const;

    std::string save_session(const Session& session) const;
    // The same, with the session document already written by session_document(session).
    std::string save_session(const Session& session, const std::string& document) const;
    // The same with the document given in pieces, written one after the other.
    std::string save_session(const Session& session, const std::vector<std::string_view>& document) const;
    std::optional<Json> load_session(const std::string& session_id) const;
    // The stored session read straight into the model (what Session::from_dict gives for
    // load_session's document). Nothing when it is not stored; JsonError or SessionDocumentError
    // when the file is not a session document.
    std::optional<Session> load_session_record(const std::string& session_id) const;
    // The ids of the stored sessions, in the order of their files' names.
    std::vector<std::string> list_sessions() const;
    // The transcript a stored session was read from ("source_path"), read from the head of its
    // document without parsing the turns; empty when it is not stored or names none.
    std::string session_source_path(const std::string& session_id) const;

    std::string save_reflection(const std::string& session_id, const Json& document,
                                const std::string& raw_text = "", const std::string& malformed = "") const;
    std::optional<Json> load_reflection(const std::string& session_id) const;
    std::vector<std::string> list_reflections() const;
    std::string reflection_history_path(const std::string& session_id) const;
    std::vector<Json> reflection_history(const std::string& session_id) const;

    std::string save_findings(const std::string& session_id, const std::vector<Json>& rows) const;
    std::string append_findings(const std::string& session_id, const std::vector<Json>& rows) const;
    std::vector<Json> load_findings(const std::string& session_id) const;
    // Every row of every findings file, files in sorted name order, read one line at a time (the
    // history only grows; it is never held whole).
    void for_each_finding(const std::function<void(const Json&)>& visit) const;
    std::vector<Json> all_findings() const;

    // Progress of the whole conversation folded over its files; an empty object when none.
    Json load_progress(const std::string& session_id) const;
    std::string save_progress(const std::string& session_id, Json document) const;

    std::optional<Json> load_catalog_doc() const;
    std::string save_catalog_doc(const Json& document) const;
    std::string save_compiled(const std::string& text) const;

    // Appends {at, event, build, ...fields} as one line and returns it. `fields` is an object.
    Json append_event(const std::string& kind, const Json& fields = Json::object()) const;
    std::vector<Json> events() const;

    // One line of hooks.log: now_iso, a blank and the message. Failures to write are ignored.
    void log_hook(const std::string& message) const;

    AliasMap load_aliases() const;
    std::string save_aliases(const AliasMap& aliases) const;
    AliasMap refresh_aliases() const;
    Json load_paths() const;
    std::map<std::string, std::string> load_conversation_keys() const;
    std::string link_session(const Session& session) const;

    std::string canonical(const std::string& session_id) const;
    std::vector<std::string> conversation_of(const std::string& session_id) const;
    std::vector<Json> conversation_findings(const std::string& session_id) const;
    std::vector<Json> conversation_reflections(const std::string& session_id) const;

private:
    std::optional<std::string> older_stem_holding(const std::string& session_id) const;
    StoreLayout layout_;
};

}  // namespace quarn
