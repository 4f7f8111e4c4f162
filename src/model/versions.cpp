/*
 * Collects the four version constants into one JSON object, each under its own key.
 */
#include "model/versions.hpp"

namespace quarn {

Json versions() {
    Json v = Json::object();
    v["engine_version"] = ENGINE_VERSION;
    v["schema_version"] = SCHEMA_VERSION;
    v["predicate_set_version"] = PREDICATE_SET_VERSION;
    v["catalog_schema_version"] = CATALOG_SCHEMA_VERSION;
    return v;
}

}  // namespace quarn
