// The hook handlers of Cursor and GitHub Copilot: capture on every event, and at the agent's stop
// ask for a due reflection (Cursor: a follow-up message, in the delivery mode "full" only;
// Copilot: a held stop, or a held stop for a reply without the marker line).
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "capture/capture.hpp"
#include "capture/copilot.hpp"
#include "elicit/windows.hpp"
#include "hosts/hook.hpp"
#include "loop/catalog.hpp"
#include "realize/catalog.hpp"
#include "realize/compile.hpp"
#include "store/lock.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace quarn {

namespace {

using hook_detail::capture_payload_transcript;
using hook_detail::member_text;

std::int64_t whole_number(const Json& payload, const char* key) {
    auto it = payload.find(key);
    if (it == payload.end()) return 0;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 1u << 30));
    if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
    return 0;
}

// A held stop is asked once per exchange count of a session: when the agent cannot comply, later
// stops let it go. The count is kept in the session's hook state.
bool held_before(const Store& store, const std::string& session_id, std::int64_t total) {
    const Json state = load_state(store, session_id);
    auto it = state.find("held_exchanges");
    return it != state.end() && it->is_number_integer() && it->get<std::int64_t>() == total;
}

void remember_hold(const Store& store, const std::string& session_id, std::int64_t total) {
    Json state = load_state(store, session_id);
    state["held_at"] = now_iso();
    state["held_exchanges"] = total;
    save_state(store, session_id, state);
}

bool has_assistant_text_from(const Session& s, std::size_t from) {
    for (std::size_t i = from; i < s.turns.size(); ++i) {
        if (s.turns[i].role == "assistant" && !trim(s.turns[i].text).empty()) return true;
    }
    return false;
}

// Copilot may raise its stop just before the last reply's text reaches the log: while the last
// assistant turn holds no text, the log is read again a few times.
Session settle(const HookContext& c, Session s, const std::string& path) {
    for (int attempt = 0; attempt < COPILOT_SETTLE_TRIES; ++attempt) {
        const Turn* last = nullptr;
        std::size_t last_at = 0;
        for (std::size_t i = s.turns.size(); i-- > 0;) {
            if (s.turns[i].role == "assistant") {
                last = &s.turns[i];
                last_at = i;
                break;
            }
        }
        if (!last || !trim(last->text).empty()) break;
        std::this_thread::sleep_for(std::chrono::duration<double>(COPILOT_SETTLE_PAUSE));
        Session again;
        try {
            again = read_session(path, HOST_COPILOT);
        } catch (const UnsupportedSessionFile&) {
            break;
        }
        if (again.turns.size() != s.turns.size() || has_assistant_text_from(again, last_at)) {
            c.store.save_session(again);
            s = std::move(again);
        }
    }
    return s;
}

// Copilot writes its event log behind its hooks: when agentStop runs, the reply that ended the
// turn (sometimes the prompt too) may not be in the file yet. It writes the hook's own start event
// after them, its input carrying the payload's timestamp; so the log is read once that line is in
// it, waiting at most COPILOT_LOG_WAIT seconds. True when the line came.
bool wait_for_own_start(const std::string& path, const Json& payload) {
    auto ts = payload.find("timestamp");
    if (ts == payload.end() || !ts->is_number_integer()) return false;
    const std::string stamp = "\"timestamp\":" + std::to_string(ts->get<std::int64_t>());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(COPILOT_LOG_WAIT);
    constexpr std::uint64_t TAIL = 256 * 1024;
    for (;;) {
        ClosingFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (fd.fd >= 0 && ::fstat(fd.fd, &st) == 0) {
            const auto size = static_cast<std::uint64_t>(st.st_size);
            const std::uint64_t from = size > TAIL ? size - TAIL : 0;
            if (std::optional<std::string> tail = read_range(fd.fd, from, static_cast<std::size_t>(size - from))) {
                for (std::size_t at = tail->find(stamp); at != std::string::npos; at = tail->find(stamp, at + 1)) {
                    const std::size_t line = tail->rfind('\n', at);
                    const std::size_t begin = line == std::string::npos ? 0 : line + 1;
                    const std::string_view head = std::string_view(*tail).substr(begin, at - begin);
                    if (head.find("\"hook.start\"") != std::string_view::npos &&
                        head.find("\"agentStop\"") != std::string_view::npos) {
                        return true;
                    }
                }
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

const Regex& copilot_id_form() {
    static const Regex form("^[A-Za-z0-9._-]+$");
    return form;
}

}  // namespace

Json handle_cursor(const HookContext& c, const Json& payload) {
    const std::string conversation = member_text(payload, "conversation_id");
    if (conversation.empty()) return Json::object();
    const std::string event = member_text(payload, "hook_event_name");
    std::optional<loop::Captured> read =
        capture_payload_transcript(c, member_text(payload, "transcript_path"), "cursor " + event);
    if (event != "stop" || !read) return Json::object();
    const Session* s = &read->session;
    std::string status = "completed";
    if (auto it = payload.find("status"); it != payload.end() && !it->is_null()) status = member_text(payload, "status");
    if (status != "completed" || whole_number(payload, "loop_count") >= CURSOR_LOOP_LIMIT) return Json::object();
    const auto total = static_cast<std::int64_t>(exchanges(*s).size());
    const auto [since, size] = due(c.store, c.settings, s->session_id, total);
    if (since < size) return Json::object();
    // The follow-up is sent in the person's name, so only in the mode that allows it; only a
    // follow-up that is sent counts as asked.
    if (delivery_mode(c.store, c.settings) != "full") return Json::object();
    if (held_before(c.store, s->session_id, total)) return Json::object();
    remember_hold(c.store, s->session_id, total);
    Json out = Json::object();
    out["followup_message"] = reflect_instruction(s->session_id, since, size, HOST_CURSOR);
    return out;
}

Json handle_copilot(const HookContext& c, const Json& payload, const std::string& event) {
    const std::string session_id = member_text(payload, "sessionId");
    if (session_id.empty()) return Json::object();
    if (!copilot_id_form().test(session_id)) {
        c.store.log_hook("copilot " + event + ": a session id outside [A-Za-z0-9._-] was refused");
        return Json::object();
    }
    if (event == "sessionStart") {
        std::string text = PROVENANCE;
        text.append(" QUARN is on for this session. Every ")
            .append(std::to_string(c.settings.window()))
            .append(" exchanges you will be asked to reflect through quarn_reflection_prompt and "
                    "quarn_submit_reflection; what binds is written to this project's rules files. ");
        try {
            const Catalog catalog = loop::catalog_as_it_stands(c.store);
            const CompiledBlock block = compile_rules(catalog, PROMOTION_SESSIONS, HOST_COPILOT);
            if (!block.ids.empty()) {
                std::string whole = text + "This project's rules block, abide by it from the first reply:\n\n" +
                                    trim(block.text);
                if (cp_length(whole) > MAX_CONTEXT_CHARS) {
                    // Cut at a line within what a hook may hand over; the whole block stands in the
                    // rules file.
                    const std::string closing =
                        "\n\n(The whole block stands in .github/copilot-instructions.md.)";
                    std::string cut = cp_prefix(whole, MAX_CONTEXT_CHARS - cp_length(closing));
                    const std::size_t nl = cut.rfind('\n');
                    if (nl != std::string::npos && nl > text.size()) cut.resize(nl);
                    whole = cut + closing;
                }
                text = whole;
            }
        } catch (const QuarnError& e) {
            // Without a block the session still hears that the engine is on.
            c.store.log_hook("copilot sessionStart: no rules block: " + std::string(e.sentence()));
        }
        Json out = Json::object();
        out["additionalContext"] = text;
        return out;
    }
    if (event == "sessionEnd") return Json::object();

    std::string path = member_text(payload, "transcriptPath");
    // At agentStop the host may not have written its log yet, nor even made it on a session's
    // first prompt: the stop's own line is waited for first.
    if (event == "agentStop") {
        const std::string awaited = path.empty() ? copilot_session_path(session_id, c.settings) : path;
        if (!wait_for_own_start(awaited, payload)) {
            c.store.log_hook("copilot agentStop: the event log " + awaited + " did not show this stop within " +
                             std::to_string(static_cast<int>(COPILOT_LOG_WAIT * 1000)) + " ms; read as it stands");
        }
    }
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        path = copilot_session_path(session_id, c.settings);
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) path.clear();
    }
    if (path.empty()) {
        c.store.log_hook("copilot " + event + ": no event log for session " + session_id + "; nothing stored");
    }
    std::optional<loop::Captured> read;
    if (!path.empty()) read = capture_payload_transcript(c, path, "copilot " + event, HOST_COPILOT);
    if (event != "agentStop" || !read) return Json::object();
    auto active = payload.find("stop_hook_active");
    if (active != payload.end() && active->is_boolean() && active->get<bool>()) return Json::object();

    Session settled = settle(c, std::move(read->session), path);
    const auto total = static_cast<std::int64_t>(exchanges(settled).size());
    const auto [since, size] = due(c.store, c.settings, settled.session_id, total);
    if (since >= size && !held_before(c.store, settled.session_id, total)) {
        remember_hold(c.store, settled.session_id, total);
        Json out = Json::object();
        out["decision"] = "block";
        out["reason"] = reflect_instruction(settled.session_id, since, size, HOST_COPILOT);
        return out;
    }
    if (marker_missing(c.store, last_reply_text(settled))) {
        Json out = Json::object();
        out["decision"] = "block";
        std::string reason = PROVENANCE;
        reason.append(" your last reply does not open with a collapsed block whose summary line is \U0001F7E1 "
                      "`Thinking with QUARN Optimized Behavioral Traits`. Reply again opening with that line, "
                      "followed by the one to three traits from this project's rules block that bore on the turn, "
                      "then stop.");
        out["reason"] = reason;
        return out;
    }
    return Json::object();
}

}  // namespace quarn
