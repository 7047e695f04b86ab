#pragma once

#include "common/ArchiveReader.h"
#include "common/ArchiveWriter.h"

#include <cstddef>
#include <string>

namespace tarvik {

// One planned task: on which days, at which second of the day, and what to do.
struct CDateTimeAction {
    // "Everyday", a weekday name ("Sunday" to "Saturday") or a date "year-month-day" written
    // without leading zeros, e.g. "2004-5-7". Compared ignoring case.
    std::string dateRule;
    // "hour-minute-second" without leading zeros, e.g. "13-5-0". Compared ignoring case.
    std::string timeOfDay;
    // One of the action names of TaskActions.h, matched exactly.
    std::string action;

    // Three counted strings of at least one byte each.
    static constexpr std::size_t kMinStoredBytes = 3;

    bool operator==(const CDateTimeAction&) const = default;

    // The stored order differs from the field order: action, dateRule, timeOfDay.
    void serialize(ArchiveWriter& out) const {
        out.writeString(action);
        out.writeString(dateRule);
        out.writeString(timeOfDay);
    }

    bool deserialize(ArchiveReader& in) {
        return in.readString(action) && in.readString(dateRule) && in.readString(timeOfDay);
    }
};

} // namespace tarvik
