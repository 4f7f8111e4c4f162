#pragma once
// Read-only access to SQLite database files that another program owns and may be writing.
//
// A SqliteReader opens the file through the read-only URI form ("file:{path}?mode=ro"), so it
// never creates, changes or journals anything, and waits at most the busy time-out for a lock.
// Every failure (open, prepare, step, a file that is no database) throws SqliteError; the
// connection is closed when the object goes, on every path out.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

struct sqlite3;

namespace quarn {

class SqliteError : public QuarnError {
public:
    using QuarnError::QuarnError;
};

// One value of a result row: text and blobs as their bytes, numbers in their decimal form,
// NULL as nothing.
using SqliteValue = std::optional<std::string>;
using SqliteRow = std::vector<SqliteValue>;
// The same without copies: views into the database's own buffers, valid until the callback returns.
using SqliteView = std::optional<std::string_view>;
using SqliteViewRow = std::vector<SqliteView>;

class SqliteReader {
public:
    // Opens the file read-only with the given busy time-out. Throws SqliteError.
    explicit SqliteReader(const std::string& path, int busy_timeout_ms = 2000);
    ~SqliteReader();
    SqliteReader(const SqliteReader&) = delete;
    SqliteReader& operator=(const SqliteReader&) = delete;

    // Runs one statement with text parameters bound to its "?" in order and calls `row` for each
    // result row; `row` returns false to stop early. Throws SqliteError.
    void query(std::string_view sql, const std::vector<std::string>& params,
               const std::function<bool(const SqliteRow&)>& row);
    // The same, each row handed over as views (for large values read once).
    void query_views(std::string_view sql, const std::vector<std::string>& params,
                     const std::function<bool(const SqliteViewRow&)>& row);

    // The rows of a statement, all of them. Throws SqliteError.
    std::vector<SqliteRow> all(std::string_view sql, const std::vector<std::string>& params = {});

private:
    sqlite3* db_ = nullptr;
    std::string path_;
};

// The read-only URI of a file path: "file:" + the absolute path with "%", "?" and "#" escaped,
// + "?mode=ro".
std::string sqlite_readonly_uri(const std::string& path);

}  // namespace quarn
