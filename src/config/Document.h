#pragma once

// The machinery every configuration document is built from: the value conversions, getOptional, the generic
// reader and writer driven by a document's field list, and the text entry points.
//
// A document lists its keys once, in a static `fields(self, v)` template; the same list drives the reader
// (from_json) and the writer (to_json). Members keep their defaults in their declarations, and the reader resets
// to them first. Per key: v("key", self.m) reads in the three-argument form, v("key", self.m, d) stores d for a
// missing or unusable value, Key("key").required() / .writeIf(c) / .notWritten() mark the exceptions. Each call
// answers whether the key was read, and `readsInto<Self>` guards steps taken only while reading.

#include "config/ConfigurationObjectBase.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ConfigurationObjects {

// Tag base of documents that are only ever written (event details and reports): they get no reader.
struct WriteOnlyDocument
{
};

// One entry of a field list: the JSON key and how it is read and written. Converts from a plain key name, so the
// usual entry is just v("key", self.member).
class Key
{
public:
    constexpr Key(const char* keyName) : name(keyName)
    {} // implicit: entries read v("key", member)

    // Looked up without a guard: a missing or mistyped value fails the read of the whole document.
    constexpr Key required() const
    {
        Key key = *this;
        key.isRequired = true;
        return key;
    }
    // Written only when the condition holds (read as usual).
    constexpr Key writeIf(bool condition) const
    {
        Key key = *this;
        key.isWritten = isWritten && condition;
        return key;
    }
    // Read but never written.
    constexpr Key notWritten() const
    {
        return writeIf(false);
    }

    const char* name;
    bool isRequired = false;
    bool isWritten = true;
};

namespace Detail {
template <class T> struct IsVector : std::false_type
{
};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type
{
};
template <class T> constexpr bool isDocument = std::is_base_of_v<ConfigurationObjectBase, T>;
template <class T> constexpr bool isReadableDocument = isDocument<T> && !std::is_base_of_v<WriteOnlyDocument, T>;
template <class> constexpr bool alwaysFalse = false;
// Keeps a default argument from taking part in template deduction, so getOptional(k, u16, j, 5) works.
template <class T> using NonDeduced = typename std::common_type<T>::type;

// The deepest nesting of arrays and objects that a raw JSON member keeps from a read ([] is one level, a scalar none).
constexpr size_t maxKeptValueDepth = 256;
// True when `value` nests no deeper than `maxDepth` levels; walks the value without recursing.
bool nestsWithin(const nlohmann::json& value, size_t maxDepth);

// A JSON floating number stored into an integer member is truncated toward zero and then wraps like an integer
// value would. NaN reads as 0 and values beyond 64 bits are clamped first, so the conversion is always defined.
int64_t truncateToInt64(double value);
uint64_t truncateToUInt64(double value);

template <class T> T integerFromDouble(double value)
{
    if constexpr (std::is_same_v<T, uint64_t>)
        return truncateToUInt64(value);
    else
        return static_cast<T>(truncateToInt64(value));
}

// Numbers accept every JSON number kind, converted by a plain cast without range check; booleans only when asked.
template <class T> bool readNumber(const nlohmann::json& j, T& out, bool acceptBoolean)
{
    using json = nlohmann::json;
    switch (j.type())
    {
    case json::value_t::boolean:
        if (!acceptBoolean)
            return false;
        out = static_cast<T>(*j.get_ptr<const json::boolean_t*>() ? 1 : 0);
        return true;
    case json::value_t::number_integer:
        out = static_cast<T>(*j.get_ptr<const json::number_integer_t*>());
        return true;
    case json::value_t::number_unsigned:
        out = static_cast<T>(*j.get_ptr<const json::number_unsigned_t*>());
        return true;
    case json::value_t::number_float:
        if constexpr (std::is_floating_point_v<T>)
            out = static_cast<T>(*j.get_ptr<const json::number_float_t*>());
        else
            out = integerFromDouble<T>(*j.get_ptr<const json::number_float_t*>());
        return true;
    default:
        return false;
    }
}

// Converts one JSON value into a member. Answers false (member unchanged) when the value has the wrong kind. A
// nested document is read in place by its own reader, which may throw for a missing required key.
template <class T> bool readValue(const nlohmann::json& j, T& out)
{
    if constexpr (std::is_same_v<T, bool>)
    {
        if (!j.is_boolean())
            return false;
        out = *j.get_ptr<const nlohmann::json::boolean_t*>();
        return true;
    }
    else if constexpr (std::is_enum_v<T>)
    {
        // Enumerations take any number, unchecked against their enumerators, but no boolean.
        std::underlying_type_t<T> raw{};
        if (!readNumber(j, raw, false))
            return false;
        out = static_cast<T>(raw);
        return true;
    }
    else if constexpr (std::is_integral_v<T>)
    {
        // 64-bit unsigned members alone refuse booleans.
        return readNumber(j, out, !std::is_same_v<T, uint64_t>);
    }
    else if constexpr (std::is_same_v<T, double>)
    {
        return readNumber(j, out, false);
    }
    else if constexpr (std::is_same_v<T, std::string>)
    {
        if (!j.is_string())
            return false;
        out = *j.get_ptr<const nlohmann::json::string_t*>();
        return true;
    }
    else if constexpr (std::is_same_v<T, nlohmann::json>)
    {
        // Copying and writing a kept value recurse once per level, so one nested beyond the bound is unusable: a
        // hostile document cannot exhaust the stack of the thread that copies or writes it.
        if (!nestsWithin(j, maxKeptValueDepth))
            return false;
        out = j;
        return true;
    }
    else if constexpr (IsVector<T>::value)
    {
        // Built apart and assigned whole: one bad element leaves the member as it was.
        if (!j.is_array())
            return false;
        T items;
        items.reserve(j.size());
        for (const auto& element : j)
        {
            typename T::value_type item{};
            if (!readValue(element, item))
                return false;
            items.push_back(std::move(item));
        }
        out = std::move(items);
        return true;
    }
    else if constexpr (isReadableDocument<T>)
    {
        from_json(j, out);
        return true;
    }
    else
    {
        static_assert(alwaysFalse<T>, "no JSON conversion for this member type");
    }
}

template <class T> nlohmann::json writeValue(const T& value)
{
    if constexpr (std::is_enum_v<T>)
    {
        // The underlying type decides the sign: an unsigned enumeration holding -1 writes 4294967295.
        return nlohmann::json(static_cast<std::underlying_type_t<T>>(value));
    }
    else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || std::is_same_v<T, nlohmann::json>)
    {
        return nlohmann::json(value);
    }
    else if constexpr (IsVector<T>::value)
    {
        nlohmann::json items = nlohmann::json::array();
        for (const auto& element : value)
            items.push_back(writeValue(element));
        return items;
    }
    else if constexpr (isDocument<T>)
    {
        nlohmann::json object;
        to_json(object, value);
        return object;
    }
    else
    {
        static_assert(alwaysFalse<T>, "no JSON conversion for this member type");
    }
}
} // namespace Detail

namespace Detail {
// True when `key` was present and its value read without error; otherwise `member` is left alone (a nested
// document's failed read keeps what it read). Never throws.
template <class T> bool readOptional(const char* key, T& member, const nlohmann::json& j) noexcept
{
    try
    {
        if (!j.is_object())
            return false;
        const auto it = j.find(key);
        return it != j.end() && readValue(*it, member);
    }
    catch (...)
    {
        return false;
    }
}

// The same, storing `defaultValue` whenever it answers false.
template <class T> bool readOptional(const char* key, T& member, const nlohmann::json& j, T&& defaultValue) noexcept
{
    if (readOptional(key, member, j))
        return true;
    try
    {
        member = std::move(defaultValue);
    }
    catch (...)
    {}
    return false;
}
} // namespace Detail

// Reads `key` of `j` into `member` when the value converts; otherwise leaves `member` alone. Never throws.
template <class T> void getOptional(const char* key, T& member, const nlohmann::json& j) noexcept
{
    Detail::readOptional(key, member, j);
}

// Reads `key` of `j` into `member` when the value converts; otherwise stores `defaultValue`. Never throws.
template <class T>
void getOptional(const char* key, T& member, const nlohmann::json& j, Detail::NonDeduced<T> defaultValue) noexcept
{
    Detail::readOptional(key, member, j, std::move(defaultValue));
}

namespace Detail {
// A required key: missing, mistyped or looked up in a value that is not an object, it throws out of the reader.
template <class T> void readRequired(const char* key, T& member, const nlohmann::json& j)
{
    if (!readValue(j.at(key), member))
        throw std::invalid_argument(std::string("mistyped value for required key ") + key);
}

// Each call of a field list answers true when its key was read (present, converted, nested read complete) or
// written, so a document can record what reading found (see readsInto).
class DocumentReader
{
public:
    explicit DocumentReader(const nlohmann::json& j) : m_json(j)
    {}

    template <class T> bool operator()(const Key& key, T& member) const
    {
        if (!key.isRequired)
            return readOptional(key.name, member, m_json);
        readRequired(key.name, member, m_json);
        return true;
    }

    // The reader stores `readerDefault` for a missing or unusable value, even where it differs from the member's
    // constructor default. The default may be computed from members listed earlier, which hold what was read.
    template <class T> bool operator()(const Key& key, T& member, NonDeduced<T> readerDefault) const
    {
        if (!key.isRequired)
            return readOptional(key.name, member, m_json, std::move(readerDefault));
        readRequired(key.name, member, m_json);
        return true;
    }

private:
    const nlohmann::json& m_json;
};

class DocumentWriter
{
public:
    explicit DocumentWriter(nlohmann::json& j) : m_json(j)
    {}

    template <class T> bool operator()(const Key& key, const T& member) const
    {
        if (key.isWritten)
            m_json[key.name] = writeValue(member);
        return key.isWritten;
    }

    template <class T> bool operator()(const Key& key, const T& member, const NonDeduced<T>&) const
    {
        return (*this)(key, member);
    }

private:
    nlohmann::json& m_json;
};

template <class D, class = void> struct HasWrittenAsNull : std::false_type
{
};
template <class D>
struct HasWrittenAsNull<D, std::void_t<decltype(std::declval<const D&>().isWrittenAsNull())>> : std::true_type
{
};

// Returns every member to its constructor default, keeping the attached object and the documenting flag.
template <class D> void resetDocument(D& document)
{
    D fresh;
    static_cast<ConfigurationObjectBase&>(fresh) = std::move(static_cast<ConfigurationObjectBase&>(document));
    document = std::move(fresh);
}

// Strict parse: one JSON value, no comments. False for a null or empty text and for anything that does not parse.
bool parseText(const char* text, nlohmann::json& out);
// Compact for a negative indent, else one member per line; UTF-8 kept as it stands, invalid UTF-8 throws.
std::string dumpText(const nlohmann::json& j, int32_t indent);
// {"<className with a lower-case first letter>":<body>}
std::string wrapText(const char* className, const std::string& body);

template <class D> std::string serializeDocument(const D& document, int32_t indent, const char* wrapClassName) noexcept
{
    try
    {
        nlohmann::json j;
        to_json(j, document);
        const std::string body = dumpText(j, indent);
        return wrapClassName == nullptr ? body : wrapText(wrapClassName, body);
    }
    catch (...)
    {
        return "{}";
    }
}
} // namespace Detail

// True inside a field list run by the reader, which alone may change the document: steps that only reading takes,
// such as recording that a key was read or correcting a value read so far, go under `if constexpr (readsInto<Self>)`.
template <class Self> constexpr bool readsInto = !std::is_const_v<Self>;

// The reader of every document: reset to the defaults, then read the field list in order.
template <class D, std::enable_if_t<Detail::isReadableDocument<D>, int> = 0>
void from_json(const nlohmann::json& j, D& document)
{
    Detail::resetDocument(document);
    const Detail::DocumentReader reader(j);
    D::fields(document, reader);
}

// The writer of every document: one entry per listed key; the object keeps its keys in ascending byte order. A
// document with `bool isWrittenAsNull() const` is written as null while that answers true (an unset part).
template <class D, std::enable_if_t<Detail::isDocument<D>, int> = 0> void to_json(nlohmann::json& j, const D& document)
{
    if constexpr (Detail::HasWrittenAsNull<D>::value)
    {
        if (document.isWrittenAsNull())
        {
            j = nullptr;
            return;
        }
    }
    j = nlohmann::json::object();
    const Detail::DocumentWriter writer(j);
    D::fields(document, writer);
}

// Text entry points, mixed into a document class as its own kind of document requires:
//   class Foo : public ConfigurationObjectBase, public Deserializable<Foo>, public Serializable<Foo> { ... };

template <class D> class Deserializable
{
public:
    // False for a null, empty or unparsable text (document unchanged) and for a missing or mistyped required key
    // (document reset and partly read: use it only after true). Never throws.
    bool deserialize(const char* text) noexcept
    {
        try
        {
            nlohmann::json j;
            if (!Detail::parseText(text, j))
                return false;
            from_json(j, static_cast<D&>(*this));
            return true;
        }
        catch (...)
        {
            return false;
        }
    }
};

template <class D> class Serializable
{
public:
    // The document as JSON text (see Detail::dumpText for the indent); "{}" when writing fails.
    std::string serialize(int32_t indent) const noexcept
    {
        return Detail::serializeDocument(static_cast<const D&>(*this), indent, nullptr);
    }
};

// Needs `static constexpr const char* className` in the document.
template <class D> class WrappedSerializable
{
public:
    // The document text wrapped in an object whose only key is the class name with a lower-case first letter;
    // "{}" when writing fails.
    std::string serializeWrapped(int32_t indent) const noexcept
    {
        return Detail::serializeDocument(static_cast<const D&>(*this), indent, D::className);
    }
};

template <class D> class Clearable
{
public:
    // Every member back to its default; the attached object and the documenting flag stay.
    void clear()
    {
        Detail::resetDocument(static_cast<D&>(*this));
    }
};
} // namespace ConfigurationObjects
