/*
 * Fills tip texts by replacing each placeholder with its value, in a fixed order for each tip, and
 * builds the 214 reply line that carries an administrator's message to a user. The three tip
 * functions only pick the placeholder pairs and their order; expandPlaceholders does all the
 * replacing.
 */
#include "logging/Placeholders.h"

#include "common/StringUtil.h"

namespace tarvik {

std::string expandPlaceholders(std::string text, const std::vector<PlaceholderValue>& values) {
    for (const PlaceholderValue& value : values) {
        text = replaceAll(std::move(text), value.placeholder, value.value);
    }
    return text;
}

std::string expandConnectedTip(std::string text, std::string_view userName,
                               std::string_view peerAddress, int peerPort,
                               std::string_view timestamp) {
    // Because "%u" is replaced first, a user named "%t" ends up as the time stamp, while a peer
    // address that contains "%u" stays as written.
    return expandPlaceholders(std::move(text), {{"%u", std::string(userName)},
                                                {"%i", std::string(peerAddress)},
                                                {"%p", std::to_string(peerPort)},
                                                {"%t", std::string(timestamp)}});
}

std::string expandOnlineTip(std::string text, std::string_view address, int port,
                            std::string_view timestamp) {
    return expandPlaceholders(std::move(text), {{"%i", std::string(address)},
                                                {"%p", std::to_string(port)},
                                                {"%t", std::string(timestamp)}});
}

std::string expandMessageTip(std::string text, std::string_view userName,
                             std::string_view message) {
    return expandPlaceholders(std::move(text),
                              {{"%u", std::string(userName)}, {"%m", std::string(message)}});
}

std::string userMessageLine(std::string_view text, std::string_view timestamp,
                            bool withReplyNotice) {
    // An empty timestamp gives "214 " followed directly by the text; no separator is added between
    // a timestamp and the text.
    std::string line = "214 ";
    line += timestamp;
    line += text;
    if (withReplyNotice) {
        line += " You can reply using : SITE MSG <your message>";
    }
    return line;
}

} // namespace tarvik
