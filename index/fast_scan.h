#pragma once

#include <string>

#include "index/metadata.h"

namespace index_client {

// A quick pass over a metadata document that validates it as strict JSON and
// fills `fields` from the kept values, without building anything else.
// Returns false whenever it is not sure: on invalid JSON and on the few rare
// forms it leaves to the full parser (a byte order mark, exponents, escapes
// in the keys it looks for, surrogate escapes). Callers then parse with the
// JSON library, which gives the exact result or the exact error.
bool fast_scan_metadata(const std::string& text, MetadataFields& fields);

}  // namespace index_client
