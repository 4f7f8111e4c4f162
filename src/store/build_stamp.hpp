#pragma once
// The build stamp: which engine build wrote a line. The store stamps it on every event as
// `build`, the catalogue records it as `written_by`, and `quarn version` shows it. An installed
// engine carries its stamp in _internal/quarn/data/build.txt beside the executable; a development
// build has none and is named by the modification time of its own executable, so that every
// rebuild shows as a new build.
#include <string>

namespace quarn {

// Token of the running engine build: "frozen-<build stamp>" for an installed engine, the
// executable's modification time in whole seconds for a development build, else empty. Worked out
// once per process.
std::string source_fingerprint();

}  // namespace quarn
