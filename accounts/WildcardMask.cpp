#include "accounts/WildcardMask.h"

#include "common/StringUtil.h"

#include <boost/regex.hpp>
#include <exception>
#include <mutex>
#include <unordered_map>

namespace tarvik {

struct WildcardMask::Compiled {
    boost::regex expression;
};

namespace {

struct CompileResult {
    std::shared_ptr<const WildcardMask::Compiled> compiled; // null when the mask is not valid
    std::string errorText;
};

CompileResult compile(std::string_view mask) {
    CompileResult result;
    try {
        result.compiled = std::make_shared<const WildcardMask::Compiled>(WildcardMask::Compiled{
            boost::regex(WildcardMask::translate(mask), boost::regex::perl)});
    } catch (const std::exception& error) {
        result.errorText = error.what();
        if (result.errorText.empty()) {
            result.errorText = "not a valid regular expression";
        }
    }
    return result;
}

// Compiled expressions by mask text. A compiled expression is never changed, so threads share
// it; the table is emptied when it is full, which keeps it bounded whatever masks come by.
CompileResult compileCached(std::string_view mask) {
    constexpr std::size_t kLimit = 256;
    static std::mutex mutex;
    static std::unordered_map<std::string, CompileResult> table;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (const auto found = table.find(std::string(mask)); found != table.end()) {
            return found->second;
        }
    }
    CompileResult result = compile(mask); // compiled outside the lock
    std::lock_guard<std::mutex> lock(mutex);
    if (table.size() >= kLimit) {
        table.clear();
    }
    table.emplace(std::string(mask), result);
    return result;
}

} // namespace

std::string WildcardMask::translate(std::string_view mask) {
    std::string expression = replaceAll(std::string(mask), ".", "\\.");
    expression = replaceAll(std::move(expression), "*", ".*");
    return replaceAll(std::move(expression), "?", ".");
}

WildcardMask::WildcardMask(std::string_view mask) {
    CompileResult result = compileCached(mask);
    compiled_ = std::move(result.compiled);
    errorText_ = std::move(result.errorText);
}

bool WildcardMask::matches(std::string_view text) const {
    if (!compiled_) {
        return false;
    }
    try {
        return boost::regex_match(text.data(), text.data() + text.size(), compiled_->expression);
    } catch (const std::exception&) {
        return false; // the match exceeded the library's complexity bound
    }
}

bool maskMatches(std::string_view text, std::string_view mask) {
    return WildcardMask(mask).matches(text);
}

} // namespace tarvik
