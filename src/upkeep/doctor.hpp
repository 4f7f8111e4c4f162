#pragma once
// The doctor: whether a project's reflection loop is set up to work for one host, in plain lines.
// Its output is what a person sends when asking for help, and whoever reads it cannot look at the
// person's machine, so each line is one check, its result and the one fact that decided it. A
// check that could not be carried out is a warning; it never counts as passed. The doctor reads
// what installation writes (the project's hook and server entries, the Cursor wrapper, the rules
// file) and finds the project's transcripts exactly as `quarn sessions` does.
//
// A project may also be served by a user-scope plug-in whose hooks and server live outside the
// project's files; the doctor cannot see whether the host has it enabled, so it names the plug-in
// in a warning instead of failing the check.
#include <string>
#include <vector>

#include "model/settings.hpp"
#include "store/store.hpp"
#include "util/json.hpp"

namespace quarn::upkeep {

inline constexpr const char* CHECK_OK = "ok";
inline constexpr const char* CHECK_WARN = "warn";
inline constexpr const char* CHECK_FAIL = "FAIL";

struct DoctorCheck {
    std::string name;
    std::string status;  // CHECK_OK, CHECK_WARN or CHECK_FAIL
    std::string detail;
};

struct DoctorReport {
    std::vector<DoctorCheck> checks;  // in the order they ran

    // True when any check failed; warnings never fail a report.
    bool failed() const;
    // "QUARN doctor — the loop will run" (or "— something is wrong"), then one line per check:
    // the status padded to 4 characters, a blank, the name, ": " and the detail. No final line feed.
    std::string text() const;
    // {"ok": not failed, "checks": [{"name", "status", "detail"}, ...]}
    Json to_json() const;
};

// What the doctor is told about the running engine.
struct EngineFacts {
    std::string fingerprint;  // source_fingerprint()
    std::string stamp;        // its own build stamp; empty for a development build
    std::string path;         // real path of its executable
};
EngineFacts running_engine_facts();

// Runs every check for the project folder (absolute) and the host ("claude_code", "cursor" or
// "copilot"): engine, store, hooks, mcp, rules file, capture. The store check makes sure the
// store's folders exist and loads (seeding when missing) the catalogue. Never throws for what it
// finds.
DoctorReport run_doctor(const std::string& project, const std::string& host, const Store& store,
                        const Settings& settings, const EngineFacts& engine = running_engine_facts());

}  // namespace quarn::upkeep
