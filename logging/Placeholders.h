#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// One placeholder of a tip text ("%u", "%i", "%p", "%t", "%m") and what replaces it.
struct PlaceholderValue {
    std::string_view placeholder;
    std::string value;
};

// Replaces the placeholders one after another, in the order given: each replaces every
// occurrence in the text built so far, so a value that contains a later placeholder is
// expanded too, and one that contains an earlier placeholder is not.
std::string expandPlaceholders(std::string text, const std::vector<PlaceholderValue>& values);

// The tip texts, each with its fixed order.
// Connected Tip: "%u" user, "%i" peer address, "%p" peer port, "%t" time stamp.
std::string expandConnectedTip(std::string text, std::string_view userName,
                               std::string_view peerAddress, int peerPort,
                               std::string_view timestamp);
// Online Tip: "%i" display address, "%p" listening port, "%t" time stamp.
std::string expandOnlineTip(std::string text, std::string_view address, int port,
                            std::string_view timestamp);
// The message-to-administrator tip: "%u" user, "%m" message text.
std::string expandMessageTip(std::string text, std::string_view userName, std::string_view message);

// The reply line that carries an administrator's message to a user: "214 ", then the time
// stamp when one is given (directly followed by the text), the text, and the reply notice
// " You can reply using : SITE MSG <your message>" when asked for.
std::string userMessageLine(std::string_view text, std::string_view timestamp,
                            bool withReplyNotice);

} // namespace tarvik
