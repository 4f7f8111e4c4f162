#pragma once
// The transcript readers as every front end reaches them: the input is written to a ".jsonl" file
// (the same path for the whole process) and read with read_session under a host or "auto". What
// comes back is a valid session (fuzz_support.hpp's check_session) of the host asked for, or of the
// sniffed host for "auto"; anything else is the named refusal UnsupportedSessionFile with a
// sentence. No other exception may leave the reader.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "capture/capture.hpp"
#include "fuzz_support.hpp"

namespace quarn::fuzz {

inline int read_transcript(const std::uint8_t* data, std::size_t size, const std::string& host) {
    static const std::string path = Scratch::get().path("transcript.jsonl");
    write_bytes(path, as_text(data, size));

    Session session;
    try {
        // No state store: the Cursor reader enriches from none, and reads no file but the input.
        session = read_session(path, host, "");
    } catch (const UnsupportedSessionFile& e) {
        FUZZ_CHECK(*e.sentence() != '\0', "a refused transcript is refused with a sentence");
        if (host != "auto") return 0;
        // Sniffing found a host, yet the read refused: only a Claude Code sub-agent's own file
        // is refused after its host is known.
        if (std::optional<std::string> sniffed = sniff_host(path)) {
            FUZZ_CHECK(*sniffed == HOST_CLAUDE_CODE, "a transcript of a sniffed host is read, or refused as a sub-agent's");
        }
        return 0;
    } catch (const std::exception& e) {
        broken("a reader answers a session or UnsupportedSessionFile, nothing else", e.what());
    } catch (...) {
        broken("a reader answers a session or UnsupportedSessionFile, nothing else");
    }

    check_session(session);
    if (host == "auto") {
        const std::optional<std::string> sniffed = sniff_host(path);
        FUZZ_CHECK(sniffed.has_value(), "a transcript read under \"auto\" has a sniffed host");
        FUZZ_CHECK(session.host == *sniffed, "a transcript read under \"auto\" is read by the sniffed host's reader");
    } else {
        FUZZ_CHECK(session.host == host, "a transcript is read as the host asked for");
    }
    return 0;
}

}  // namespace quarn::fuzz
