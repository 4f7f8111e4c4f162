#pragma once
// Data the engine ships inside its own executable. The build turns each data file into a function
// that returns the file's bytes as they are (data/catalog_seed.json becomes catalog_seed()), so an
// installed engine needs no data folder to seed a store.
#include <string_view>

namespace quarn::data {

// The seed catalogue's text (data/catalog_seed.json), compiled into the engine.
std::string_view catalog_seed();

}  // namespace quarn::data
