#pragma once
// The user's pattern catalogue: categories, negative patterns (misses), preserved behaviours
// (keeps), lessons the user taught, and queued candidates. One JSON file, catalog.json, in the
// store root; a store without one is seeded from the catalogue shipped inside the engine.
//
// Every list keeps insertion order and holds no duplicates; each record operation appends only
// what is not yet present and returns true when it changed the record.
//
// Records and views: a record's `to_dict` is its document form, every field under its key in a fixed
// order, as the store keeps it (or as a stored document embeds it), and its `from_dict`, where there
// is one, reads that form back; a `to_json` is a view of a computed result (a report, a mapping, a
// measure) for an event, a command's output or a reply, and nothing reads it back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace quarn {

class Store;

// Sessions a candidate needs to be promotable, and conversations a rule side needs to be promoted;
// also the threshold of the "standing" tier.
inline constexpr int PROMOTION_SESSIONS = 2;

// A turn as the record operations take it: absent means "no turn given".
using TurnIndex = std::optional<std::int64_t>;

// "<session_id>#<turn>".
std::string make_site(std::string_view session_id, std::int64_t turn);
// Splits a site at its last '#'. Nothing when there is no '#' or the part after it is not all
// decimal digits (or too large for an integer).
struct Site {
    std::string session_id;
    std::int64_t turn = 0;
};
std::optional<Site> parse_site(std::string_view site);
// The turns of the sites whose session part equals the id exactly, ascending.
std::vector<std::int64_t> turns_in_sites(const std::vector<std::string>& sites, std::string_view session_id);
// True when some session of `seen_in` has two or more turns among the sites.
bool repeats_in_sites(const std::vector<std::string>& seen_in, const std::vector<std::string>& sites);

struct Category {
    std::string id;     // required
    std::string name;   // required
    std::string about;

    Json to_dict() const;
    // Throws CatalogInvalid when `id` or `name` is missing.
    static Category from_dict(const Json& d);
};

struct Pattern {
    std::string id;    // required
    std::string name;  // required
    std::string trigger;
    std::string behavior;
    std::string axiom;
    std::string conflict;
    std::string origin = "seed";
    std::string category;
    std::vector<std::string> aliases;
    std::int64_t n_sessions = 0;
    std::vector<std::string> seen_in;
    std::string tendency;                    // carried as it stands
    std::vector<std::string> seed_sessions;  // carried as it stands
    std::vector<std::string> classes;
    std::string admitted_at;
    std::vector<std::string> sites;

    // Adds the session (also an empty id), a non-empty class and, when a turn is given, the site.
    bool record_session(const std::string& session_id, const std::string& class_ = "", TurnIndex turn = std::nullopt);

    std::size_t n_occurrences() const { return sites.size(); }
    std::vector<std::int64_t> turns_in(std::string_view session_id) const;
    bool repeats_within_a_session() const;

    Json to_dict() const;
    static Pattern from_dict(const Json& d);
};

struct Preserve {
    std::string id;    // required
    std::string text;  // required
    std::string origin = "seed";
    std::string category;
    std::vector<std::string> aliases;
    std::int64_t n_sessions = 0;
    std::vector<std::string> seen_in;
    std::vector<std::string> classes;
    std::vector<std::string> seed_sessions;  // carried as it stands
    std::string admitted_at;
    std::vector<std::string> sites;

    // As for Pattern, except that an empty session id is not added to seen_in.
    bool record_session(const std::string& session_id, const std::string& class_ = "", TurnIndex turn = std::nullopt);

    std::size_t n_occurrences() const { return sites.size(); }
    std::vector<std::int64_t> turns_in(std::string_view session_id) const;
    bool repeats_within_a_session() const;

    Json to_dict() const;
    static Preserve from_dict(const Json& d);
};

struct Lesson {
    std::string id;    // required, "L-<n>"
    std::string text;  // required: the agent's short form
    std::string said;  // required: the user's sentence, verbatim
    std::string when;
    std::string origin = "user";
    std::vector<std::string> seen_in;
    std::vector<std::string> classes;
    std::vector<std::string> sites;
    std::vector<std::string> honoured;
    std::vector<std::string> broken;
    std::vector<std::string> occasioned;
    std::string admitted_at;

    // Which site list `turns_in` reads.
    enum class Sites { taught, honoured, broken, occasioned };

    // As for Preserve::record_session.
    bool record(const std::string& session_id, const std::string& class_ = "", TurnIndex turn = std::nullopt);
    // Append the site to honoured / broken / occasioned when new; a missing turn changes nothing.
    bool honour(const std::string& session_id, TurnIndex turn);
    bool break_at(const std::string& session_id, TurnIndex turn);
    bool occasioned_by(const std::string& session_id, TurnIndex turn);
    // Whether the lesson had already been taught at that turn of that session.
    bool taught_before(std::string_view session_id, TurnIndex turn) const;

    std::size_t n_sessions() const { return seen_in.size(); }
    std::vector<std::int64_t> turns_in(std::string_view session_id, Sites which = Sites::taught) const;
    // "taught in {n} session(s)[, after {n} miss(es)][, honoured {n}×][, broken {n}×]"
    std::string standing() const;

    Json to_dict() const;
    static Lesson from_dict(const Json& d);
};

struct Candidate {
    std::string key;  // required: the class key
    std::string sign = "negative";
    std::vector<std::string> classes;
    std::vector<std::string> seen_in;
    std::vector<std::string> axioms;
    std::vector<Json> quotes;  // objects {session_id, turn, quote}, values as the finding row had them
    std::vector<std::string> sites;

    std::size_t n_sessions() const { return seen_in.size(); }
    // Sites; when there are none, quotes.
    std::size_t n_occurrences() const { return sites.empty() ? quotes.size() : sites.size(); }
    std::vector<std::int64_t> turns_in(std::string_view session_id) const;
    bool repeats_within_a_session() const;
    // "recurred in {n} sessions" / "repeated {k} times in one session, turns {t}" / "mentioned once"
    std::string standing() const;
    // The wording shown for it: its first class, or its key when it has none.
    const std::string& first_class() const { return classes.empty() ? key : classes.front(); }

    Json to_dict() const;
    static Candidate from_dict(const Json& d);
};

// One row of by_category: a category with its observed patterns and preserves.
struct CategoryRow {
    const Category* category = nullptr;
    std::vector<const Pattern*> patterns;
    std::vector<const Preserve*> preserves;
};

struct Catalog {
    std::string catalog_version;
    std::vector<Category> categories;
    std::vector<Pattern> patterns;
    std::vector<Preserve> preserve;
    std::vector<Candidate> candidates;
    std::vector<Lesson> lessons;
    std::string schema_version = "3";
    std::int64_t revision = 0;

    // Lookups: the first entry with that id (key and sign), or nullptr. The pointers stay valid
    // until the list they point into grows.
    const Pattern* get(std::string_view pattern_id) const;
    Pattern* get(std::string_view pattern_id);
    const Preserve* preserve_by(std::string_view preserve_id) const;
    Preserve* preserve_by(std::string_view preserve_id);
    const Lesson* lesson_by(std::string_view lesson_id) const;
    Lesson* lesson_by(std::string_view lesson_id);
    const Category* category(std::string_view category_id) const;
    Category* category(std::string_view category_id);
    const Candidate* candidate(std::string_view key, std::string_view sign = "negative") const;
    Candidate* candidate(std::string_view key, std::string_view sign = "negative");

    std::string next_user_id() const;      // "U-<n>"
    std::string next_preserve_id() const;  // "W-<n>"
    std::string next_lesson_id() const;    // "L-<n>"

    // Patterns / preserves with n_sessions > 0, by n_sessions descending, then id ascending.
    std::vector<const Pattern*> observed_patterns() const;
    std::vector<const Preserve*> observed_preserves() const;
    // All lessons by n_sessions descending, then admitted_at ascending, then id ascending.
    std::vector<const Lesson*> observed_lessons() const;
    // The categories in the order the rules block shows them, each with its observed entries;
    // rows with neither patterns nor preserves are left out.
    std::vector<CategoryRow> by_category() const;

    // "{catalog_version}+r{revision}" ("unknown" when there is no version name).
    std::string version_stamp() const;

    // The catalog.json document (without written_by).
    Json to_dict() const;
    // Reads a document by the tolerant reading rules. Throws CatalogInvalid when the document is
    // not an object or an entry lacks a required field.
    static Catalog from_dict(const Json& d);
};

// A catalogue document that cannot be used: not an object, or an entry without a required field.
class CatalogInvalid : public QuarnError {
public:
    using QuarnError::QuarnError;
};

// The store's catalogue was written by a newer engine; this engine neither reads nor writes it.
class CatalogTooNew : public QuarnError {
public:
    CatalogTooNew(std::string store_version, std::string engine_version, std::string written_by);
    const std::string& store_version() const { return store_version_; }
    const std::string& engine_version() const { return engine_version_; }
    const std::string& written_by() const { return written_by_; }

private:
    std::string store_version_;
    std::string engine_version_;
    std::string written_by_;
};

// The seed catalogue shipped inside the engine. Throws CatalogInvalid when it cannot be read.
Catalog seed_catalog();
// The store's catalogue, seeding it (event catalog_seeded) on first use. Throws CatalogTooNew for
// a newer schema, JsonError for a catalog.json that is not JSON, CatalogInvalid for a document
// that lacks a required field; nothing is written in any of those cases.
Catalog load_catalog(const Store& store);
// Raises revision by one, sets schema_version "3", writes the document with written_by.
void save_catalog(const Store& store, Catalog& catalog);

}  // namespace quarn
