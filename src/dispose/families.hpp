#pragma once
// The rule families: a closed taxonomy of what a realized class is about. Four families (questions
// a turn can fail) and twenty-six rules under them, compiled into the program and never changed at
// run time. Lookups compare ids exactly (case-sensitive, no trimming) and never throw.
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

struct Family {
    std::string id;        // "F-" and an upper-case word
    std::string name;      // short question, used as the title
    std::string question;  // the longer question asked of a turn
    std::string about;
};

struct Rule {
    std::string id;      // "R-" and an upper-case word
    std::string family;  // id of its family
    std::string name;    // one imperative or declarative line; its title
    std::string about;
};

// The fixed tables, in their order (the order matters: prompt, promotion and categories follow it).
const std::vector<Family>& FAMILIES();
const std::vector<Rule>& RULES();

// The rule with that id, or nullptr. An absent id is looked up as the empty text.
const Rule* rule(std::string_view id);
// The family with that id, or nullptr.
const Family* family(std::string_view id);
// The family of a rule, or nullptr when the rule id is unknown.
const Family* family_of(std::string_view rule_id);
// The rules of a family in table order; empty for an unknown family id.
std::vector<const Rule*> rules_in(std::string_view family_id);
// True exactly when the id is one of the rule ids.
bool is_rule(std::string_view id);

// The closed vocabulary as the elicitation prompt shows it: one line "- {id}: {name}" per rule,
// in table order, joined by line feeds (no final line feed).
std::string rule_vocabulary();

}  // namespace quarn
