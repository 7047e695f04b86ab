#pragma once

#include <string>

namespace tarvik {

// Moves source to target and never replaces anything at target, also when another process
// creates it meanwhile (the rename itself refuses an existing target). A file that cannot be
// renamed because target is on another file system is copied there (the copy refuses an
// existing target too) and the source removed afterwards; a folder does not move across file
// systems. False when nothing was moved.
bool moveWithoutReplacing(const std::string& source, const std::string& target, bool allowCopy);

} // namespace tarvik
