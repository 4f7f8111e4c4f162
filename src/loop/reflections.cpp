/*
 * Turns an arriving reflection into a stored record and an elicited event, and reads a stored one
 * back. accept_reflection parses the structured answer or else the raw text. On success it saves
 * the reflection's own document with the version stamps added, plus keys that depend on the road.
 * On a schema failure it saves a stub document with the raw text and the complaint.
 * load_stored_reflection reports none, malformed or ok, and checks a stored malformed field before
 * it tries to parse.
 */
#include "loop/reflections.hpp"

#include "dispose/paint.hpp"
#include "model/versions.hpp"
#include "realize/catalog.hpp"
#include "store/lock.hpp"
#include "util/text.hpp"

namespace quarn::loop {

namespace {

std::int64_t count_of(std::size_t n) { return static_cast<std::int64_t>(n); }

}  // namespace

Json stamped_document(const Reflection& reflection) {
    Json doc = reflection.to_dict();
    const Json stamps = versions();
    for (auto it = stamps.begin(); it != stamps.end(); ++it) {
        // schema_version is already in the document and keeps its place.
        if (!doc.contains(it.key())) doc[it.key()] = it.value();
    }
    return doc;
}

Json refused_document(const std::string& session_id, const std::string& authored_by,
                      const std::string& authored_at) {
    Json doc = Json::object();
    doc["session_id"] = session_id;
    // Empty strings count as absent, so the import road, which passes neither, stores only
    // session_id and the stamps.
    if (!authored_by.empty()) doc["authored_by"] = authored_by;
    if (!authored_at.empty()) doc["authored_at"] = authored_at;
    const Json stamps = versions();
    // Unlike in stamped_document, every stamp is written, since this document holds nothing that
    // could clash.
    for (auto it = stamps.begin(); it != stamps.end(); ++it) doc[it.key()] = it.value();
    return doc;
}

Acceptance accept_reflection(const Store& store, const std::string& session_id, const ReflectionInput& in) {
    // Loading the catalogue under the lock before parsing makes an unusable catalogue throw before
    // any reflection or event is written; the loaded value itself is discarded.
    if (in.for_disposal) {
        StoreLock lock(store);
        load_catalog(store);
    }
    Acceptance out;
    try {
        // A structured answer is parsed in preference to the text, and the raw text is passed as
        // the last argument either way.
        out.reflection = in.structured
                             ? parse_reflection(*in.structured, session_id, in.author, in.authored_at, in.text)
                             : parse_reflection(in.text, session_id, in.author, in.authored_at, in.text);
    } catch (const MalformedReflection& e) {
        out.problems = e.message();
        // A refused import is saved with no author or time, and the function returns before any
        // event is written.
        if (in.road == ReflectionRoad::imported) {
            // A file the person gave is kept as it came; no event is written for an import that failed.
            store.save_reflection(session_id, refused_document(session_id), in.text, out.problems);
            return out;
        }
        store.save_reflection(session_id, refused_document(session_id, in.author, in.authored_at), in.text,
                              out.problems);
        Json fields = Json::object();
        fields["session_id"] = session_id;
        fields["authored_by"] = in.author;
        fields["malformed"] = out.problems;
        // Only the mcp road marks a refused event with how it was elicited; on a refusal, the
        // assistant road's host is not recorded.
        if (in.road == ReflectionRoad::mcp) fields["elicited_via"] = "mcp";
        store.append_event(event_kind::elicited, fields);
        return out;
    }

    const Reflection& r = *out.reflection;
    Json document = stamped_document(r);
    // Assistant reflections record their host and command line, mcp ones record only the road, and
    // imports add nothing.
    if (in.road == ReflectionRoad::assistant) {
        document["elicited_via"] = in.assistant_host;
        document["command"] = in.assistant_command;
    } else if (in.road == ReflectionRoad::mcp) {
        document["elicited_via"] = "mcp";
    }
    store.save_reflection(session_id, document, in.text);

    Json fields = Json::object();
    fields["session_id"] = session_id;
    fields["authored_by"] = r.authored_by;
    fields["findings"] = count_of(r.findings.size());
    fields["kept"] = count_of(r.kept.size());
    // The event carries the taught count only for mcp submissions, and the imported flag only for
    // imports.
    if (in.road == ReflectionRoad::mcp) {
        fields["taught"] = count_of(r.taught.size());
        fields["elicited_via"] = "mcp";
    }
    if (in.road == ReflectionRoad::imported) fields["imported"] = true;
    store.append_event(event_kind::elicited, fields);
    return out;
}

StoredReflection load_stored_reflection(const Store& store, const std::string& session_id) {
    StoredReflection out;
    std::optional<Json> doc = store.load_reflection(session_id);
    // With no stored document, the result keeps its default state, none.
    if (!doc) return out;
    if (doc->is_object()) {
        auto it = doc->find("malformed");
        // A stored, non-null malformed field with non-empty text marks the record as refused
        // without parsing it; an empty complaint falls through to parsing.
        if (it != doc->end() && !it->is_null()) {
            std::string detail = json_as_text(*it);
            if (!detail.empty()) {
                out.state = STATE_MALFORMED;
                out.detail = std::move(detail);
                return out;
            }
        }
    }
    try {
        // Parsing can still reject a stored document, and that is reported as malformed with the
        // parser's message.
        out.reflection = reflection_from_dict(*doc);
        out.state = STATE_OK;
    } catch (const MalformedReflection& e) {
        out.state = STATE_MALFORMED;
        out.detail = e.message();
    }
    return out;
}

}  // namespace quarn::loop
