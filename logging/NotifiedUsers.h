#pragma once

#include "common/StringUtil.h"

#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// The user names already announced (sound, tip, log line) since the server last went on-line.
// Names compare ignoring case. Controller thread only.
class NotifiedUsers {
public:
    // True when name was not yet announced; it counts as announced from now on.
    bool markFirst(std::string_view name) {
        for (const std::string& known : names_) {
            if (equalsIgnoreCase(known, name)) {
                return false;
            }
        }
        names_.emplace_back(name);
        return true;
    }
    // Emptied whenever the server goes off-line.
    void clear() { names_.clear(); }

private:
    std::vector<std::string> names_;
};

} // namespace tarvik
