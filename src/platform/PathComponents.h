#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace geminor::platform {

// The last component of a file path, trailing slashes ignored: "/a/b.txt" ->
// "b.txt", "/a/b/" -> "b", "/" -> "/", "" -> "".
std::string lastPathComponent(std::string_view path);

// Names for a list of folder paths that tell them apart, as a file manager
// shows folders of the same name: each path's last component, and where two
// different paths share it, as many components more as set them apart
// ("/x/a/photos", "/y/b/photos" -> "a/photos", "b/photos"); a path whose
// components are all needed shows whole ("/photos" beside "/a/photos").
// The same path twice gets the same name. In the order given.
std::vector<std::string> distinguishingNames(const std::vector<std::string>& paths);

// A file name of at most `limit` bytes made of `name` with `tag` before its
// extension: ("photo.jpg", ".2") -> "photo.2.jpg", ("Makefile", "-1A2B") ->
// "Makefile-1A2B". A name too long loses the end of its stem, never inside a
// UTF-8 character (bytes that are not UTF-8 are cut where the limit falls),
// and keeps its extension and the tag. The extension is what follows the last
// dot, unless the name begins with that dot or the extension leaves the stem
// no room; then the whole name is the stem. `tag` must be shorter than
// `limit`. Used wherever a removed item is kept under a name of its own (the
// Trash, the recovery folders), so that every such name fits.
std::string nameWithTag(std::string_view name, std::string_view tag, std::size_t limit);

}  // namespace geminor::platform
