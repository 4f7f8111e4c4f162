// Capture by path and by uploaded file.
#include "web/api_internal.hpp"

#include <filesystem>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "capture/capture.hpp"
#include "capture/cursor_state.hpp"
#include "capture/listing.hpp"
#include "dispose/disposal.hpp"
#include "dispose/families.hpp"
#include "dispose/paint.hpp"
#include "elicit/errors.hpp"
#include "elicit/runners.hpp"
#include "hosts/hook.hpp"
#include "loop/capture.hpp"
#include "loop/catalog.hpp"
#include "loop/elicit.hpp"
#include "loop/record.hpp"
#include "model/hosts.hpp"
#include "model/versions.hpp"
#include "realize/catalog.hpp"
#include "realize/compile.hpp"
#include "realize/filing.hpp"
#include "realize/measure.hpp"
#include "store/build_stamp.hpp"
#include "store/conversation.hpp"
#include "store/lock.hpp"
#include "store/markers.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/hash.hpp"
#include "util/json_simd.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace quarn::web {

namespace {

// ---------------------------------------------------------------------------------------------
// Capture

// Captures one file (no "~" expansion) and answers the rendered session.
std::string capture_file(const ApiContext& context, const std::string& path, bool* refused = nullptr) {
    auto refusal = [&](const std::string& sentence) {
        if (refused) *refused = true;
        return refusal_text(sentence);
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) return refusal("No file at " + path + ".");
        return refusal("Could not read " + path + ": " + std::strerror(error));
    }
    if (!S_ISREG(st.st_mode)) return refusal("No file at " + path + ".");
    if (static_cast<std::uint64_t>(st.st_size) > MAX_BYTES) return refusal(REFUSE_TOO_LARGE);
    WriteGate::Pass pass = context.gate.enter();
    if (!pass) return refusal(STOPPING);
    loop::Captured captured;
    try {
        loop::CaptureOptions options;
        options.refresh_aliases = true;
        options.cursor_state_db = cursor_state_db(context.settings);
        captured = loop::capture_and_store(context.store, path, options);
    } catch (const UnsupportedSessionFile& e) {
        return refusal(e.sentence());
    } catch (const SessionKept& e) {
        return refusal(e.sentence());
    }
    return answer_of(render(context.store, std::move(captured.session)));
}

// The name an upload is stored under: the name as the page sent it (percent-encoded), decoded, its
// last component after "/" or "\", "session.jsonl" when that is empty. Nothing for a name that is
// not UTF-8 or holds a control character.
std::optional<std::string> upload_name(const std::string& sent) {
    std::string name = percent_decoded(sent);
    if (!is_valid_utf8(name)) return std::nullopt;
    for (char32_t c : to_u32(name)) {
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return std::nullopt;
    }
    const std::size_t cut = name.find_last_of("/\\");
    if (cut != std::string::npos) name = name.substr(cut + 1);
    if (name.empty()) name = "session.jsonl";
    return name;
}

}  // namespace

std::string capture_path(const ApiContext& context, const std::string& path) {
    return capture_file(context, expand_user(path));
}

std::string capture_bytes(const ApiContext& context, std::string_view bytes, const std::string& name) {
    if (bytes.size() > MAX_BYTES) return refusal_text(REFUSE_TOO_LARGE);
    const std::optional<std::string> cleaned = upload_name(name);
    if (!cleaned) return refusal_text("The file name holds a control character or is not UTF-8 text.");
    if (!ends_with(*cleaned, ".jsonl")) {
        return refusal_text(*cleaned + ": only .jsonl session transcripts are supported yet.");
    }
    WriteGate::Pass pass = context.gate.enter();
    if (!pass) return refusal_text(STOPPING);
    // Uploads of the same name (every Copilot log is events.jsonl) stay apart: each is kept in a
    // folder named by its content.
    const std::string folder = context.store.layout().upload_dir(sha256_hex(bytes).substr(0, 12));
    const std::string target = path_join(folder, *cleaned);
    try {
        atomic_write(target, bytes);
    } catch (const FileError& e) {
        return refusal_text(std::string("Could not store the upload: ") + e.sentence());
    }
    bool refused = false;
    std::string answer = capture_file(context, target, &refused);
    if (refused) {
        // A refused upload (empty, binary, no transcript) is not kept.
        std::error_code ec;
        std::filesystem::remove(target, ec);
        std::filesystem::remove(folder, ec);  // only when it is empty
    }
    return answer;
}

}  // namespace quarn::web
