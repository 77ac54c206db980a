/*
 * Reads single members of a JSON object into typed variables without converting between JSON
 * types. The overloads share find for the lookup, and the unsigned ones also share getUnsigned for
 * the range check. A missing key, a null key or a document that isn't an object counts as absent
 * and returns false.
 */
#include "timeline/JsonUtils.h"

#include <limits>

namespace JsonUtils {

namespace {

// The pointer refers into the document, so it is valid only while the document lives unchanged.
const nlohmann::json* find(const nlohmann::json& document, const char* key)
{
    if (key == nullptr || !document.is_object())
    {
        return nullptr;
    }
    const auto it = document.find(key);
    return it == document.end() ? nullptr : &*it;
}

// A non-negative integer no larger than the type holds; floats, negatives and other types fail.
template <typename T> bool getUnsigned(const nlohmann::json& document, const char* key, T& out, T defaultValue)
{
    const nlohmann::json* value = find(document, key);
    // A number written as 3.0 is stored as a float and fails here. For an unsigned short, 65535 is
    // accepted, while 65536 gives the default and false.
    if (value != nullptr && value->is_number_integer())
    {
        if (value->is_number_unsigned())
        {
            const auto number = value->get<uint64_t>();
            if (number <= std::numeric_limits<T>::max())
            {
                out = static_cast<T>(number);
                return true;
            }
        }
        else
        {
            // Parsed non-negative integers are stored as unsigned, but a value set from a signed
            // C++ integer lands here even when positive. The sign is tested before the cast, which
            // would turn -1 into a huge number.
            const auto number = value->get<int64_t>();
            if (number >= 0 && static_cast<uint64_t>(number) <= std::numeric_limits<T>::max())
            {
                out = static_cast<T>(number);
                return true;
            }
        }
    }
    out = defaultValue;
    return false;
}

} // namespace

bool get(const nlohmann::json& document, const char* key, std::string& out)
{
    const nlohmann::json* value = find(document, key);
    if (value != nullptr && value->is_string())
    {
        out = value->get<std::string>();
        return true;
    }
    // An absent string and an empty one both leave out empty; the return value tells them apart.
    out.clear();
    return false;
}

bool get(const nlohmann::json& document, const char* key, unsigned short& out, unsigned short defaultValue)
{
    return getUnsigned(document, key, out, defaultValue);
}

bool get(const nlohmann::json& document, const char* key, unsigned long long& out, unsigned long long defaultValue)
{
    return getUnsigned(document, key, out, defaultValue);
}

bool get(const nlohmann::json& document, const char* key, bool& out, bool defaultValue)
{
    const nlohmann::json* value = find(document, key);
    if (value != nullptr && value->is_boolean())
    {
        out = value->get<bool>();
        return true;
    }
    out = defaultValue;
    return false;
}

bool get(const nlohmann::json& document, const char* key, unsigned int& out, unsigned int defaultValue)
{
    return getUnsigned(document, key, out, defaultValue);
}

bool get(const nlohmann::json& document, const char* key, nlohmann::json& out)
{
    const nlohmann::json* value = find(document, key);
    if (value == nullptr)
    {
        // Here out keeps its former value on failure, unlike in the other overloads. A member
        // holding JSON null counts as found.
        return false;
    }
    out = *value;
    return true;
}

} // namespace JsonUtils
