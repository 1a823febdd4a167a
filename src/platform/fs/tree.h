// Removal of a folder tree the program made itself (staging and work
// folders), through the layer, without following any link inside it: a
// link in the tree is removed, never what it points to.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/fs/layer.h"

namespace molvex::fs {

// Removes name under the open folder parent with everything below it; a
// file or a link there is unlinked. shown names it in errors. A missing
// name is no error.
[[nodiscard]] Result<void> removeTreeAt(const Fd& parent, const std::string& name, const std::string& shown);

// The same for a path; its folder is opened as given, links in it followed.
[[nodiscard]] Result<void> removeTree(const std::string& path);

}  // namespace molvex::fs
