#pragma once
// Words for a POSIX shell. Every command that installation writes for a host (a Claude Code hook
// command, the Cursor wrapper's exec line, a Copilot "bash" string, the launcher's engine path) is
// read by a shell, and the paths in it are the person's: a home folder with a blank, a project
// called "notes (old)", a store under "$(…)". A word that holds anything outside the plain set
// [A-Za-z0-9_@%+=:,./-] is written between single quotes, where a shell expands nothing, with each
// "'" written as '\''. Non-ASCII text stays raw UTF-8, so the shell sees the very bytes of the path.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// The word as the shell must be given it: as it stands when every character is in the plain set,
// else between single quotes. The empty word is ''.
std::string shell_quote(std::string_view word);

// The words quoted and joined by single blanks.
std::string shell_join(const std::vector<std::string>& words);

// The first word of a command line as the shell sees it after quote removal (single quotes,
// double quotes and backslashes; nothing is expanded). Nothing when the line has no word or a
// quote is not closed.
std::optional<std::string> shell_first_word(std::string_view command);

}  // namespace quarn
