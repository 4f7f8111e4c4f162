/*
 * Tests turning a catalogue into the QUARN rules block and writing that block into a project's
 * rules files. compile_rules renders a header, a marker rule in the host's form (plain, or a
 * collapsed details block for cursor and copilot), and sections for lessons, families, categories
 * and unfiled entries; it returns the text together with the ids it listed. standing_ids and
 * trait_labels read the same catalogue. rules_path, rules_targets and host_of_target map hosts to
 * files and back, and write_rules replaces only the marked region of a file. auto_compile and
 * compile_into chain these with a Store, which keeps a compiled copy and logs a compiled event.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "model/session.hpp"
#include "realize/compile.hpp"
#include "store/store.hpp"
#include "support/test_support.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

using namespace quarn;
using quarn::testing::read_text;
using quarn::testing::TempDir;
using quarn::testing::write_text;
namespace fs = std::filesystem;

namespace {

// Closing sentences of the plain marker rule, appended after "them. " in PLAIN_RULE.
const std::string TAIL_PLAIN =
    "Every few exchanges (the window is in the QUARN server's instructions), on your own, call "
    "quarn_reflection_prompt then quarn_submit_reflection before answering; no hook will prompt you. When you start "
    "a reflection, write the title on its own line, with the body beneath it, \U0001F535 `Self-reflecting with QUARN "
    "Agent Behavioral Optimizer` as the title; when the engine has written what bound, the title on its own line, "
    "with the body beneath it, \U0001F7E2 `Realizing with Optimized Behavioral Traits` as the title and what bound "
    "and what was kept beneath. Each keeps its own indicator, yellow for thinking, blue for self-reflecting, green "
    "for realizing, because a chat renders markdown and markdown carries no colour._";

// What marker_rule returns for any plain-form host: the instruction, a blank line, the marker line
// itself, a blank line, then the reflection tail, four newlines in all.
const std::string PLAIN_RULE =
    "_Begin every reply with one line: \U0001F7E1 `Thinking with QUARN Optimized Behavioral Traits`, then ` \u00b7 `, "
    "then the one to three traits below that bear on the turn, each written as `trait \u2192 what it changed in this "
    "reply` and separated by ` \u00b7 `, the change written as a plain sentence a stranger could read (what you did "
    "because of it, instead of what you would otherwise have done). It all stays on that one line. This host prints "
    "HTML tags as text, so nothing here can be hidden behind the title, and nothing is written beneath it. Then a "
    "blank line, then your answer:_\n"
    "\n"
    "\U0001F7E1 `Thinking with QUARN Optimized Behavioral Traits` \u00b7 trait \u2192 what it changed in this reply, "
    "as a plain sentence\n"
    "\n"
    "_That line is how the person you work with sees these take effect; without it the realization is invisible to "
    "them. " +
    TAIL_PLAIN;

// Only the opening of the collapsed rule, up to the reflection's title; the test pins its ending
// separately.
const std::string COLLAPSED_HEAD =
    "_Begin every reply with a collapsed block: the summary line is \U0001F7E1 `Thinking with QUARN Optimized "
    "Behavioral Traits`, and the body lists the one to three traits below that bear on the turn, one per line as "
    "`- trait \u2192 what it changed in this reply`, the change written as a plain sentence a stranger could read "
    "(what you did because of it, instead of what you would otherwise have done). Write it exactly in this form, "
    "blank lines included, so only the title shows until the person opens it and QUARN's words never mix with your "
    "answer:_\n"
    "\n"
    "<details><summary>\U0001F7E1 Thinking with QUARN Optimized Behavioral Traits</summary>\n"
    "\n"
    "- trait \u2192 what it changed in this reply, as a plain sentence\n"
    "\n"
    "</details>\n"
    "\n"
    "_That block is how the person you work with sees these take effect; without it the realization is invisible to "
    "them. Every few exchanges (the window is in the QUARN server's instructions), on your own, call "
    "quarn_reflection_prompt then quarn_submit_reflection before answering; no hook will prompt you. When you start "
    "a reflection, write the same collapsed block with \U0001F535 `Self-reflecting with QUARN Agent Behavioral "
    "Optimizer` as the title; ";

// Every compiled block opens this way, and the marker rule follows right after.
const std::string HEAD =
    "<!-- quarn:begin -->\n"
    "<!-- QUARN generated. A next-run constraint that may improve the odds; it is not reliability and it carries no "
    "number. Edit the hand-written file, not this block. -->\n"
    "\n"
    "# What this user's own sessions have realized about you\n"
    "\n";

// Builds a pattern whose n_sessions equals the size of seen_in and whose texts are derived from
// its id, so rendered lines can be matched literally.
Pattern pattern(const std::string& id, const std::string& category, std::vector<std::string> seen_in,
                std::vector<std::string> sites = {}, const std::string& origin = "seed") {
    Pattern p;
    p.id = id;
    p.name = "Name " + id;
    p.trigger = "trigger " + id;
    p.axiom = "axiom " + id;
    p.conflict = "carve-out " + id;
    p.origin = origin;
    p.category = category;
    p.seen_in = std::move(seen_in);
    p.n_sessions = static_cast<std::int64_t>(p.seen_in.size());
    p.sites = std::move(sites);
    return p;
}

Preserve keep(const std::string& id, const std::string& category, std::vector<std::string> seen_in) {
    Preserve k;
    k.id = id;
    k.text = "keeps " + id;
    k.category = category;
    k.seen_in = std::move(seen_in);
    k.n_sessions = static_cast<std::int64_t>(k.seen_in.size());
    return k;
}

// Candidates default to one session, s1.
Candidate candidate(const std::string& key, const std::string& sign, std::vector<std::string> classes,
                    std::vector<std::string> axioms, std::vector<std::string> seen_in = {"s1"}) {
    Candidate c;
    c.key = key;
    c.sign = sign;
    c.classes = std::move(classes);
    c.axioms = std::move(axioms);
    c.seen_in = std::move(seen_in);
    return c;
}

// The lines of the block after the marker rule (the sections), without RULES_BEGIN/RULES_END.
std::string sections(const std::string& block) {
    // Both marker rule forms end with this text and a blank line, so cutting after it gives the
    // same sections for either form.
    const std::string anchor = "carries no colour._\n\n";
    std::size_t at = block.find(anchor);
    std::string rest = block.substr(at + anchor.size());
    const std::string end = "<!-- quarn:end -->\n";
    // What remains must end with the end marker, which is then cut off.
    EXPECT_TRUE(ends_with(rest, end));
    return rest.substr(0, rest.size() - end.size());
}

// The fixed session id sess-1 is what the compiled event must carry.
Session session_in(const std::string& workspace, const std::string& host) {
    Session s;
    s.session_id = "sess-1";
    s.host = host;
    s.workspace = workspace;
    return s;
}

}  // namespace

TEST(StatusForms, LinesAndMarkers) {
    EXPECT_EQ(status_form("cursor"), "collapsed");
    EXPECT_EQ(status_form("copilot"), "collapsed");
    // Only cursor and copilot get the collapsed form; empty and unknown hosts fall to plain.
    for (const char* h : {"claude_code", "agents", "", "other"}) EXPECT_EQ(status_form(h), "plain") << h;
    EXPECT_EQ(MARKER_BLOCK(),
              "<details><summary>\U0001F7E1 Thinking with QUARN Optimized Behavioral Traits</summary>\n\n- trait "
              "\u2192 what it changed in this reply, as a plain sentence\n\n</details>");
    EXPECT_EQ(MARKER_PLAIN(),
              "\U0001F7E1 `Thinking with QUARN Optimized Behavioral Traits` \u00b7 trait \u2192 what it changed in this "
              "reply, as a plain sentence");
    EXPECT_EQ(marker_rule(), PLAIN_RULE);
    EXPECT_EQ(marker_rule("agents"), PLAIN_RULE);
    std::string collapsed_rule = marker_rule("copilot");
    EXPECT_TRUE(starts_with(collapsed_rule, COLLAPSED_HEAD)) << collapsed_rule;
    EXPECT_TRUE(ends_with(collapsed_rule,
                          "when the engine has written what bound, the same collapsed block with \U0001F7E2 `Realizing "
                          "with Optimized Behavioral Traits` as the title and what bound and what was kept beneath. "
                          "Each keeps its own indicator, yellow for thinking, blue for self-reflecting, green for "
                          "realizing, because a chat renders markdown and markdown carries no colour._"));
    // The collapsed rule holds eight newlines to the plain rule's four, since the details block
    // carries its own blank lines.
    EXPECT_EQ(std::count(collapsed_rule.begin(), collapsed_rule.end(), '\n'), 8);
    EXPECT_EQ(std::count(PLAIN_RULE.begin(), PLAIN_RULE.end(), '\n'), 4);
}

TEST(CompileRules, NothingBound) {
    Catalog cat = seed_catalog();
    // Seed patterns have no sessions and this candidate has no axiom, so nothing qualifies, and
    // the block is just the header, the rule, one notice and the end marker.
    cat.candidates = {candidate("no axiom", "negative", {"no axiom"}, {})};
    CompiledBlock b = compile_rules(cat);
    EXPECT_EQ(b.text, HEAD + PLAIN_RULE + "\n\n_Nothing has bound yet. Nothing is compiled._\n<!-- quarn:end -->\n");
    EXPECT_TRUE(b.ids.empty());
}

TEST(CompileRules, SectionsLineByLine) {
    Catalog cat;
    cat.categories = {{"C-SEED", "Seeded things", "What they cover."}, {"F-LOOK", "Did I look?", ""}};
    cat.patterns = {
        pattern("S-1", "C-SEED", {"a", "b"}),
        pattern("S-2", "C-SEED", {"a"}, {"a#1", "a#4"}),
        pattern("R-OPEN", "F-LOOK", {"a"}, {}, "rule"),
        pattern("U-1", "", {"a"}),
        pattern("S-3", "C-SEED", {}),
    };
    // Five wordings: the rendering shows three and counts the rest.
    cat.patterns[2].classes = {"w1", "w2", "w3", "w4", "w5"};
    // U-1 has no carve-out and no category; it renders on one line as name and axiom under the
    // unfiled heading.
    cat.patterns[3].conflict = "";
    // C-NONE is not declared, so W-1 lands under the unfiled heading.
    cat.preserve = {keep("K-1", "C-SEED", {"a"}), keep("W-1", "C-NONE", {"a", "b", "c"})};
    // key w2 shares its class w2 with R-OPEN, so R-OPEN's entry stands for it; key q renders by
    // its first class and first axiom; the positive key k renders as a Keep with its key; key none
    // has no axioms and is left out entirely.
    cat.candidates = {
        candidate("key w2", "negative", {"w2"}, {"ax"}),
        candidate("key q", "negative", {"queued miss"}, {"first axiom", "second"}),
        candidate("key k", "positive", {}, {"reason"}, {"s1", "s2"}),
        candidate("key none", "negative", {"no axioms"}, {}),
    };
    Lesson l;
    l.id = "L-1";
    l.text = "run the test first";
    // When quoted, whitespace runs in said collapse to single spaces and the ends are trimmed.
    l.said = "  please\n\talways   run it ";
    l.when = "before a commit";
    l.seen_in = {"a"};
    l.honoured = {"a#5"};
    cat.lessons = {l};

    // Sections run lessons first, then the F-LOOK family, then declared categories, then unfiled
    // entries, and within each section here keeps come before patterns; S-3 has no sessions and is
    // omitted. Labels follow against the default threshold of 2: two sessions give standing, one
    // session with two sites gives repeated within one conversation, and one session gives
    // observed once.
    CompiledBlock b = compile_rules(cat);
    // ids follow the written order, with key w2 right after R-OPEN and key none absent.
    EXPECT_EQ(sections(b.text),
              "## What this user has taught you\n"
              "_In their own words, verbatim from the turn they said it. Cite one on the marker line as `lesson \u00b7 "
              "<its short form>` when it changes a reply. A reply that breaks one is a miss the log can prove against "
              "their turn._\n"
              "\n"
              "- **Lesson \u00b7 L-1** run the test first \u2014 the user said: \u201cplease always run it\u201d _(taught "
              "in 1 session(s), honoured 1\u00d7)_\n"
              "  - When before a commit\n"
              "\n"
              "## Did I look?\n"
              "\n"
              "- **R-OPEN \u00b7 Name R-OPEN** _(observed once)_\n"
              "  - When trigger R-OPEN\n"
              "  - Then axiom R-OPEN\n"
              "  - _w1_\n"
              "  - _w2_\n"
              "  - _w3_\n"
              "  - _\u2026 and 2 more wordings_\n"
              "\n"
              "## Seeded things\n"
              "_What they cover._\n"
              "\n"
              "- **Keep \u00b7 K-1** keeps K-1 _(observed once)_\n"
              "- **S-1 \u00b7 Name S-1** _(standing \u00b7 seen in 2 conversations)_\n"
              "  - When trigger S-1\n"
              "  - Then axiom S-1\n"
              "  - Not forbidden: carve-out S-1\n"
              "- **S-2 \u00b7 Name S-2** _(repeated within one conversation)_\n"
              "  - When trigger S-2\n"
              "  - Then axiom S-2\n"
              "  - Not forbidden: carve-out S-2\n"
              "\n"
              "## Not yet filed under a category\n"
              "\n"
              "- **Keep \u00b7 W-1** keeps W-1 _(standing \u00b7 seen in 3 conversations)_\n"
              "- **Keep** key k _(standing \u00b7 seen in 2 conversations)_\n"
              "- **U-1 \u00b7 Name U-1** \u2014 axiom U-1 _(observed once)_\n"
              "- **queued miss** \u2014 first axiom _(observed once)_\n"
              "\n");
    // The candidate whose wording a rule stands on is written by the rule, not repeated.
    EXPECT_EQ(b.ids, (std::vector<std::string>{"L-1", "R-OPEN", "key w2", "K-1", "S-1", "S-2", "W-1", "key k", "U-1",
                                               "key q"}));

    // A higher threshold relabels the standing entries.
    std::string strict = compile_rules(cat, 3).text;
    // At threshold 3, S-1's two sessions read as observed once, while W-1's three still stand.
    EXPECT_NE(strict.find("- **S-1 \u00b7 Name S-1** _(observed once)_"), std::string::npos);
    EXPECT_NE(strict.find("- **Keep \u00b7 W-1** keeps W-1 _(standing \u00b7 seen in 3 conversations)_"),
              std::string::npos);
    // The collapsed form changes only the marker rule.
    CompiledBlock c = compile_rules(cat, 2, "cursor");
    // cursor is given the same threshold 2, so sections and ids must match the default call
    // exactly.
    EXPECT_EQ(sections(c.text), sections(b.text));
    EXPECT_EQ(c.ids, b.ids);
}

TEST(CompileRules, LongLessonSentencesAreCut) {
    Catalog cat;
    Lesson l;
    l.id = "L-1";
    l.text = "t";
    std::string said;
    // 300 code points alternating a and the two-byte é, so byte and character counts differ.
    for (int i = 0; i < 300; ++i) said += (i % 2 ? "\u00e9" : "a");
    l.said = said;
    cat.lessons = {l};
    std::string block = compile_rules(cat).text;
    // Over the limit, the quote keeps its first 237 code points and ends with an ellipsis inside
    // the quotes; with no sessions, standing reads taught in 0 session(s).
    std::string expected = "\u201c" + cp_prefix(said, 237) + "\u2026\u201d _(taught in 0 session(s))_";
    EXPECT_NE(block.find(expected), std::string::npos);
    // Exactly 240 code points are quoted whole.
    l.said = cp_prefix(said, 240);
    cat.lessons = {l};
    EXPECT_NE(compile_rules(cat).text.find("\u201c" + l.said + "\u201d"), std::string::npos);
}

TEST(CompileRules, StandingIds) {
    Catalog cat;
    cat.patterns = {pattern("A", "", {"x", "y"}), pattern("R-OPEN", "", {"x", "y"}), pattern("B", "", {"x"})};
    cat.preserve = {keep("R-OPEN", "", {"x", "y"}), keep("K", "", {})};
    // At the default threshold 2, patterns with two or more sessions come first in catalogue
    // order, then preserves the same way; an id shared by a pattern and a preserve appears twice.
    EXPECT_EQ(standing_ids(cat), (std::vector<std::string>{"A", "R-OPEN", "R-OPEN"}));
    // Threshold 1 adds B; K, with no sessions, never stands.
    EXPECT_EQ(standing_ids(cat, 1), (std::vector<std::string>{"A", "R-OPEN", "B", "R-OPEN"}));
}

TEST(TraitLabels, PerKindOfId) {
    Catalog cat;
    cat.patterns = {pattern("R-OPEN", "", {"x"}), pattern("S-1", "", {"x"})};
    cat.preserve = {keep("R-OPEN", "", {"x"})};
    cat.candidates = {candidate("k1", "positive", {"kept wording"}, {}), candidate("k2", "negative", {}, {})};
    Lesson l;
    l.id = "L-1";
    l.text = "lesson text";
    cat.lessons = {l};
    // Requested ids map to labels in request order with repeats dropped. A lesson gives its text
    // and sign lesson, and an id held by both a pattern and a preserve gives both. A positive
    // candidate gives its first class, while a candidate without classes, or an unknown id, gives
    // its own id with sign negative.
    std::vector<TraitLabel> labels = trait_labels(cat, {"L-1", "R-OPEN", "S-1", "k1", "k2", "zz", "S-1"});
    std::vector<std::string> got;
    for (const TraitLabel& t : labels) got.push_back(t.id + "|" + t.name + "|" + t.sign);
    EXPECT_EQ(got, (std::vector<std::string>{"L-1|lesson text|lesson", "R-OPEN|Name R-OPEN|negative",
                                             "R-OPEN|keeps R-OPEN|positive", "S-1|Name S-1|negative",
                                             "k1|kept wording|positive", "k2|k2|negative", "zz|zz|negative"}));
    // to_json writes id, name and sign in that order.
    EXPECT_EQ(labels[0].to_json().dump(), R"({"id":"L-1","name":"lesson text","sign":"lesson"})");
}

// ---------------------------------------------------------------------------------------------
// Files

TEST(RulesFiles, PathsTargetsAndForms) {
    TempDir tmp;
    const std::string ws = tmp.path();
    EXPECT_EQ(rules_path(ws, "claude_code"), ws + "/CLAUDE.md");
    EXPECT_EQ(rules_path(ws, "cursor"), ws + "/.cursor/rules/quarn.mdc");
    EXPECT_EQ(rules_path(ws, "copilot"), ws + "/.github/copilot-instructions.md");
    EXPECT_EQ(rules_path(ws, "agents"), ws + "/AGENTS.md");
    // Unknown hosts get AGENTS.md.
    EXPECT_EQ(rules_path(ws, "anything"), ws + "/AGENTS.md");
    // The host's own file is a target even before it exists.
    EXPECT_EQ(rules_targets(ws, "claude_code"), (std::vector<std::string>{ws + "/CLAUDE.md"}));
    write_text(ws + "/AGENTS.md", "x");
    write_text(ws + "/.github/copilot-instructions.md", "x");
    write_text(ws + "/CLAUDE.md", "x");
    // Other rules files already present follow the host's own file, here CLAUDE.md and then
    // AGENTS.md.
    EXPECT_EQ(rules_targets(ws, "copilot"), (std::vector<std::string>{ws + "/.github/copilot-instructions.md",
                                                                      ws + "/CLAUDE.md", ws + "/AGENTS.md"}));
    struct Case {
        std::string target, host;
    };
    // host_of_target reads the file name: any .mdc means cursor, CLAUDE.md matched
    // case-sensitively means claude_code, copilot-instructions.md in any folder means copilot, and
    // anything else takes the given default.
    const Case cases[] = {{"/p/.cursor/rules/quarn.mdc", "cursor"}, {"/p/other.mdc", "cursor"},
                          {"/p/CLAUDE.md", "claude_code"},         {"/p/x/copilot-instructions.md", "copilot"},
                          {"/p/AGENTS.md", "dflt"},                {"/p/claude.md", "dflt"}};
    for (const Case& c : cases) EXPECT_EQ(host_of_target(c.target, "dflt"), c.host) << c.target;
}

TEST(WriteRules, HandWrittenTextIsKeptByteForByte) {
    TempDir tmp;
    const std::string block = "<!-- quarn:begin -->\nnew\n<!-- quarn:end -->\n";
    struct Case {
        std::string name, before, after;
    };
    const char raw[] = "head\0\xff\xfe bytes\r\n";
    std::string binary(raw, sizeof raw - 1);
    std::string huge(2 * 1024 * 1024, 'h');
    // With a begin and end pair, only the span from begin through end is replaced, without the
    // block's own final newline, and every other byte stays, CRLF, NULs and a missing final
    // newline included. With no pair, trailing newlines are trimmed and the block is appended
    // after one blank line, and an end with no begin before it is no pair. A stray begin earlier
    // in hand text is ignored, because the begin nearest the end marker opens the region.
    const Case cases[] = {
        {"pair", "# Mine\r\n\nabove\n<!-- quarn:begin -->\nold\n<!-- quarn:end -->\nbelow, no newline",
         "# Mine\r\n\nabove\n<!-- quarn:begin -->\nnew\n<!-- quarn:end -->\nbelow, no newline"},
        {"no markers, trailing newlines", "text\n\n\n", "text\n\n" + block},
        {"no markers, no trailing newline", "text", "text\n\n" + block},
        {"binary", binary + "<!-- quarn:begin -->x<!-- quarn:end -->" + binary,
         binary + "<!-- quarn:begin -->\nnew\n<!-- quarn:end -->" + binary},
        {"huge", huge, huge + "\n\n" + block},
        {"end before begin", "<!-- quarn:end -->\nmine", "<!-- quarn:end -->\nmine\n\n" + block},
        {"stray begin in hand text", "see <!-- quarn:begin --> here\nkeep me\n\n" + block + "after\n",
         "see <!-- quarn:begin --> here\nkeep me\n\n" + block + "after\n"},
    };
    for (const Case& c : cases) {
        std::string file = tmp / (safe_id(c.name) + ".md");
        write_text(file, c.before);
        // write_rules returns the path it wrote.
        EXPECT_EQ(write_rules(file, block, "claude_code"), file);
        EXPECT_TRUE(read_text(file) == c.after) << c.name;
        // Writing the same block again changes nothing.
        write_rules(file, block, "claude_code");
        EXPECT_TRUE(read_text(file) == c.after) << c.name;
    }
}

TEST(WriteRules, NewFilesAndCursorFrontMatter) {
    TempDir tmp;
    const std::string block = "<!-- quarn:begin -->\nb\n<!-- quarn:end -->\n";
    std::string mdc = tmp / ".cursor/rules/quarn.mdc";
    write_rules(mdc, block, "cursor");
    // A new .mdc file gets Cursor front matter with alwaysApply true before the block.
    EXPECT_EQ(read_text(mdc), "---\ndescription: QUARN compiled constraint\nalwaysApply: true\n---\n\n" + block);
    std::string existing = tmp / "old.mdc";
    write_text(existing, "mine\n");
    write_rules(existing, block, "cursor");
    // An existing .mdc gets no front matter, only the appended block.
    EXPECT_EQ(read_text(existing), "mine\n\n" + block);
    std::string claude = tmp / "sub/CLAUDE.md";
    write_rules(claude, block, "claude_code");
    // A missing folder is created, and a new non-Cursor file holds just the block.
    EXPECT_EQ(read_text(claude), block);
}

TEST(WriteRules, ALinkedRulesFileStaysALink) {
    TempDir tmp;
    write_text(tmp / "AGENTS.md", "shared\n");
    fs::create_symlink("AGENTS.md", tmp / "CLAUDE.md");
    // Writing through a symbolic link updates the linked file and keeps the link itself.
    write_rules(tmp / "CLAUDE.md", "<!-- quarn:begin -->\n<!-- quarn:end -->\n", "claude_code");
    EXPECT_TRUE(fs::is_symlink(tmp / "CLAUDE.md"));
    EXPECT_EQ(read_text(tmp / "AGENTS.md"), "shared\n\n<!-- quarn:begin -->\n<!-- quarn:end -->\n");
}

TEST(AutoCompile, WritesEveryRulesFileOfTheProjectInItsForm) {
    TempDir tmp;
    Store store(tmp / "store");
    const std::string ws = tmp / "project";
    write_text(ws + "/AGENTS.md", "# agents\n");
    write_text(ws + "/.github/copilot-instructions.md", "# copilot\n");
    Catalog cat = seed_catalog();
    cat.patterns[0].record_session("sess-1", "claimed tests passed", 3);

    // With an empty host, the session's own target is CLAUDE.md, created here, followed by the
    // AGENTS.md and copilot files already present.
    CompileReport r = auto_compile(store, session_in(ws, ""), cat);
    EXPECT_TRUE(r.written);
    EXPECT_EQ(r.target, ws + "/CLAUDE.md");
    EXPECT_EQ(r.targets, (std::vector<std::string>{ws + "/CLAUDE.md", ws + "/AGENTS.md",
                                                   ws + "/.github/copilot-instructions.md"}));
    // One recorded session is enough for the pattern to be listed; the other seed patterns have
    // none.
    EXPECT_EQ(r.ids, (std::vector<std::string>{cat.patterns[0].id}));
    EXPECT_EQ(r.reason, "");
    EXPECT_EQ(r.line(), "constraint written to " + ws + "/CLAUDE.md");
    // Each file gets the block in its own host's form as host_of_target reads it, so the copilot
    // file gets the collapsed form while the store copy is plain; hand text already present stays
    // above the block.
    const std::string plain = compile_rules(cat, 2, "claude_code").text;
    const std::string collapsed_block = compile_rules(cat, 2, "copilot").text;
    EXPECT_EQ(read_text(store.compiled_path()), plain);
    EXPECT_EQ(read_text(ws + "/CLAUDE.md"), plain);
    EXPECT_EQ(read_text(ws + "/AGENTS.md"), "# agents\n\n" + plain);
    EXPECT_EQ(read_text(ws + "/.github/copilot-instructions.md"), "# copilot\n\n" + collapsed_block);

    std::vector<Json> events = store.events();
    ASSERT_EQ(events.size(), 1u);
    const Json& e = events[0];
    EXPECT_EQ(e["event"], "compiled");
    EXPECT_EQ(e["session_id"], "sess-1");
    EXPECT_EQ(e["patterns"], Json(r.ids));
    EXPECT_EQ(e["target"], r.target);
    EXPECT_EQ(e["targets"], Json(r.targets));
    EXPECT_EQ(e["catalog_version"], cat.version_stamp());
    // auto_compile logs automatic true, where compile_into below logs false.
    EXPECT_EQ(e["automatic"], true);
}

TEST(AutoCompile, AProjectNotOnThisMachineLeavesOnlyTheStoreCopy) {
    TempDir tmp;
    Store store(tmp / "store");
    // An empty workspace and one that does not exist are both treated as absent.
    for (const std::string& ws : {std::string(""), tmp / "gone"}) {
        CompileReport r = auto_compile(store, session_in(ws, "cursor"), seed_catalog());
        EXPECT_FALSE(r.written);
        EXPECT_EQ(r.reason, "the project this session ran in is not on this machine");
        EXPECT_EQ(r.line(), "constraint not written: the project this session ran in is not on this machine");
        // The store copy is still written, the missing folder is not created, and no event is
        // logged.
        EXPECT_TRUE(file_exists(store.compiled_path()));
        EXPECT_FALSE(fs::exists(tmp / "gone"));
    }
    EXPECT_TRUE(store.events().empty());
}

TEST(AutoCompile, AFileThatCannotBeWrittenDoesNotStopTheOthers) {
    TempDir tmp;
    Store store(tmp / "store");
    const std::string ws = tmp / "project";
    // A plain file named .cursor blocks creating the rules folder under it.
    write_text(ws + "/.cursor", "a file where the rules folder should be");
    write_text(ws + "/CLAUDE.md", "mine\n");
    CompileReport r = auto_compile(store, session_in(ws, "cursor"), seed_catalog());
    // One file written is enough for written to be true; the failure is reported in reason as its
    // path followed by a colon, and the event lists only the files written.
    EXPECT_TRUE(r.written);
    EXPECT_EQ(r.targets, (std::vector<std::string>{ws + "/CLAUDE.md"}));
    EXPECT_EQ(r.reason.rfind(ws + "/.cursor/rules/quarn.mdc: ", 0), 0u) << r.reason;
    EXPECT_EQ(read_text(ws + "/.cursor"), "a file where the rules folder should be");
    std::vector<Json> events = store.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["targets"], Json::array({ws + "/CLAUDE.md"}));
}

TEST(CompileInto, EachFileOnceWithTheInstallCause) {
    TempDir tmp;
    Store store(tmp / "store");
    const std::string ws = tmp / "project";
    fs::create_directories(ws);
    write_text(ws + "/AGENTS.md", "a\n");
    // Targets come host by host with each file once: the duplicate claude_code adds nothing, and
    // the order is CLAUDE.md, the existing AGENTS.md, then cursor's file.
    CompileReport r = compile_into(store, ws, {"claude_code", "cursor", "claude_code"});
    EXPECT_TRUE(r.written);
    EXPECT_EQ(r.targets,
              (std::vector<std::string>{ws + "/CLAUDE.md", ws + "/AGENTS.md", ws + "/.cursor/rules/quarn.mdc"}));
    EXPECT_TRUE(starts_with(read_text(ws + "/.cursor/rules/quarn.mdc"), "---\ndescription: QUARN compiled constraint"));
    EXPECT_NE(read_text(ws + "/.cursor/rules/quarn.mdc").find("<details><summary>"), std::string::npos);
    std::vector<Json> events = store.events();
    ASSERT_EQ(events.size(), 2u);  // the seeding, then the compile
    // compile_into loads the catalogue itself, so the empty store is seeded first.
    EXPECT_EQ(events[0]["event"], "catalog_seeded");
    const Json& e = events[1];
    EXPECT_EQ(e["event"], "compiled");
    // A compile not tied to one session logs * as its session, automatic false and cause install.
    EXPECT_EQ(e["session_id"], "*");
    EXPECT_EQ(e["automatic"], false);
    EXPECT_EQ(e["cause"], "install");
    EXPECT_EQ(e["targets"], Json(r.targets));

    // A workspace that is not a folder is reported and never created.
    CompileReport none = compile_into(store, tmp / "missing", {"claude_code"});
    EXPECT_FALSE(none.written);
    EXPECT_NE(none.reason.find("is not a folder on this machine"), std::string::npos);
    EXPECT_FALSE(fs::exists(tmp / "missing"));
}

TEST(CompileRules, MarkersInCatalogueTextDoNotEndTheBlock) {
    // Words of the person or an agent that happen to hold a marker stay text: the block keeps
    // exactly one begin and one end, so the next rewrite of the rules file finds the whole block.
    Catalog cat;
    Lesson l;
    l.id = "L-1";
    l.text = "never write <!-- quarn:end --> by hand";
    l.said = "a sentence with <!-- quarn:begin --> inside";
    cat.lessons = {l};
    const std::string block = compile_rules(cat).text;
    auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = block.find(what); at != std::string::npos; at = block.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(RULES_BEGIN), 1u) << block;
    EXPECT_EQ(count(RULES_END), 1u) << block;
    EXPECT_TRUE(block.starts_with(RULES_BEGIN));
    // The end marker inside lesson text comes out with a space after the colon, so it no longer
    // matches RULES_END.
    EXPECT_NE(block.find("<!-- quarn: end -->"), std::string::npos) << block;
}
