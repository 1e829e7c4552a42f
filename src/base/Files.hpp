#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brivel {

// Writes the whole text to a new file beside `path`, flushes it to disk, gives it `mode` and
// renames it over `path`, so a reader never sees half a file. The new file is `path` followed by
// `temporarySuffix`, or by a unique suffix of mkstemp's when that is empty (two writers of one
// path). Returns the failure's description, or nothing when the file is in place.
std::optional<std::string> writeFileAtomically(const std::filesystem::path& path, std::string_view text,
                                               mode_t mode = 0644, const std::string& temporarySuffix = {});

}  // namespace brivel
