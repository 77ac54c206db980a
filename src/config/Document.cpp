/*
 * Supplies the non-template helpers behind the document readers and writers. When reading,
 * parseText yields the JSON tree, and the truncate functions and nestsWithin then guard single
 * values taken from it. When writing, dumpText renders the tree and wrapText can enclose that text
 * under a class name.
 */
#include "config/Document.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace ConfigurationObjects {
const std::string EMPTY_STRING;

namespace Detail {
int64_t truncateToInt64(double value)
{
    if (std::isnan(value))
        return 0;
    // 2^63 is exact as a double; every double below it and above -2^63 truncates into range.
    constexpr double limit = 9223372036854775808.0;
    if (value >= limit)
        return std::numeric_limits<int64_t>::max();
    if (value <= -limit)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

uint64_t truncateToUInt64(double value)
{
    if (std::isnan(value))
        return 0;
    // Negatives take the signed route so that they wrap as integers do: -1.5 becomes -1, then
    // 18446744073709551615.
    if (value < 0)
        return static_cast<uint64_t>(truncateToInt64(value));
    constexpr double limit = 18446744073709551616.0;
    if (value >= limit)
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(value);
}

bool nestsWithin(const nlohmann::json& value, size_t maxDepth)
{
    if (!value.is_structured())
        return true;
    // Pending nodes sit on the heap, so deep input cannot exhaust the call stack. The root is
    // level 1: with maxDepth 1, [] passes and [[]] fails.
    std::vector<std::pair<const nlohmann::json*, size_t>> pending{{&value, 1}};
    while (!pending.empty())
    {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (depth > maxDepth)
            return false;
        for (const auto& child : *node)
        {
            if (child.is_structured())
                pending.emplace_back(&child, depth + 1);
        }
    }
    return true;
}

bool parseText(const char* text, nlohmann::json& out)
{
    if (text == nullptr || *text == '\0')
        return false;
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false, false);
    if (parsed.is_discarded())
        return false;
    // Assigned only after success, so a failed parse leaves the caller's value alone.
    out = std::move(parsed);
    return true;
}

std::string dumpText(const nlohmann::json& j, int32_t indent)
{
    return j.dump(indent < 0 ? -1 : indent, ' ', false, nlohmann::json::error_handler_t::strict);
}

std::string wrapText(const char* className, const std::string& body)
{
    std::string key(className);
    if (!key.empty() && key[0] >= 'A' && key[0] <= 'Z')
        key[0] = static_cast<char>(key[0] - 'A' + 'a');
    std::string text;
    text.reserve(key.size() + body.size() + 5);
    // Nothing is escaped here: className must need no JSON escaping and body must already be JSON
    // text.
    text.append("{\"").append(key).append("\":").append(body).append("}");
    return text;
}
} // namespace Detail
} // namespace ConfigurationObjects
