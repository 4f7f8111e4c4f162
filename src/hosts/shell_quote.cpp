/*
 * Quotes words for a POSIX shell and reads the first word of a command line back out. shell_quote
 * leaves a word bare when every byte is in the plain set, else wraps it in single quotes;
 * shell_join quotes each word and puts one blank between them. shell_first_word skips leading
 * blanks, then removes quoting up to an unquoted blank or operator character. It gives nothing
 * when a quote is unclosed or the line ends in a lone backslash.
 */
#include "hosts/shell_quote.hpp"

namespace quarn {

namespace {

bool plain(char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    switch (c) {
        case '_': case '@': case '%': case '+': case '=': case ':': case ',': case '.': case '/': case '-':
            return true;
        default:
            return false;
    }
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Characters that end a word when they stand unquoted.
bool operator_char(char c) {
    return c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' || c == ')';
}

}  // namespace

std::string shell_quote(std::string_view word) {
    // An empty word would vanish from the line, so it is written as the two quotes ''.
    if (word.empty()) return "''";
    bool all_plain = true;
    for (char c : word) {
        if (!plain(c)) {
            all_plain = false;
            break;
        }
    }
    if (all_plain) return std::string(word);
    std::string out;
    // The reserve covers the two enclosing quotes; each embedded quote adds three more bytes.
    out.reserve(word.size() + 2);
    out += '\'';
    for (char c : word) {
        if (c == '\'') {
            // A single quote cannot stand inside single quotes, so this closes the quoting, adds
            // an escaped quote and reopens: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string shell_join(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) {
        if (!out.empty()) out += ' ';
        out += shell_quote(w);
    }
    return out;
}

std::optional<std::string> shell_first_word(std::string_view command) {
    std::size_t i = 0;
    const std::size_t n = command.size();
    while (i < n && blank(command[i])) ++i;
    if (i >= n) return std::nullopt;
    std::string word;
    bool any = false;
    while (i < n) {
        const char c = command[i];
        if (blank(c) || operator_char(c)) break;
        any = true;
        if (c == '\'') {
            // Inside single quotes every byte is literal up to the next quote: 'a b'c gives "a
            // bc".
            const std::size_t close = command.find('\'', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            word.append(command.substr(i + 1, close - i - 1));
            i = close + 1;
        } else if (c == '"') {
            ++i;
            bool closed = false;
            while (i < n) {
                const char d = command[i];
                if (d == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                // Inside double quotes only these four characters are escaped, so "a\b" keeps its
                // backslash, while backslash-newline joins the lines and adds nothing.
                if (d == '\\' && i + 1 < n) {
                    const char e = command[i + 1];
                    if (e == '$' || e == '`' || e == '"' || e == '\\') {
                        word += e;
                        i += 2;
                        continue;
                    }
                    if (e == '\n') {
                        i += 2;
                        continue;
                    }
                }
                word += d;
                ++i;
            }
            if (!closed) return std::nullopt;
        } else if (c == '\\') {
            // A trailing backslash has nothing to escape, so the line is taken as unfinished.
            if (i + 1 >= n) return std::nullopt;
            if (command[i + 1] != '\n') word += command[i + 1];
            i += 2;
        } else {
            word += c;
            ++i;
        }
    }
    // A line that starts with an operator, such as "; ls", has no first word, while '' yields the
    // empty word.
    if (!any) return std::nullopt;
    return word;
}

}  // namespace quarn
