#pragma once
// What the API's parts share: the refusal texts, small readers of JSON members, and the session
// answer every part that ends on a session (capture, open, elicit) writes.
#include <cstdint>
#include <optional>
#include <string>

#include "dispose/disposal.hpp"
#include "loop/record.hpp"
#include "model/session.hpp"
#include "realize/catalog.hpp"
#include "store/store.hpp"
#include "util/json.hpp"
#include "web/api.hpp"

namespace quarn::web {

inline constexpr const char* STOPPING = "The server is stopping; nothing was written.";

std::string no_session(const std::string& id);
// The refusal's JSON text, for an answer that is a session payload when it is not refused.
std::string refusal_text(const std::string& sentence);
bool is_stored(const Store& store, const std::string& id);
std::string session_document_path(const Store& store, const std::string& id);
// A member as text: a string as it is, another value in its JSON form, empty when absent or null.
std::string text_of(const Json& object, const char* key);
// A member that is an array, or an empty array.
Json list_of(const Json& object, const char* key);
std::int64_t count_of(std::size_t n);
Catalog catalog_of(const Store& store);
double now_seconds();

// The reflection state and the texts shown with a session.
struct Shown {
    std::string state;  // empty: "ok" with a report, "none" without
    std::string detail;
    std::string authored_by;
    std::string authored_at;
    std::string elicit_error;
    std::string elicit_error_kind;
};

// {"ok": true, every member of the session's payload, then `extra`'s members}, written piece by
// piece: a long session's text is copied once, into the answer, and never into a tree.
std::string session_answer(const Session& session, const DisposalReport* report, const PatternMap& mapped,
                           const Shown& shown, const Json& extra = Json::object());

// What the page shows for a session: the sum of what has bound in its conversation, over every
// window and every transcript file of it.
struct Rendered {
    Session session;
    std::optional<DisposalReport> report;
    PatternMap mapped;
    Shown shown;
};
Rendered render(const Store& store, Session asked);
std::string answer_of(const Rendered& r, const Json& extra = Json::object());

}  // namespace quarn::web
