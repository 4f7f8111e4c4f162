/*
 * Gives tests two scope-bound guards and two file helpers. EnvGuard changes one environment
 * variable and puts back its earlier value, or its absence, when destroyed. StateDb opens or
 * creates a SQLite file, by default with the composerHeaders and cursorDiskKV tables, and inserts
 * rows through prepared statements that are finalized before any error is thrown. Neither guard
 * can be copied, so each restore or close happens once. set_file_mtime and make_dir let tests fix
 * the modification order and the folder layout that the listing code reads.
 */
#pragma once
// Helpers of the Cursor, Copilot and listing tests: environment settings scoped to one test, and
// small Cursor state stores built with SQLite itself.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/test_support.hpp"
#include "util/json.hpp"

namespace quarn::testing {

// Sets (or, with nothing, removes) an environment variable for the guard's lifetime.
class EnvGuard {
public:
    EnvGuard(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        // The earlier value is copied into old_ before setenv or unsetenv runs, because a later
        // change to the environment may invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ~EnvGuard() {
        // A variable that was unset at construction is removed again rather than set to an empty
        // string, so the environment ends as it was found.
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    // A copy would restore the same variable a second time, possibly over a newer guard's value.
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::string name_;
    // Empty when the variable did not exist at construction.
    std::optional<std::string> old_;
};

// A writable SQLite file in Cursor's state-store shape (or any other shape through exec).
class StateDb {
public:
    explicit StateDb(const std::string& path, bool cursor_schema = true) : path_(path) {
        // sqlite3_open creates the file but not missing folders, so the parent folders are made
        // first.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot create " + path);
        if (cursor_schema) {
            exec("CREATE TABLE composerHeaders (composerId TEXT, value TEXT, isSubagent INTEGER)");
            // ON CONFLICT REPLACE makes a second kv call with the same key replace the row, so
            // only the last value stays.
            exec("CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
        }
    }
    // Rows stay in the file after closing, so a store closed at the end of a scope can be read by
    // code that opens it afterwards.
    ~StateDb() { sqlite3_close(db_); }
    StateDb(const StateDb&) = delete;
    StateDb& operator=(const StateDb&) = delete;

    const std::string& path() const { return path_; }
    sqlite3* handle() { return db_; }

    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string m = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error("sql failed: " + m + " in " + sql);
        }
    }

    // Without is_subagent the column holds SQL NULL, which is distinct from 0.
    void header(const std::string& id, const std::string& value, std::optional<int> is_subagent = std::nullopt) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db_, "INSERT INTO composerHeaders VALUES (?, ?, ?)", -1, &st, nullptr);
        // SQLITE_TRANSIENT makes SQLite take its own copy at once, so the bound strings need not
        // outlive the call.
        sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, value.c_str(), -1, SQLITE_TRANSIENT);
        if (is_subagent) sqlite3_bind_int(st, 3, *is_subagent);
        else sqlite3_bind_null(st, 3);
        step(st);
    }

    // Stores a value as text, or as bytes when `blob`.
    void kv(const std::string& key, const std::string& value, bool blob = false) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db_, "INSERT INTO cursorDiskKV VALUES (?, ?)", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        // The byte count is passed explicitly, so embedded NUL bytes are stored and not cut off.
        if (blob) sqlite3_bind_blob(st, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        else sqlite3_bind_text(st, 2, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        step(st);
    }
    // The JSON is always stored as text, never as a blob.
    void kv(const std::string& key, const Json& value) { kv(key, value.dump()); }

private:
    void step(sqlite3_stmt* st) {
        int rc = sqlite3_step(st);
        // Finalizing before the check releases the statement even when the insert throws.
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) throw std::runtime_error(std::string("insert failed: ") + sqlite3_errmsg(db_));
    }
    std::string path_;
    sqlite3* db_ = nullptr;
};

// Sets a file's modification time (seconds since the epoch).
inline void set_file_mtime(const std::string& path, double seconds) {
    struct timeval tv[2];
    // The access time (tv[0]) and the modification time (tv[1]) get the same value. For 100.25
    // this gives tv_sec 100 and tv_usec 250000.
    tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(seconds);
    tv[0].tv_usec = tv[1].tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv[0].tv_sec)) * 1e6);
    if (::utimes(path.c_str(), tv) != 0) throw std::runtime_error("utimes failed on " + path);
}

// A folder that already exists is not an error.
inline void make_dir(const std::string& path) { std::filesystem::create_directories(path); }

}  // namespace quarn::testing
