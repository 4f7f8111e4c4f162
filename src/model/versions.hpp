#pragma once
// The four version stamps every stored artefact carries.
#include "util/json.hpp"

namespace quarn {

inline constexpr const char* ENGINE_VERSION = "0.1.0";
inline constexpr const char* SCHEMA_VERSION = "3";
inline constexpr const char* PREDICATE_SET_VERSION = "2";
inline constexpr const char* CATALOG_SCHEMA_VERSION = "3";

// engine_version, schema_version, predicate_set_version, catalog_schema_version, in that order.
Json versions();

}  // namespace quarn
