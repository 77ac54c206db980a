#pragma once

// The host's arguments held by a queued task until it runs: texts are copied (a null pointer as ""),
// other values are kept as they are. `passed` hands a held value to the callee: a text as its pointer.

#include "api/ApiState.h"

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

template <typename T> auto held(const T& value)
{
    if constexpr (std::is_convertible_v<T, const char*>)
    {
        return copyOrEmpty(value);
    }
    else
    {
        return value;
    }
}

inline const char* passed(const std::string& text)
{
    return text.c_str();
}

template <typename T> const T& passed(const T& value)
{
    return value;
}

// The held copies of a call's arguments, in order.
template <typename... Args> auto holdAll(const Args&... args)
{
    return std::make_tuple(held(args)...);
}

// Calls fn with the held copies as the callee takes them.
template <typename Fn, typename Tuple> void callWithHeld(Fn&& fn, const Tuple& copies)
{
    std::apply([&fn](const auto&... values) { fn(passed(values)...); }, copies);
}
