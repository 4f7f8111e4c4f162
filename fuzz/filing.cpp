// Fuzz target: the filing reader (filing::load over the store's filing.json, any bytes).
// Loading never fails and keeps only rule ids; a filing saved and loaded again is the same
// filing, written in ASCII with sorted keys; and the magnitudes over a catalogue holding one
// candidate per filed class count every candidate once, as a keep or as a miss, under its rule.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "dispose/families.hpp"
#include "fuzz_support.hpp"
#include "realize/catalog.hpp"
#include "realize/filing.hpp"
#include "store/store.hpp"
#include "util/files.hpp"

namespace {

using quarn::FilingMap;
using quarn::Json;
using quarn::fuzz::broken;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const quarn::Store store(quarn::fuzz::Scratch::get().path("store"));
    static const bool made = [] {
        store.ensure();
        return true;
    }();
    (void)made;
    quarn::fuzz::write_bytes(quarn::filing::path(store), quarn::fuzz::as_text(data, size));

    FilingMap filing;
    try {
        filing = quarn::filing::load(store);
    } catch (const std::exception& e) {
        broken("loading a filing never fails", e.what());
    }
    for (const auto& [key, rule_id] : filing) {
        FUZZ_CHECK(quarn::is_rule(rule_id), "a loaded filing holds rule ids only");
    }

    try {
        quarn::filing::save(store, filing);
        const std::optional<std::string> written = quarn::read_file(quarn::filing::path(store));
        FUZZ_CHECK(written.has_value(), "a saved filing is on disk");
        for (unsigned char c : *written) FUZZ_CHECK(c < 0x80, "a saved filing is written in ASCII");
        const Json doc = quarn::fuzz::parsed_or_broken(*written, "a saved filing is JSON");
        FUZZ_CHECK(doc.is_object() && doc.contains("rules"), "a saved filing holds its rules");
        FUZZ_CHECK(quarn::filing::load(store) == filing, "a filing saved and loaded again is the same filing");
    } catch (const std::exception& e) {
        broken("a loaded filing can be saved", e.what());
    }

    quarn::Catalog catalog;
    std::size_t n = 0;
    for (const auto& [key, rule_id] : filing) {
        quarn::Candidate c;
        c.key = key;
        c.sign = (n % 2 == 0) ? "negative" : "positive";
        c.classes = {key};
        c.seen_in = {"session-" + std::to_string(n % 3)};
        c.sites = {"session-" + std::to_string(n % 3) + "#" + std::to_string(n)};
        catalog.candidates.push_back(std::move(c));
        ++n;
    }
    std::map<std::string, quarn::Magnitude> magnitudes;
    try {
        magnitudes = quarn::filing::magnitudes(catalog, filing);
    } catch (const std::exception& e) {
        broken("magnitudes never fail", e.what());
    }
    std::int64_t counted = 0;
    for (const auto& [rule_id, m] : magnitudes) {
        FUZZ_CHECK(m.rule == rule_id && quarn::is_rule(rule_id), "a magnitude stands under its rule");
        FUZZ_CHECK(m.keep + m.miss == m.classes, "every filed candidate counts as a keep or a miss");
        FUZZ_CHECK(m.classes > 0, "a magnitude exists only for a rule with a filed candidate");
        counted += m.classes;
    }
    FUZZ_CHECK(counted == static_cast<std::int64_t>(filing.size()), "every filed candidate is counted once");
    return 0;
}
