#pragma once
// Creating a store folder. A store holds whole session transcripts, and its default place is
// ".quarn" inside the person's project, where `git add -A` would take every session into the
// repository. So a store folder is born with a ".gitignore" of its own holding "*": git then
// ignores the folder's whole content, and the person's own .gitignore is never touched.
#include <string>
#include <string_view>

namespace quarn {

// The text of the store's own .gitignore.
inline constexpr std::string_view STORE_GITIGNORE = "*\n";

// Creates the store folder (with its parents) when it does not exist yet and writes
// ".gitignore" holding "*" into it. A folder that exists already is left as it is. Returns true
// when this call created the folder. Throws FileError when the folder or the file cannot be made.
bool create_store_folder(const std::string& root);

}  // namespace quarn
