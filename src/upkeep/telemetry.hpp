#pragma once
// Telemetry: the only report the engine itself sends over the network, off unless the person
// turns it on for a store. Once a day a store in mode "rules" may report which rules of the closed
// taxonomy fired (per rule its sign counts and a few integers) and a handful of store-wide counts,
// never what was said: no class text, quote, path, file name or session id can reach it. Two
// properties hold in code: the report has a closed shape, built field by field and checked before
// it leaves (keys from fixed sets, host keys among the three host ids, model names only when they
// are plain model names, every count a whole number, version texts short); and the reporter is
// known only by a pseudonym salted per store, whose salt never leaves the store.
//
// Reports go only to the address the person set (QUARN_TELEMETRY_URL), over https (plain http
// only to this machine's loopback address), without following redirects, with the certificate
// verified, and the whole attempt (name lookup and handshake included) is bounded by a few
// seconds. A front end asks for the daily report with `maybe_report`, which returns at once: the
// attempt runs in a detached process of its own (or, where the process already runs threads, on
// a background thread), so no prompt, hook or command ever waits for the network.
//
// Store files: `telemetry` (the mode word), `reporter.salt` (made once, readable by the owner
// only), `telemetry.json` (time and outcome of the last attempt).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "model/settings.hpp"
#include "realize/catalog.hpp"
#include "store/store.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace quarn::upkeep {

inline constexpr const char* TELEMETRY_OFF = "off";
inline constexpr const char* TELEMETRY_RULES = "rules";
inline constexpr int TELEMETRY_SCHEMA = 1;
// One report a day at most, counted from the last attempt whatever its outcome.
inline constexpr double REPORT_INTERVAL_S = 86400;
// The whole network attempt, name lookup and handshake included.
inline constexpr double REPORT_BOUND_S = 3;
// Bytes of the receiver's answer that are read (and discarded).
inline constexpr std::size_t REPORT_ANSWER_BYTES = 64;
// Longest version or platform text a report may carry.
inline constexpr std::size_t MAX_VERSION_TEXT = 40;

// The report's keys, in the order it is written.
inline constexpr const char* REPORT_KEYS[] = {"kind",    "schema",        "engine_version", "catalog_version", "reporter",
                                              "platform", "hosts",        "models",         "conversations",   "classes",
                                              "unfiled", "unbindable",    "rules"};
// The keys of one rule row, in the order it is written.
inline constexpr const char* RULE_ROW_KEYS[] = {"rule",     "keep",     "miss",
                                                "sessions", "occurrences", "wordings",
                                                "miss_after_compile", "keep_after_compile"};

// A mode word that is neither "off" nor "rules".
class TelemetryModeError : public QuarnError {
public:
    using QuarnError::QuarnError;
};

// A report that fails its check; it is never sent.
class ReportRefused : public QuarnError {
public:
    using QuarnError::QuarnError;
};

// The mode in force: the setting (QUARN_TELEMETRY) when, trimmed and lower-cased, it is a mode;
// else the store's `telemetry` file when it holds one; else "off" (also when the file cannot be
// read).
std::string telemetry_mode(const Store& store, const Settings& settings);
// Writes the mode word (trimmed, lower-cased) to the store; returns it. Throws TelemetryModeError.
std::string set_telemetry_mode(const Store& store, const std::string& value);
// The sentence that explains a mode.
std::string mode_means(const std::string& mode);

// 16 hexadecimal digits over this machine's node name, hardware and system names and the home folder.
std::string machine_id(const Settings& settings);
// 16 hexadecimal digits over the store's salt and the machine id; makes the salt when missing.
std::string reporter_id(const Store& store, const Settings& settings);

// The model name as a report may carry it: itself when it is a plain model name (a lower-case
// letter or digit, then up to 63 of lower-case letters, digits, ".", "_", ":" and "-", and not an
// "arn:" name), else "other".
std::string report_model_name(std::string_view model);

struct UsageCounts {
    std::map<std::string, std::int64_t> hosts;   // host id -> stored sessions
    std::map<std::string, std::int64_t> models;  // report_model_name -> turns
    std::int64_t conversations = 0;               // canonical sessions among the candidates' seen_in
};
// Read from the stored session documents (in file-name order, unreadable ones skipped) and the
// catalogue. Hosts other than the three are not counted.
UsageCounts usage_counts(const Store& store, const Catalog& catalog);

// The report, built field by field and checked. Writes the salt when missing.
Json build_report(const Store& store, const Catalog& catalog, const UsageCounts& counts, const Settings& settings);
// Throws ReportRefused with the first fault found.
void check_report(const Json& report);
// The report as it is posted: one line, ", " and ": ", every character outside ASCII escaped.
std::string report_body(const Json& report);

// Posts the body to the address within `bound_seconds`; true on a success status. Never throws.
// Refuses (false, nothing sent) an address that is not https, unless it is http to a loopback
// address, and one that carries credentials.
bool post_report(const std::string& url, const std::string& body, double bound_seconds = REPORT_BOUND_S);

// The daily report, now, in this thread: nothing unless the mode is "rules", an address is set
// and a day has passed since the last attempt (telemetry.json, written before the post so that a
// killed attempt also waits a day, and again with the outcome). `now` is seconds since the epoch.
// True when a report was posted. Never throws.
bool report_if_due(const Store& store, const Settings& settings, double now);

// What a front end calls before its own work. Returns at once: when the report is due, the
// attempt runs detached from the caller. `caller` names the front end ("mcp", "install", "serve",
// or "hook:<event>"); a hook never reports from a prompt event (UserPromptSubmit,
// beforeSubmitPrompt, userPromptSubmitted). Call it while holding no StoreLock. Never throws.
void maybe_report(const Store& store, const Settings& settings, std::string_view caller);

}  // namespace quarn::upkeep
