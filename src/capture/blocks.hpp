#pragma once
// Readers of message content blocks in the Anthropic message style (text, thinking, tool_use,
// tool_result), shared by every host reader: one block becomes a ToolCall or a ToolResult, and
// free text yields the file paths it names.
//
// Every reader takes the block as an order-keeping Json value. The Claude Code reader, which
// reads large files, uses the simdjson overloads of capture/blocks_simd.hpp; both give the same
// results for the same block.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/session.hpp"
#include "util/json.hpp"

namespace quarn {

class Regex;

// Tool-argument keys whose values are file paths.
inline constexpr std::array<std::string_view, 10> PATH_ARG_KEYS = {
    "path", "file_path", "filePath", "target_file", "relative_workspace_path",
    "notebook_path", "file", "filename", "target_path", "targetPath"};

// Tool-argument keys searched, in order, for the call's target.
inline constexpr std::array<std::string_view, 16> TARGET_KEYS = {
    "path", "file_path", "filePath", "target_file", "relative_workspace_path", "notebook_path",
    "file", "filename", "target_path", "targetPath", "command", "pattern", "query", "url",
    "glob_pattern", "prompt"};

// Tool-argument keys whose values are text the call writes or replaces.
inline constexpr std::array<std::string_view, 7> PAYLOAD_KEYS = {
    "contents", "content", "new_string", "code_edit", "patch", "diff", "old_string"};

inline constexpr std::size_t MAX_TARGET = 300;     // characters kept of a call's target
inline constexpr std::size_t MAX_EXCERPT = 2000;   // characters kept of a result's excerpt
inline constexpr std::size_t MAX_PAYLOAD = 20000;  // characters kept of a call's payload

// Result statuses (compared in lower case) that mean failure.
inline constexpr std::array<std::string_view, 4> ERROR_STATUSES = {"error", "failed", "canceled", "cancelled"};

// A result whose excerpt matches this failed (case-sensitive, whole words).
inline constexpr std::string_view CRASH_PATTERN =
    R"(\b(Traceback|ModuleNotFoundError|FileNotFoundError|SyntaxError)\b)";

// File paths in free text: a path with at least one folder and an extension, or a bare file name
// with one of a fixed set of extensions; never preceded or followed by a word character or "/".
inline constexpr std::string_view PATH_PATTERN =
    R"((?<![\w/])((?:~|\.{1,2})?/?(?:[\w.\-@+]+/)+[\w.\-@+]+\.[A-Za-z0-9]{1,8}|[\w\-@+]+\.(?:py|ts|tsx|js|jsx|md|json|jsonl|yaml|yml|toml|txt|sh|html|css|rs|go|java|kt|swift|c|h|cpp|sql|csv|ipynb|cfg|ini|lock|vsix))(?![\w/]))";

// The compiled patterns (compiled once, safe to share between threads).
const Regex& crash_regex();
const Regex& path_regex();

// A tool call read from a block, with the file paths the call touches (in order, may repeat).
struct BlockCall {
    ToolCall call;
    std::vector<std::string> paths;
};

// One "tool_use"-shaped block: a call when the block has a non-blank string `name`, else nothing.
std::optional<BlockCall> tool_call_of(const Json& block);

// One "tool_result"-shaped block: a result, or nothing when it has no name, no excerpt and did
// not fail.
std::optional<ToolResult> tool_result_of(const Json& block);

// Excerpt of a result's content (text, list, object or anything else), at most MAX_EXCERPT
// characters.
std::string excerpt_of(const Json& content);

// The distinct file paths in text, in order of first appearance (matches beginning with "http"
// are dropped).
std::vector<std::string> paths_in_text(std::string_view text);

// The list without empty strings and without repeats; first occurrences kept in order.
std::vector<std::string> dedupe(const std::vector<std::string>& items);

// Small text helpers the host readers share.
// True when the text is empty or only white space.
bool is_blank(std::string_view text) noexcept;
// The text without white space at either end (a view into the same bytes).
std::string_view strip_view(std::string_view text) noexcept;
// A failure status: the text, stripped and in lower case, is one of ERROR_STATUSES.
bool is_error_status(std::string_view status);
// The excerpt names a crash (CRASH_PATTERN).
bool is_crash(std::string_view excerpt);
// A shell-running tool: exactly "Bash", or in lower case "shell", "run_terminal_cmd" or "bash".
bool runs_shell(std::string_view name);

}  // namespace quarn
