#pragma once

// Helpers for tables that run one check over many document classes: the compact text a default document writes, and
// the text a document writes after reading a given text.

#include "config/Document.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>

namespace DocumentCases {
template <class D> std::string written(const D& document)
{
    return ConfigurationObjects::Detail::serializeDocument(document, -1, nullptr);
}

template <class D> std::string writtenDefaults()
{
    return written(D());
}

// Reads `text` the way the class is read (its deserialize, or the reader of a nested document) and writes it back;
// "unread" when the text was refused.
template <class D> std::string rewritten(const std::string& text)
{
    D document;
    if constexpr (std::is_base_of_v<ConfigurationObjects::Deserializable<D>, D>)
    {
        if (!document.deserialize(text.c_str()))
            return "unread";
    }
    else
    {
        try
        {
            from_json(nlohmann::json::parse(text), document);
        }
        catch (...)
        {
            return "unread";
        }
    }
    return written(document);
}

// One row of a table over classes: what a default document writes, and a full text that reads back to itself
// (empty for documents that are never read).
struct Row
{
    const char* name;
    std::string (*defaults)();
    std::string expectedDefaults;
    std::string (*roundTrip)(const std::string&);
    std::string full;
};

template <class D> Row row(const char* name, std::string expectedDefaults, std::string full = std::string())
{
    if constexpr (ConfigurationObjects::Detail::isReadableDocument<D>)
        return Row{name, &writtenDefaults<D>, std::move(expectedDefaults), &rewritten<D>, std::move(full)};
    else
        return Row{name, &writtenDefaults<D>, std::move(expectedDefaults), nullptr, std::string()};
}

// Each class writes its defaults as expected, and a readable class reads its full text back to the same text.
inline void expectRows(std::initializer_list<Row> rows)
{
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.defaults(), r.expectedDefaults);
        if (r.roundTrip != nullptr)
        {
            ASSERT_FALSE(r.full.empty());
            EXPECT_EQ(r.roundTrip(r.full), r.full);
        }
    }
}
} // namespace DocumentCases
