#pragma once
// The host assistant runners: the host's own command-line assistant is run headless with the
// elicitation prompt on its standard input, and its raw answer comes back unparsed. Nothing
// replaces the host's agent: when none can be reached, or the one reached fails, elicitation ends
// with a sentence that says why.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "elicit/errors.hpp"
#include "model/session.hpp"
#include "util/json.hpp"

namespace quarn {

// The raw answer of an assistant.
struct Elicited {
    std::string host;                // the assistant that answered: "claude_code" or "cursor"
    std::string model;               // the model that wrote the answer, as far as known
    std::string text;                // the answer text
    std::optional<Json> raw;         // the whole JSON object the assistant printed
    std::optional<Json> structured;  // the answer shaped by the schema, when given separately
    std::vector<std::string> command;  // the command line run, a long schema argument as "<schema>"

    // {"host", "model", "text", "raw", "structured", "command"}; absent values as null.
    Json to_dict() const;
};

// What a finished assistant process left behind.
struct CommandOutput {
    std::string out;
    std::string err;
    int status = 0;
};

// One host assistant.
class Assistant {
public:
    virtual ~Assistant() = default;
    // "claude_code" or "cursor".
    virtual std::string id() const = 0;
    // The sentence noted when its command is not on the search path.
    virtual std::string missing_message() const = 0;
    // True when its command is on the search path.
    virtual bool available() const = 0;
    // The argument list for a model (empty: the assistant's own default).
    virtual std::vector<std::string> command(const std::string& model) const = 0;
    // Runs it with the prompt on standard input. Throws ElicitError or AuthFailure.
    virtual Elicited run(const std::string& prompt, const std::string& model, double timeout,
                         const Session& session) const = 0;
};

class ClaudeCodeRunner : public Assistant {
public:
    // With an API key in the environment the assistant runs bare: on the key, without the
    // person's own settings. The key itself is never read here; it reaches the child unchanged.
    explicit ClaudeCodeRunner(bool api_key = false) : api_key_(api_key) {}
    std::string id() const override;
    std::string missing_message() const override;
    bool available() const override;
    std::vector<std::string> command(const std::string& model) const override;
    Elicited run(const std::string& prompt, const std::string& model, double timeout,
                 const Session& session) const override;
    // The answer read from a finished run (exposed for callers that ran the command themselves).
    Elicited read(const CommandOutput& output, const std::string& model) const;

private:
    bool api_key_ = false;
};

class CursorRunner : public Assistant {
public:
    std::string id() const override;
    std::string missing_message() const override;
    bool available() const override;
    std::vector<std::string> command(const std::string& model) const override;
    Elicited run(const std::string& prompt, const std::string& model, double timeout,
                 const Session& session) const override;
    Elicited read(const CommandOutput& output, const std::string& model,
                  const std::vector<std::string>& command) const;
};

// The assistant ids, in their fixed order.
const std::vector<std::string>& ASSISTANTS();
// The assistant with that id, or nullptr.
const Assistant* assistant(std::string_view id);

// Authentication markers (lower case) and the help text of an assistant ("claude_code", "cursor").
const std::vector<std::string>& auth_markers(std::string_view assistant_id);
const std::string& auth_help(std::string_view assistant_id);
// True when the detail holds one of the assistant's markers, compared case-insensitively.
bool has_auth_marker(std::string_view assistant_id, std::string_view detail);

// The assistant's JSON answer in its output: the whole output when it is JSON (a value that is not
// an object is wrapped as {"result": value}), else the last line that is a JSON object; else nothing.
std::optional<Json> parse_assistant_output(std::string_view output);

// Runs an assistant command in a fresh empty temporary folder (removed afterwards), with the
// current environment less `drop`, the prompt on standard input and a time-out in seconds.
// Throws ProcessError when it cannot start and ElicitError when the time-out passes
// ("{command} did not answer within {timeout}s").
CommandOutput run_assistant_command(const std::vector<std::string>& args, const std::string& prompt,
                                    double timeout, const std::vector<std::string>& drop = {});

struct ElicitOptions {
    std::string via = "auto";  // "auto" or an assistant id
    std::string model;         // empty: the assistant's own default
    double timeout = 600;      // seconds
    std::string prompt;        // empty: the whole-session prompt
    bool api_key = false;      // an Anthropic API key is set (Settings::anthropic_api_key)
};

// Has the host's assistant write a reflection on the session. Under "auto" the session's own host
// comes first when it has an assistant, then the others in table order; a host without an
// assistant (Copilot) goes straight to the table order. The first available assistant is run and
// its result or failure is final. Throws ElicitError, SessionTooLarge or AuthFailure.
Elicited elicit(const Session& session, const ElicitOptions& options = {});

}  // namespace quarn
