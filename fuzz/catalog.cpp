// Fuzz target: the catalogue reader (Catalog::from_dict over parsed JSON) and what is made from a
// catalogue that loaded. A document is read into a Catalog or refused as CatalogInvalid with a
// sentence, nothing else. A catalogue that loaded reads back from its own document as the same
// catalogue (so saving it changes nothing but the revision), and the rules block compiles from it
// in every host's form without failing: the block opens with the begin marker and ends with the
// end marker and a line feed, and holds each marker once (text from the catalogue never ends the
// block early in a rules file).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "realize/catalog.hpp"
#include "realize/compile.hpp"

namespace {

using quarn::Catalog;
using quarn::Json;
using quarn::fuzz::broken;

std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

void check_block(const quarn::CompiledBlock& block) {
    const std::string begin = quarn::RULES_BEGIN;
    const std::string end = std::string(quarn::RULES_END) + "\n";
    FUZZ_CHECK(block.text.starts_with(begin), "the rules block opens with its begin marker");
    FUZZ_CHECK(block.text.ends_with(end), "the rules block ends with its end marker and a line feed");
    FUZZ_CHECK(count_of(block.text, quarn::RULES_BEGIN) == 1, "the rules block holds its begin marker once");
    FUZZ_CHECK(count_of(block.text, quarn::RULES_END) == 1, "the rules block holds its end marker once");
    for (std::size_t i = 0; i < block.ids.size(); ++i) {
        for (std::size_t k = 0; k < i; ++k) {
            FUZZ_CHECK(block.ids[k] != block.ids[i], "each id reaches the rules block once");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<Json> document = quarn::try_parse_json(quarn::fuzz::as_text(data, size));
    if (!document) return 0;

    Catalog catalog;
    try {
        catalog = Catalog::from_dict(*document);
    } catch (const quarn::CatalogInvalid& e) {
        FUZZ_CHECK(*e.sentence() != '\0', "a refused catalogue is refused with a sentence");
        return 0;
    } catch (const std::exception& e) {
        broken("Catalog::from_dict answers a Catalog or CatalogInvalid, nothing else", e.what());
    }

    try {
        const Json stored = catalog.to_dict();
        const Json reread = quarn::fuzz::parsed_or_broken(quarn::json_indented(stored), "a catalogue document is JSON");
        Catalog back;
        try {
            back = Catalog::from_dict(reread);
        } catch (const quarn::CatalogInvalid& e) {
            broken("a catalogue that loaded reads back from its own document", e.sentence());
        }
        FUZZ_CHECK(back.to_dict() == stored, "a catalogue reads back from its own document as the same catalogue");

        for (const char* host : {"claude_code", "cursor", "copilot"}) {
            check_block(quarn::compile_rules(catalog, quarn::PROMOTION_SESSIONS, host));
        }
        check_block(quarn::compile_rules(catalog, 1, "claude_code"));
        (void)catalog.by_category();
        (void)catalog.observed_lessons();
        (void)catalog.next_user_id();
        (void)catalog.next_preserve_id();
        (void)catalog.next_lesson_id();
        (void)catalog.version_stamp();
    } catch (const std::exception& e) {
        broken("everything made from a catalogue that loaded never fails", e.what());
    }
    return 0;
}
