#pragma once

#include <string_view>

#include "index/metadata.h"

namespace tarnwick::index {

// A quick pass over a metadata document: validates it as the JSON library
// would (the same grammar, string rules, byte order mark and number limits)
// and fills `fields` with the same values a full parse gives, building only
// the kept values. Returns false exactly when the document is invalid; the
// caller then parses it with the JSON library for its exact error text.
bool fast_scan_metadata(std::string_view text, MetadataFields& fields);

}  // namespace tarnwick::index
