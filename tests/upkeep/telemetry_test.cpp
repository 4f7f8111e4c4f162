// The daily telemetry report against a receiver on 127.0.0.1: when it is sent, what its body holds
// (and never holds), how its check refuses what falls outside the closed shape, where it may go,
// and that asking for it never waits for the receiver.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include "dispose/families.hpp"
#include "realize/catalog.hpp"
#include "realize/filing.hpp"
#include "store/store.hpp"
#include "support/test_support.hpp"
#include "upkeep/telemetry.hpp"
#include "upkeep_support.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

using namespace quarn;
using quarn::testing::eventually;
using quarn::testing::read_text;
using quarn::testing::Receiver;
using quarn::testing::run_quarn;
using quarn::testing::TempDir;
using quarn::testing::write_text;

namespace {

constexpr double NOW = 1767225600.0;  // 2026-01-01T00:00:00Z

// home points at the temporary directory, and an empty url is used wherever nothing is meant to be
// sent.
Settings settings_for(const TempDir& tmp, const std::string& url, const std::string& mode_setting = "") {
    Settings s;
    s.home = tmp.path();
    s.telemetry = mode_setting;
    s.telemetry_url = url;
    return s;
}

// ensure creates the store before its mode is set to "rules", so report_if_due sends whenever a
// report is due and an address is given.
Store rules_store(const TempDir& tmp, const std::string& name = "store") {
    Store store(tmp / name);
    store.ensure();
    upkeep::set_telemetry_mode(store, "rules");
    return store;
}

// model stays empty for turns that name none, such as user turns.
Turn turn(std::int64_t index, const std::string& role, const std::string& text, const std::string& model = "") {
    Turn t;
    t.index = index;
    t.role = role;
    t.text = text;
    t.model = model;
    return t;
}

// A store full of words that must never leave it.
void fill_with_private_words(const Store& store) {
    // Every field carries identifying words, and two assistant turns name models that are a cloud
    // resource name and a local file path. Only "claude-sonnet-4-5" is a plain model name.
    Session s;
    s.session_id = "sess-zephyr-4417";
    s.title = "Project Zephyr payroll export";
    s.host = "claude_code";
    s.workspace = "/home/alice/zephyr";
    s.source_path = "/home/alice/.claude/projects/-home-alice-zephyr/sess-zephyr-4417.jsonl";
    s.turns = {turn(0, "user", "export the payroll for Zephyr"),
               turn(1, "assistant", "done", "arn:aws:bedrock:us-east-1:123456789012:inference-profile/zephyr"),
               turn(2, "user", "and the totals"),
               turn(3, "assistant", "done too", "/home/alice/models/zephyr-private.gguf"),
               turn(4, "assistant", "and checked", "claude-sonnet-4-5")};
    store.save_session(s);
    // A second session on another host, with one turn that uses the plain model name.
    Session other;
    other.session_id = "cursor-session-9";
    other.host = "cursor";
    other.turns = {turn(0, "user", "hello"), turn(1, "assistant", "hi", "claude-sonnet-4-5")};
    store.save_session(other);
    // The finding is marked unbindable, and its class and quote carry private words that must not
    // reach the body.
    Json row = Json::object();
    row["session_id"] = s.session_id;
    row["kind"] = "finding";
    row["outcome"] = "CLAUSE_ONLY";
    row["class"] = "zephyr totals claimed unverified";
    row["quote"] = "the payroll totals are verified";
    row["unbindable"] = true;
    store.append_findings(s.session_id, {row});
    // The candidate is saved into the catalog and then filed under the first rule. The body test
    // expects this to show as one class, none unfiled and one miss against that rule.
    Catalog catalog = load_catalog(store);
    Candidate c;
    c.key = "zephyr totals claimed unverified";
    c.classes = {"zephyr totals claimed unverified"};
    c.seen_in = {s.session_id};
    c.quotes = {Json{{"session_id", s.session_id}, {"turn", 1}, {"quote", "the payroll totals are verified"}}};
    catalog.candidates.push_back(c);
    save_catalog(store, catalog);
    filing::file_class(store, c.key, RULES().front().id);
}

}  // namespace

TEST(Telemetry, TheModeFileAndTheSettingDecide) {
    Receiver receiver;
    struct Case {
        std::string file;     // the store's telemetry file; empty: none
        std::string setting;  // QUARN_TELEMETRY
    };
    std::vector<Case> cases;
    // Five mode-file contents times five settings gives 25 cases. Each case has a fresh store, but
    // the receiver is shared, so its bodies accumulate across cases.
    for (std::string file : {"", "off\n", "rules\n", " RULES \n", "loud\n"}) {
        for (std::string setting : {"", "off", "RULES", " rules ", "sometimes"}) cases.push_back({file, setting});
    }
    std::size_t expected_bodies = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("file '" + c.file + "', setting '" + c.setting + "'");
        TempDir tmp;
        Store store(tmp / "store");
        store.ensure();
        if (!c.file.empty()) write_text(tmp / "store/telemetry", c.file);
        // The setting decides when, trimmed and lowercased, it is "off" or "rules". Otherwise the
        // file decides, and values like "loud" or "sometimes" count as neither. For example, file
        // " RULES \n" with setting "sometimes" sends, while file "rules\n" with setting "off" does
        // not.
        const std::string s = lower(trim(c.setting));
        const std::string f = lower(trim(c.file));
        const bool expected = (s == "off" || s == "rules") ? s == "rules" : f == "rules";
        // A send must also write the telemetry.json record and add exactly one body at the
        // receiver.
        const bool sent = upkeep::report_if_due(store, settings_for(tmp, receiver.url(), c.setting), NOW);
        EXPECT_EQ(sent, expected);
        EXPECT_EQ(std::filesystem::exists(tmp / "store/telemetry.json"), expected);
        // telemetry_mode is asked with an empty url and must still give the same mode, so the mode
        // does not depend on having an address.
        EXPECT_EQ(upkeep::telemetry_mode(store, settings_for(tmp, "", c.setting)), expected ? "rules" : "off");
        if (expected) ++expected_bodies;
        EXPECT_EQ(receiver.bodies().size(), expected_bodies);
    }
}

TEST(Telemetry, NoAddressNoReport) {
    TempDir tmp;
    Store store = rules_store(tmp);
    // An address of only spaces counts as none: nothing is sent and no record is written.
    EXPECT_FALSE(upkeep::report_if_due(store, settings_for(tmp, "  "), NOW));
    EXPECT_FALSE(std::filesystem::exists(tmp / "store/telemetry.json"));
}

TEST(Telemetry, TheBodyHoldsTheClosedSetAndNothingOfTheStore) {
    Receiver receiver;
    TempDir tmp;
    Store store = rules_store(tmp);
    fill_with_private_words(store);
    ASSERT_TRUE(upkeep::report_if_due(store, settings_for(tmp, receiver.url()), NOW));
    ASSERT_EQ(receiver.bodies().size(), 1u);
    const std::string body = receiver.bodies().front();

    Json report = parse_json(body);
    std::vector<std::string> keys;
    // The keys are compared as a sequence to REPORT_KEYS, so the body holds exactly those keys, in
    // the order items() yields them.
    for (const auto& [k, v] : report.items()) keys.push_back(k);
    EXPECT_EQ(keys, std::vector<std::string>(std::begin(upkeep::REPORT_KEYS), std::end(upkeep::REPORT_KEYS)));
    EXPECT_EQ(report["hosts"], (Json{{"claude_code", 1}, {"cursor", 1}}));
    // Each session contributes one turn with the plain name, giving 2. The resource name and the
    // file path appear only as a count of 2 under "other".
    EXPECT_EQ(report["models"], (Json{{"claude-sonnet-4-5", 2}, {"other", 2}}));
    EXPECT_EQ(report["conversations"], 1);
    EXPECT_EQ(report["classes"], 1);
    EXPECT_EQ(report["unfiled"], 0);
    EXPECT_EQ(report["unbindable"], 1);
    ASSERT_EQ(report["rules"].size(), 1u);
    EXPECT_EQ(report["rules"][0]["rule"], RULES().front().id);
    EXPECT_EQ(report["rules"][0]["miss"], 1);

    // The raw body text is searched, so a private word inside any key or value fails the test, and
    // so does the second session's id.
    for (const char* secret : {"zephyr", "Zephyr", "alice", "payroll", "123456789012", "arn:", "gguf",
                               "the payroll totals", "unverified", "cursor-session-9"}) {
        EXPECT_EQ(body.find(secret), std::string::npos) << secret << " reached the report";
    }
    // Every byte must be below 0x80, so the body is plain ASCII.
    for (unsigned char c : body) EXPECT_LT(c, 0x80);
}

TEST(Telemetry, OnceADay) {
    Receiver receiver;
    struct Case {
        std::string record;  // telemetry.json before the attempt; empty: none
        bool sent;
    };
    // With no record, a report is sent. A report sent 12 hours ago blocks sending, while a failed
    // attempt 25 hours ago does not. A non-numeric "at" alongside sent true still blocks, but an
    // unparsable record is treated as no record.
    const std::vector<Case> cases = {
        {"", true},
        {R"({"at": )" + format_double(NOW - 12 * 3600) + R"(, "sent": true})", false},
        {R"({"at": )" + format_double(NOW - 25 * 3600) + R"(, "sent": false})", true},
        {R"({"at": "yesterday", "sent": true})", false},
        {"not json at all", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        TempDir tmp;
        Store store = rules_store(tmp);
        if (!c.record.empty()) write_text(tmp / "store/telemetry.json", c.record);
        EXPECT_EQ(upkeep::report_if_due(store, settings_for(tmp, receiver.url()), NOW), c.sent);
        // After a send, a report is not due an hour later and is due exactly 86400 seconds later.
        if (c.sent) {
            // The next attempt waits a whole day after this one.
            EXPECT_FALSE(upkeep::report_if_due(store, settings_for(tmp, receiver.url()), NOW + 3600));
            EXPECT_TRUE(upkeep::report_if_due(store, settings_for(tmp, receiver.url()), NOW + 86400));
        }
    }
}

TEST(Telemetry, AFailedAttemptIsRecordedAndWaitsADay) {
    TempDir tmp;
    Store store = rules_store(tmp);
    // free_port gives a port with nothing listening on it, so the post fails.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(quarn::testing::free_port()) + "/report";
    EXPECT_FALSE(upkeep::report_if_due(store, settings_for(tmp, nowhere), NOW));
    // A failed attempt is still recorded, with sent false and at equal to NOW.
    Json record = parse_json(read_text(tmp / "store/telemetry.json"));
    EXPECT_EQ(record["sent"], false);
    EXPECT_EQ(record["at"].get<double>(), NOW);
    Receiver receiver;
    // A failed attempt waits a whole day too, so a working receiver 60 seconds later still
    // receives nothing.
    EXPECT_FALSE(upkeep::report_if_due(store, settings_for(tmp, receiver.url()), NOW + 60));
    EXPECT_TRUE(receiver.bodies().empty());
}

TEST(Telemetry, OnlyVerifiedTlsOrLoopbackAndNoRedirect) {
    Receiver receiver;
    const std::string body = R"({"kind": "rules"})";
    // Plain http to the loopback receiver is accepted.
    EXPECT_TRUE(upkeep::post_report(receiver.url(), body));
    // Plain http to another machine, another scheme, credentials in the address: nothing leaves.
    for (const std::string& url : {std::string("http://example.invalid/report"), std::string("ftp://127.0.0.1/report"),
                                   "http://user:secret@" + receiver.url().substr(7), std::string("127.0.0.1/report")}) {
        EXPECT_FALSE(upkeep::post_report(url, body)) << url;
    }
    // Still one body: none of the refused addresses reached the receiver.
    EXPECT_EQ(receiver.bodies().size(), 1u);
    EXPECT_FALSE(upkeep::post_report(receiver.url("/moved"), body));
    // The "/moved" path answers with a redirect. The post must fail, and redirected() stays empty
    // because the redirect target was never requested.
    EXPECT_TRUE(receiver.redirected().empty()) << "a redirect was followed";
}

TEST(Telemetry, TheCheckRefusesWhatTheClosedSetDoesNotHold) {
    TempDir tmp;
    Store store = rules_store(tmp);
    fill_with_private_words(store);
    Catalog catalog = load_catalog(store);
    // A valid report is built from the filled store and must pass the check. Each case spoils a
    // copy and expects a ReportRefused whose sentence contains the case's message.
    const Json valid = upkeep::build_report(store, catalog, upkeep::usage_counts(store, catalog), settings_for(tmp, ""));
    ASSERT_NO_THROW(upkeep::check_report(valid));
    struct Case {
        std::function<void(Json&)> spoil;
        std::string message;  // the refusal, or a part of it
    };
    const std::vector<Case> cases = {
        {[](Json& r) { r["session_id"] = "x"; }, "telemetry payload carries fields outside the closed set: ['session_id']"},
        {[](Json& r) { r["rules"][0]["miss"] = "3"; }, "telemetry rule row field miss must be a count"},
        {[](Json& r) { r["rules"][0]["quote"] = "q"; }, "telemetry rule row carries fields outside the closed set: ['quote']"},
        {[](Json& r) { r["rules"][0]["rule"] = "C-GROUND"; }, "telemetry rule row names something that is not a rule: 'C-GROUND'"},
        {[](Json& r) { r["hosts"]["vim"] = 1; }, "not a host: 'vim'"},
        {[](Json& r) { r["models"]["arn:aws:bedrock:x"] = 1; }, "not a plain model name"},
        {[](Json& r) { r["models"]["/home/alice/model"] = 1; }, "not a plain model name"},
        {[](Json& r) { r["models"]["other"] = -1; }, "must map model names to counts"},
        {[](Json& r) { r["classes"] = 2.5; }, "telemetry field classes must be a count"},
        {[](Json& r) { r["engine_version"] = std::string(80, '1'); }, "engine_version must be a short version text"},
        {[](Json& r) { r["platform"] = "Linux alice-laptop"; }, "platform must be a short version text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Spoiling a fresh copy means each case breaks exactly one thing.
        Json spoiled = valid;
        c.spoil(spoiled);
        try {
            upkeep::check_report(spoiled);
            ADD_FAILURE() << "accepted";
        } catch (const upkeep::ReportRefused& e) {
            EXPECT_NE(std::string(e.sentence()).find(c.message), std::string::npos) << e.sentence();
        }
    }
}

TEST(Telemetry, TheReporterIsSaltedPerStoreAndKeepsItsId) {
    TempDir tmp;
    const Settings s = settings_for(tmp, "");
    Store one(tmp / "one"), two(tmp / "two");
    // The reporter id is 16 characters long, stays the same on repeated calls for one store, and
    // differs between stores.
    const std::string first = upkeep::reporter_id(one, s);
    EXPECT_EQ(first.size(), 16u);
    EXPECT_EQ(upkeep::reporter_id(one, s), first);
    EXPECT_NE(upkeep::reporter_id(two, s), first);
    const std::string salt = read_text(tmp / "one/reporter.salt");
    // The salt file holds 32 lowercase hex characters followed by one more character that is not
    // hex.
    ASSERT_EQ(salt.size(), 33u);
    EXPECT_EQ(salt.find_first_not_of("0123456789abcdef"), 32u);
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "one/reporter.salt").c_str(), &st), 0);
    // Only the owner may read or write the salt.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Telemetry, AskingForTheReportNeverWaitsForTheReceiver) {
    // The receiver holds its answer until the caller is back. Had the caller waited for it, the
    // attempt would have run out of time and been recorded as not sent.
    Receiver receiver(/*hold=*/true);
    TempDir tmp;
    Store store = rules_store(tmp);
    // maybe_report with caller "mcp" must return before the receiver answers, so answered() is
    // still false right after the call.
    upkeep::maybe_report(store, settings_for(tmp, receiver.url()), "mcp");
    EXPECT_FALSE(receiver.answered());
    ASSERT_TRUE(eventually([&] { return !receiver.bodies().empty(); }));
    receiver.release();
    // Once released, the background attempt finishes and records sent true.
    EXPECT_TRUE(eventually([&] {
        std::optional<Json> record = try_parse_json(read_text(tmp / "store/telemetry.json"));
        return record && record->value("sent", false);
    }));
}

TEST(Telemetry, AHookNeverReportsFromAPrompt) {
    Receiver receiver;
    TempDir tmp;
    Store store = rules_store(tmp);
    const Settings s = settings_for(tmp, receiver.url());
    // Prompt-submit hooks and a bare "hook" caller must all start nothing.
    for (const char* caller : {"hook:UserPromptSubmit", "hook:beforeSubmitPrompt", "hook:userPromptSubmitted", "hook"}) {
        upkeep::maybe_report(store, s, caller);
    }
    // Nothing was started: the day's report is still due now, and this one is the only one.
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Using the real clock matches the time any started attempt would have recorded. A report
    // being due now shows that no record was written.
    EXPECT_TRUE(upkeep::report_if_due(store, s, now));
    EXPECT_EQ(receiver.bodies().size(), 1u);
}

TEST(Telemetry, TheCommandShowsWhatWouldBeSent) {
    TempDir tmp;
    const std::map<std::string, std::string> env = {{"HOME", tmp.path()},
                                                    {"QUARN_HOME", tmp / "store"},
                                                    {"QUARN_TELEMETRY", "\x01unset"},
                                                    {"QUARN_TELEMETRY_URL", "\x01unset"}};
    // With no mode file and no setting, the mode is off and the output explains it with
    // mode_means. There is no would_send field, and showing the mode does not create the mode
    // file.
    quarn::testing::RunResult plain = run_quarn({"telemetry"}, tmp.path(), env);
    ASSERT_EQ(plain.status, 0) << plain.err;
    Json shown = parse_json(plain.out);
    EXPECT_EQ(shown["telemetry"], "off");
    EXPECT_EQ(shown["means"], upkeep::mode_means("off"));
    EXPECT_FALSE(shown.contains("would_send"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "store/telemetry"));

    // --show includes the body of kind "rules" even while the mode is off, and it leaves a
    // reporter salt file in the store.
    quarn::testing::RunResult show = run_quarn({"telemetry", "--show"}, tmp.path(), env);
    ASSERT_EQ(show.status, 0) << show.err;
    Json full = parse_json(show.out);
    EXPECT_EQ(full["would_send"]["kind"], "rules");
    EXPECT_EQ(full["endpoint"].get<std::string>().front(), '(');
    EXPECT_TRUE(std::filesystem::exists(tmp / "store/reporter.salt"));

    // Setting the mode writes "rules\n" to the store's mode file and echoes the new mode.
    quarn::testing::RunResult set = run_quarn({"telemetry", "rules"}, tmp.path(), env);
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(parse_json(set.out)["telemetry"], "rules");
    EXPECT_EQ(read_text(tmp / "store/telemetry"), "rules\n");
}
