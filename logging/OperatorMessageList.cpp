/*
 * Builds a message record stamped with the current log time, appends it under the list's bound,
 * and returns that same record to the caller.
 */
#include "logging/OperatorMessageList.h"

#include "common/LogTimestamp.h"

namespace tarvik {

OperatorMessage OperatorMessageList::addOperatorMessage(std::string user, std::string message,
                                                        std::string peerAddress) {
    OperatorMessage record{std::move(user), logTimestamp(), std::move(peerAddress),
                           std::move(message)};
    add(record);
    return record;
}

} // namespace tarvik
