// Fuzz target: the hook's standard-input handler (run_stdin), as `quarn hook` runs it for a host.
//
// Input: the first byte chooses how the hook was installed and what the store says: the event hint
// of `--event` (byte % 5: none, or Copilot's sessionStart, userPromptSubmitted, agentStop,
// sessionEnd), the delivery mode (byte / 5 % 4: unset, structural, full, rules_only) and the window
// (byte / 20 % 2: the default, or 1 so that a reflection is due at once). The rest is standard
// input, with the world's placeholders (world.hpp) replaced by real paths.
//
// What must hold: run_stdin never throws; it answers nothing or one line of valid JSON, in ASCII,
// that is a non-empty object; and whatever it wrote to the store is whole files and whole lines.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "hosts/hook.hpp"
#include "world.hpp"

namespace {

constexpr const char* HINTS[] = {"", "sessionStart", "userPromptSubmitted", "agentStop", "sessionEnd"};
constexpr const char* MODES[] = {"", "structural", "full", "rules_only"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using quarn::fuzz::broken;
    const quarn::fuzz::World& w = quarn::fuzz::world();
    w.reset();

    const unsigned choice = size > 0 ? data[0] : 0u;
    const std::string input = w.expand(size > 0 ? quarn::fuzz::as_text(data + 1, size - 1) : std::string_view());

    quarn::Settings settings;
    settings.home = w.home;
    settings.delivery = MODES[(choice / 5) % 4];
    if ((choice / 20) % 2 == 1) settings.window_setting = 1;
    const quarn::Store store(w.store);
    const quarn::HookContext context{store, settings, std::string(), w.project};

    std::string answer;
    try {
        answer = quarn::run_stdin(context, input, HINTS[choice % 5]);
    } catch (const std::exception& e) {
        broken("the hook never throws", e.what());
    } catch (...) {
        broken("the hook never throws");
    }

    if (!answer.empty()) {
        FUZZ_CHECK(answer.find('\n') == std::string::npos && answer.find('\r') == std::string::npos,
                   "the hook answers one line");
        for (unsigned char c : answer) FUZZ_CHECK(c < 0x80, "the hook answers in ASCII");
        const quarn::Json parsed = quarn::fuzz::parsed_or_broken(answer, "the hook answers valid JSON");
        FUZZ_CHECK(parsed.is_object() && !parsed.empty(), "the hook answers a non-empty object");
    }
    quarn::fuzz::check_store_whole(w.store);
    return 0;
}
