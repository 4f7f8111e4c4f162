/*
 * Implements the read-only SQLite reader. sqlite_readonly_uri turns a file path into an absolute
 * URI with mode=ro, and the constructor opens that URI and sets the busy time-out. query_views
 * prepares, binds and steps one statement, handing each row out as views into SQLite's buffers.
 * query copies those views into owned strings row by row, and all gathers every copied row. Each
 * failure becomes a SqliteError carrying the database's message.
 */
#include "util/sqlite.hpp"

#include <sqlite3.h>

#include <filesystem>

namespace quarn {

namespace {

// Uses the connection's message when there is a connection, else the generic text for the code. A
// null text falls back to the number.
std::string message_of(sqlite3* db, int rc) {
    const char* m = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return m ? std::string(m) : std::string("error ") + std::to_string(rc);
}

// Finalises the statement on every path out.
struct Statement {
    sqlite3_stmt* stmt = nullptr;
    // sqlite3_finalize accepts null, so a failed prepare is covered as well.
    ~Statement() { sqlite3_finalize(stmt); }
};

}  // namespace

std::string sqlite_readonly_uri(const std::string& path) {
    std::error_code ec;
    // Uses the non-throwing form; when absolute() fails, the path is used as given.
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    std::string p = ec ? path : abs.lexically_normal().string();
    std::string out = "file:";
    // An absolute path goes after an empty authority, so a path starting "//" is never read
    // as a host name.
    if (!p.empty() && p[0] == '/') out += "//";
    for (char c : p) {
        switch (c) {
            case '%': out += "%25"; break;
            case '?': out += "%3f"; break;
            case '#': out += "%23"; break;
            default: out += c;
        }
    }
    out += "?mode=ro";
    return out;
}

SqliteReader::SqliteReader(const std::string& path, int busy_timeout_ms) : path_(path) {
    std::string uri = sqlite_readonly_uri(path);
    // Without SQLITE_OPEN_URI, the "file:" string would be taken as a plain file name.
    int rc = sqlite3_open_v2(uri.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) {
        // The message is read before closing because it comes from the failed handle.
        // sqlite3_open_v2 may hand back a handle even on failure, and that handle still has to be
        // closed.
        std::string why = message_of(db_, rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw SqliteError("could not open the database " + path + ": " + why + ".");
    }
    // A step waits up to this many milliseconds for a lock held by the writer before it reports
    // busy.
    sqlite3_busy_timeout(db_, busy_timeout_ms);
}

SqliteReader::~SqliteReader() { sqlite3_close_v2(db_); }

void SqliteReader::query_views(std::string_view sql, const std::vector<std::string>& params,
                               const std::function<bool(const SqliteViewRow&)>& row) {
    Statement st;
    // A null statement with SQLITE_OK, as SQLite gives for blank or comment-only SQL, is treated
    // as a failure too.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st.stmt, nullptr);
    if (rc != SQLITE_OK || !st.stmt) {
        throw SqliteError("could not query the database " + path_ + ": " + message_of(db_, rc) + ".");
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        // Parameters are numbered from 1. SQLITE_TRANSIENT makes SQLite keep its own copy, so
        // params need not outlive the statement.
        rc = sqlite3_bind_text(st.stmt, static_cast<int>(i + 1), params[i].data(),
                               static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
        if (rc != SQLITE_OK) {
            throw SqliteError("could not query the database " + path_ + ": " + message_of(db_, rc) + ".");
        }
    }
    const int columns = sqlite3_column_count(st.stmt);
    // One row vector is reused for all rows, and its views are overwritten on each step.
    SqliteViewRow values(static_cast<std::size_t>(columns));
    for (;;) {
        // SQLITE_BUSY after the time-out also ends up as SqliteError here.
        rc = sqlite3_step(st.stmt);
        if (rc == SQLITE_DONE) return;
        if (rc != SQLITE_ROW) {
            throw SqliteError("could not read the database " + path_ + ": " + message_of(db_, rc) + ".");
        }
        for (int c = 0; c < columns; ++c) {
            auto& v = values[static_cast<std::size_t>(c)];
            const int type = sqlite3_column_type(st.stmt, c);
            if (type == SQLITE_NULL) {
                v.reset();
                continue;
            }
            // Blobs keep their bytes; other types come as their text.
            const void* data = type == SQLITE_BLOB ? sqlite3_column_blob(st.stmt, c)
                                                   : static_cast<const void*>(sqlite3_column_text(st.stmt, c));
            // Read after the text or blob call, so the byte count matches the form that was just
            // fetched.
            const int n = sqlite3_column_bytes(st.stmt, c);
            // A null pointer, such as SQLite gives for an empty blob, becomes an empty view rather
            // than NULL.
            v = data ? std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(n)) : std::string_view();
        }
        // The views point into the statement's buffers, which the next step or the finalise makes
        // invalid.
        if (!row(values)) return;
    }
}

void SqliteReader::query(std::string_view sql, const std::vector<std::string>& params,
                         const std::function<bool(const SqliteRow&)>& row) {
    // Reused across rows, so the callback must copy anything it keeps.
    SqliteRow copy;
    query_views(sql, params, [&](const SqliteViewRow& views) {
        copy.resize(views.size());
        for (std::size_t c = 0; c < views.size(); ++c) {
            if (views[c]) copy[c] = std::string(*views[c]);
            else copy[c].reset();
        }
        return row(copy);
    });
}

std::vector<SqliteRow> SqliteReader::all(std::string_view sql, const std::vector<std::string>& params) {
    std::vector<SqliteRow> rows;
    query(sql, params, [&](const SqliteRow& r) {
        // Copied because query reuses the row it hands over.
        rows.push_back(r);
        return true;
    });
    return rows;
}

}  // namespace quarn
