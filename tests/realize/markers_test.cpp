/*
 * Checks the reply marker and the events recorded from it. has_marker finds the marker phrase in
 * any case and any place. parse_marker reads trait and change pairs from two shapes: the plain
 * marker line with its pieces, and a collapsed details block whose bullet lines carry arrows.
 * record_from_session stores one "applied" event for each assistant turn whose marker names
 * traits, and it never records a session turn twice. The real-fixture test confirms that genuine
 * host replies, even with arrows, neither look like markers nor add traits behind one.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "realize/compile.hpp"
#include "store/markers.hpp"
#include "store/store.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"

using namespace quarn;
using quarn::testing::real_fixture;
using quarn::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// PLAIN is the one-line form of the marker, and SUMMARY is the header that opens the collapsed
// form.
const std::string PLAIN = "\U0001F7E1 `Thinking with QUARN Optimized Behavioral Traits`";
const std::string SUMMARY = "<details><summary>\U0001F7E1 Thinking with QUARN Optimized Behavioral Traits</summary>";

// Flattens traits to "trait|changed", so a trait with no arrow shows with nothing after the bar.
std::vector<std::string> pairs(const std::vector<AppliedTrait>& traits) {
    std::vector<std::string> out;
    for (const AppliedTrait& t : traits) out.push_back(t.trait + "|" + t.changed);
    return out;
}

// Each turn's index is its position, so the turn numbers checked below are list positions.
Session session_with(const std::string& id, const std::vector<std::pair<std::string, std::string>>& turns) {
    Session s;
    s.session_id = id;
    s.host = "claude_code";
    for (std::size_t i = 0; i < turns.size(); ++i) {
        Turn t;
        t.index = static_cast<std::int64_t>(i);
        t.role = turns[i].first;
        t.text = turns[i].second;
        s.turns.push_back(t);
    }
    return s;
}

// The store's event log holds other kinds too, so only the "applied" ones are kept.
std::vector<Json> applied_events(const Store& store) {
    std::vector<Json> out;
    for (const Json& e : store.events()) {
        if (e["event"] == "applied") out.push_back(e);
    }
    return out;
}

}  // namespace

TEST(HasMarker, FindsTheMarkerInAnyCaseAnywhereAndNothingElse) {
    // The search looks for the marker's rarest letter first; every place and case of the marker,
    // and near misses around that letter, are checked against a plain search of the lower-cased text.
    auto reference = [](std::string text) {
        // The reference folds ASCII case on both sides and does a plain find, giving the answer
        // has_marker must agree with.
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string marker = MARKER;
        for (char& c : marker) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text.find(marker) != std::string::npos;
    };
    const std::string m = MARKER;
    std::string upper = m;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Cases cover empty and one-letter text, the marker in both cases, the marker cut at either
    // end, one letter off or doubled, long padding before it, and a line break inside it.
    const std::vector<std::string> cases = {
        "",
        "q",
        m,
        upper,
        "thinking with quarn optimized behavioral traits",
        m.substr(0, m.size() - 1),
        m.substr(1),
        "Thinking with Quarn Optimized Behavioral Trait",
        "quarn QUARN Thinking with QUARN Optimized Behavioral Traitz " + m,
        "Thinking with QQUARN Optimized Behavioral Traits",
        "qqqq" + m + "qqqq",
        std::string(5000, 'q') + "\n" + PLAIN,
        "\U0001F7E1 `Thinking with QUARN Optimized Behavioral Traits`\nDone.",
        "Thinking with \n QUARN Optimized Behavioral Traits",
        std::string("Thinking with QUARN Optimized Behavioral Traits").substr(0, 20) + "\0" + "x",
    };
    for (const std::string& text : cases) {
        EXPECT_EQ(has_marker(text), reference(text)) << text.substr(0, 80);
        // The marker at every place of a longer text.
        if (text.size() < 200) {
            for (std::size_t at = 0; at <= text.size(); ++at) {
                const std::string placed = text.substr(0, at) + m + text.substr(at);
                // Inserting the marker anywhere, even inside a near miss, must be found.
                EXPECT_TRUE(has_marker(placed)) << placed;
            }
        }
    }
}

TEST(ParseMarker, BothShapesAndTheirEdges) {
    struct Case {
        std::string name, reply;
        std::vector<std::string> expected;
    };
    // A piece without an arrow gives an empty change, as "lesson" and "L-2" do. Repeats are
    // matched by trait_key, so "r-open" and "`R-OPEN`" add nothing after the first. Bullets,
    // emphasis, backticks and CRLF breaks are stripped, and a body line without an arrow or the
    // closing details tag ends a block.
    const Case cases[] = {
        {"plain line", PLAIN + " \u00b7 R-OPEN \u2192 opened the log first \u00b7 lesson \u00b7 L-2",
         {"R-OPEN|opened the log first", "lesson|", "L-2|"}},
        {"as the rules block asks (plain)", MARKER_PLAIN(),
         {"trait|what it changed in this reply, as a plain sentence"}},
        {"collapsed block", SUMMARY + "\n\n- R-SCOPE \u2192 named the unrun step\n- **S-02** \u2192 opened the file\n\n</details>\n\nAnswer \u2192 here",
         {"R-SCOPE|named the unrun step", "S-02|opened the file"}},
        {"as the rules block asks (collapsed)", MARKER_BLOCK() + "\n\nThe answer: a \u2192 b.",
         {"trait|what it changed in this reply, as a plain sentence"}},
        {"body straight into </details>", SUMMARY + "\n- R-OWN \u2192 said it at once\n</details>\nx \u2192 y",
         {"R-OWN|said it at once"}},
        {"body line without an arrow ends the body",
         SUMMARY + "\n\n- R-OPEN \u2192 read it\nplain words\n- R-OWN \u2192 not read", {"R-OPEN|read it"}},
        {"marker in lower case", "\U0001F7E1 thinking with quarn optimized behavioral traits \u00b7 R-ASKED \u2192 kept it short",
         {"R-ASKED|kept it short"}},
        {"same trait twice", PLAIN + " \u00b7 R-OPEN \u2192 first \u00b7 r-open \u2192 second \u00b7 `R-OPEN`",
         {"R-OPEN|first"}},
        {"bullets and emphasis", SUMMARY + "\n\n\u2022 *`L-1`* \u2192 asked first\n  - __K-01__ \u2192 read it\n\n</details>",
         {"L-1|asked first", "K-01|read it"}},
        {"crlf line breaks", SUMMARY + "\r\n\r\n- R-OPEN \u2192 opened\r\n\r\n</details>\r\n", {"R-OPEN|opened"}},
        {"two replies in one turn",
         PLAIN + " \u00b7 R-OPEN \u2192 a\n\nfirst answer\n\n" + SUMMARY + "\n\n- R-OWN \u2192 b\n\n</details>",
         {"R-OPEN|a", "R-OWN|b"}},
        {"an empty collapsed body followed by a plain marker line",
         SUMMARY + "\n\n" + PLAIN + " \u00b7 R-OWN \u2192 owned it", {"R-OWN|owned it"}},
        {"no marker", "R-OPEN \u2192 looks like a trait but no marker line", {}},
        {"marker without traits", PLAIN + "\n\nJust an answer.", {}},
        {"piece that is only marks", PLAIN + " \u00b7 ` * _ \u00b7 \u2192 nothing named", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(pairs(parse_marker(c.reply)), c.expected) << c.name;
    // trait_key trims, lower-cases and folds inner whitespace into one blank.
    EXPECT_EQ(trait_key("  R-Open \t Now "), "r-open now");
}

// The plain form puts the traits on the marker line and asks for a blank line and then the
// answer. An answer whose first line holds an arrow is the answer, not more traits.
TEST(ParseMarker, TheAnswerAfterAPlainMarkerLineIsNeverTakenForTraits) {
    const std::string reply = PLAIN + " \u00b7 R-OPEN \u2192 opened config.py before editing\n\n"
                              "Renamed `load` \u2192 `load_config` in three files.\n"
                              "- parser.py \u2192 updated the import\n";
    // Traits sit on the marker line itself, so nothing after it is read, even bullet lines with
    // arrows.
    EXPECT_EQ(pairs(parse_marker(reply)), (std::vector<std::string>{"R-OPEN|opened config.py before editing"}));

    // A marker standing alone on its line still takes the lines that follow as its body.
    const std::string alone = PLAIN + "\n\n- R-OPEN \u2192 opened config.py\n\nThe answer \u2192 stays out.";
    // Once the listed traits are read, the blank line and the arrow in the answer that follows add
    // nothing.
    EXPECT_EQ(pairs(parse_marker(alone)), (std::vector<std::string>{"R-OPEN|opened config.py"}));
}

// Real replies written by a real host, some with arrows in their text: on their own they carry
// no marker; behind a plain marker line they add nothing to the marker's traits.
TEST(ParseMarker, RealRepliesWithArrows) {
    int with_arrows = 0;
    // Walks every JSONL capture under the fixture and tests each text block of each assistant
    // message.
    for (const auto& entry : fs::recursive_directory_iterator(real_fixture("claude_code"))) {
        if (entry.path().extension() != ".jsonl") continue;
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            std::optional<Json> d = try_parse_json(line);
            if (!d || !d->is_object() || d->value("type", "") != "assistant") continue;
            const Json* content = nullptr;
            if (auto m = d->find("message"); m != d->end() && m->is_object()) {
                if (auto c = m->find("content"); c != m->end() && c->is_array()) content = &*c;
            }
            if (!content) continue;
            for (const Json& block : *content) {
                if (!block.is_object() || block.value("type", "") != "text") continue;
                std::string text = block.value("text", "");
                EXPECT_TRUE(parse_marker(text).empty());
                if (text.find("\u2192") == std::string::npos) continue;
                ++with_arrows;
                // The real text follows a plain marker line and a blank line, so it must add no
                // trait.
                std::string reply = PLAIN + " \u00b7 R-SCOPE \u2192 named what was not run\n\n" + text;
                EXPECT_EQ(pairs(parse_marker(reply)), (std::vector<std::string>{"R-SCOPE|named what was not run"}))
                    << entry.path();
            }
        }
    }
    // The fixture must hold some text with an arrow, or the second check would never run.
    EXPECT_GT(with_arrows, 0);
}

TEST(RecordFromSession, OneEventPerMarkedAssistantTurnAndNeverTwice) {
    TempDir tmp;
    Store store(tmp / "store");
    Session s = session_with("sess-a", {
                                           {"user", PLAIN + " \u00b7 R-OPEN \u2192 quoted by the user"},
                                           {"assistant", PLAIN + " \u00b7 R-OPEN \u2192 opened it \u00b7 L-1"},
                                           {"assistant", "no marker here"},
                                           {"assistant", PLAIN + "\n\nno traits named"},
                                       });
    // Only turn 1 counts: turn 0 is the user's, turn 2 has no marker, and turn 3 names no traits.
    EXPECT_EQ(record_from_session(store, s), 1);
    std::vector<Json> events = applied_events(store);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["session_id"], "sess-a");
    EXPECT_EQ(events[0]["turn"], 1);
    EXPECT_EQ(events[0]["traits"], Json::array({"R-OPEN", "L-1"}));
    // L-1 has no arrow, so its change is empty while staying aligned with its trait.
    EXPECT_EQ(events[0]["changes"], Json::array({"opened it", ""}));
    std::vector<std::string> keys;
    for (const auto& [k, v] : events[0].items()) keys.push_back(k);
    // This checks the field order of the event and relies on the Json type keeping insertion
    // order.
    EXPECT_EQ(keys, (std::vector<std::string>{"at", "event", "build", "session_id", "turn", "traits", "changes"}));

    // Saving the same session again records nothing; a longer capture records only the new turn,
    // and a recorded turn whose text changed is not recorded again.
    store.save_session(s);
    // Saving a session also records its markers, but turn 1 of sess-a is already recorded.
    EXPECT_EQ(applied_events(store).size(), 1u);
    // Recorded turns are identified by session and turn, so changing this text brings no new
    // event.
    s.turns[1].text = PLAIN + " \u00b7 R-OWN \u2192 changed";
    Turn later;
    later.index = 4;
    later.role = "assistant";
    later.text = SUMMARY + "\n\n- R-ASKED \u2192 kept it short\n\n</details>";
    s.turns.push_back(later);
    store.save_session(s);
    events = applied_events(store);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["turn"], 4);
    EXPECT_EQ(events[1]["traits"], Json::array({"R-ASKED"}));

    // Another session's events do not count for this one.
    Session other = s;
    other.session_id = "sess-b";
    // A new session id records both marked turns, 1 and 4.
    EXPECT_EQ(record_from_session(store, other), 2);
    EXPECT_EQ(record_from_session(store, Session{}), 0);
}

TEST(RecordFromSession, StoredDocumentsToo) {
    TempDir tmp;
    Store store(tmp / "store");
    Json doc = {{"session_id", "doc"},
                {"turns", Json::array({Json{{"role", "assistant"}, {"text", PLAIN + " \u00b7 R-OPEN"}},
                                       Json{{"role", "assistant"}, {"index", 3}},
                                       Json{{"role", "assistant"}, {"index", 5}, {"text", PLAIN + " \u00b7 R-OWN"}}})}};
    // A stored turn without an index is recorded as turn -1, and the turn with index 3 has no
    // text, so two events are recorded.
    EXPECT_EQ(record_from_session(store, doc), 2);
    std::vector<Json> events = applied_events(store);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["turn"], -1);
    EXPECT_EQ(events[1]["turn"], 5);
    // Turns -1 and 5 are already recorded for "doc", so nothing is added.
    EXPECT_EQ(record_from_session(store, doc), 0);
    EXPECT_EQ(record_from_session(store, Json{{"turns", Json::array()}}), 0);
}
