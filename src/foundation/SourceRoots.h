#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace geminor {

// The source folder that holds `path`: the longest root that equals it or of
// which it lies below ("/" holds every absolute path), the first listed among
// equally long ones; none when no root holds it. Paths are compared as bytes:
// two spellings of one name (composed and decomposed) are two folders here, as
// they are on the disk. Pure; any thread.
std::optional<std::string> containingSourceRoot(const std::string& path, const std::vector<std::string>& roots);


// Whether `path` lies in `folder`: equals it or continues it with "/"; every
// absolute path lies in "/". Compared as bytes, like containingSourceRoot.
bool pathLiesIn(std::string_view path, std::string_view folder);

}  // namespace geminor
