#include "engine/SecretMasker.h"

#include "config/Document.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Utils {
namespace {

// Members keep the order the host wrote them in; the grammar and the decoding are the readers'.
using Document = nlohmann::ordered_json;

const char* const kMask = "****";
const char* const kSecretKeys[] = {"key", "certificateKey", "privateKeyPem", "password", "cryptoPassword", "advertKey"};

bool isSecretKey(const std::string& name)
{
    for (const char* secret : kSecretKeys)
    {
        if (name == secret)
        {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------------------
// Private-key blocks

struct Span
{
    size_t begin;
    size_t end;
};

// The bodies of the private-key blocks in text: what lies between "-----BEGIN <label> PRIVATE KEY-----" and the
// next "-----END"; without an end marker, everything after the begin marker.
std::vector<Span> keyBodies(const std::string& text)
{
    static const std::string begin = "-----BEGIN ";
    static const std::string dashes = "-----";
    static const std::string end = "-----END";
    static const std::string_view privateKey = "PRIVATE KEY";
    std::vector<Span> bodies;
    size_t pos = 0;
    while (pos < text.size())
    {
        const size_t marker = text.find(begin, pos);
        if (marker == std::string::npos)
        {
            break;
        }
        const size_t labelStart = marker + begin.size();
        const size_t labelEnd = text.find(dashes, labelStart);
        if (labelEnd == std::string::npos)
        {
            break;
        }
        // Looked for in the label alone: a search to the end of the text for each label would make a text of
        // many labels cost the square of its length.
        if (std::string_view(text).substr(labelStart, labelEnd - labelStart).find(privateKey) == std::string::npos)
        {
            // Skip only up to this label's end: its closing dashes may open the next block, a key.
            pos = labelEnd;
            continue;
        }
        const size_t bodyStart = labelEnd + dashes.size();
        const size_t endMarker = text.find(end, bodyStart);
        bodies.push_back({bodyStart, endMarker == std::string::npos ? text.size() : endMarker});
        if (endMarker == std::string::npos)
        {
            break;
        }
        pos = endMarker;
    }
    return bodies;
}

// The text with each span replaced by the mask.
std::string maskSpans(const std::string& text, const std::vector<Span>& spans)
{
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (const Span& span : spans)
    {
        out.append(text, pos, span.begin - pos);
        out += kMask;
        pos = span.end;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

// Masks the key blocks of a decoded string; true when it held one.
bool maskKeyBlocks(std::string& text)
{
    const std::vector<Span> bodies = keyBodies(text);
    if (bodies.empty())
    {
        return false;
    }
    text = maskSpans(text, bodies);
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// A document the readers can read: masked as they would read it

// Builds the ordered document as the library's own parser does (a repeated name keeps its first place and its
// last value), but finds a repeated name through an index: the ordered map's own look-up is a linear search,
// which would make an object of many members cost the square of their number.
class OrderedDocumentBuilder
{
public:
    explicit OrderedDocumentBuilder(Document& root) : m_root(root)
    {}

    bool null()
    {
        place(Document(nullptr));
        return true;
    }
    bool boolean(bool value)
    {
        place(Document(value));
        return true;
    }
    bool number_integer(Document::number_integer_t value)
    {
        place(Document(value));
        return true;
    }
    bool number_unsigned(Document::number_unsigned_t value)
    {
        place(Document(value));
        return true;
    }
    bool number_float(Document::number_float_t value, const Document::string_t& /*text*/)
    {
        place(Document(value));
        return true;
    }
    bool string(Document::string_t& value)
    {
        place(Document(std::move(value)));
        return true;
    }
    bool binary(Document::binary_t& value)
    {
        place(Document::binary(std::move(value)));
        return true;
    }
    bool start_object(std::size_t /*elements*/)
    {
        m_open.push_back({place(Document::object()), {}});
        return true;
    }
    bool key(Document::string_t& name)
    {
        Open& open = m_open.back();
        auto& members = open.container->get_ref<Document::object_t&>();
        const auto [found, added] = open.index.try_emplace(name, members.size());
        if (added)
        {
            members.Container::emplace_back(name, nullptr);
            m_member = &members.back().second;
        }
        else
        {
            m_member = &(members.begin() + static_cast<std::ptrdiff_t>(found->second))->second;
        }
        return true;
    }
    bool end_object()
    {
        m_open.pop_back();
        return true;
    }
    bool start_array(std::size_t /*elements*/)
    {
        m_open.push_back({place(Document::array()), {}});
        return true;
    }
    bool end_array()
    {
        m_open.pop_back();
        return true;
    }
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Document::exception& /*error*/)
    {
        return false;
    }

private:
    struct Open
    {
        Document* container;
        std::unordered_map<std::string, size_t> index; // member name to its place, objects only
    };

    // A value's place stays put while it is open: its container grows only once it is closed.
    Document* place(Document&& value)
    {
        if (m_open.empty())
        {
            m_root = std::move(value);
            return &m_root;
        }
        Document& container = *m_open.back().container;
        if (container.is_array())
        {
            auto& elements = container.get_ref<Document::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *m_member = std::move(value);
        return m_member;
    }

    Document& m_root;
    std::vector<Open> m_open;
    Document* m_member = nullptr;
};

// Reads text with the readers' grammar; false when it is not a document.
bool readDocument(const std::string& text, Document& document)
{
    OrderedDocumentBuilder builder(document);
    return Document::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true, false);
}

// Replaces the names of an object's members that hold a key block by their masked form, as if each such member
// were taken out and set again under its masked name, one after the other: a name already present keeps its
// place and takes the value, any other goes last. Done in one pass, so that many such names cost no more than
// their number.
void maskKeyBlocksInNames(Document& object)
{
    auto& members = object.get_ref<Document::object_t&>();
    std::vector<std::pair<std::string, std::string>> renames;
    for (const auto& member : members)
    {
        std::string masked = member.first;
        if (maskKeyBlocks(masked))
        {
            renames.emplace_back(member.first, std::move(masked));
        }
    }
    if (renames.empty())
    {
        return;
    }
    struct Entry
    {
        std::string name;
        Document value;
        bool gone;
    };
    std::vector<Entry> entries;
    entries.reserve(members.size() + renames.size());
    std::unordered_map<std::string, size_t> where;
    for (auto& member : members)
    {
        where.emplace(member.first, entries.size());
        entries.push_back({member.first, std::move(member.second), false});
    }
    for (auto& [from, to] : renames)
    {
        const auto found = where.find(from);
        Entry& taken = entries[found->second];
        Document value = std::move(taken.value);
        taken.gone = true;
        where.erase(found);
        const auto present = where.find(to);
        if (present != where.end())
        {
            entries[present->second].value = std::move(value);
        }
        else
        {
            where.emplace(to, entries.size());
            entries.push_back({std::move(to), std::move(value), false});
        }
    }
    Document::object_t rebuilt;
    rebuilt.reserve(where.size());
    for (Entry& entry : entries)
    {
        if (!entry.gone)
        {
            rebuilt.Container::emplace_back(std::move(entry.name), std::move(entry.value));
        }
    }
    members.Container::swap(rebuilt);
}

// Masks the string values of secret keys and the key blocks of every other string, without recursing. False when
// the document nests deeper than the readers keep a value: writing it out would recurse once per level.
bool maskDocument(Document& root)
{
    // An object's member names are settled before pointers into it are taken.
    std::vector<std::pair<Document*, size_t>> pending{{&root, 0}};
    while (!pending.empty())
    {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (node->is_string())
        {
            maskKeyBlocks(node->get_ref<std::string&>());
            continue;
        }
        if (!node->is_structured())
        {
            continue;
        }
        if (depth + 1 > ConfigurationObjects::Detail::maxKeptValueDepth)
        {
            return false;
        }
        if (node->is_array())
        {
            for (Document& element : *node)
            {
                pending.emplace_back(&element, depth + 1);
            }
            continue;
        }
        maskKeyBlocksInNames(*node);
        for (auto& member : node->items())
        {
            if (isSecretKey(member.key()) && member.value().is_string())
            {
                member.value() = kMask;
            }
            else
            {
                pending.emplace_back(&member.value(), depth + 1);
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Any other text: masked where it stands, escapes decoded where names and markers are compared

char simpleEscape(char c)
{
    switch (c)
    {
    case '"':
    case '\\':
    case '/':
        return c;
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    default:
        return 0;
    }
}

bool isHexDigit(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// text[begin, end) with JSON's escapes decoded; a backslash that starts no escape stays as it is. A code point
// beyond ASCII decodes to one byte that is not ASCII: every name and marker looked for is ASCII. When origin is
// given, it receives for each decoded byte the offset it was decoded from, and then end.
std::string decodeEscapes(const std::string& text, size_t begin, size_t end, std::vector<size_t>* origin)
{
    std::string out;
    out.reserve(end - begin);
    size_t i = begin;
    while (i < end)
    {
        if (origin != nullptr)
        {
            origin->push_back(i);
        }
        const char escaped = text[i] == '\\' && i + 1 < end ? text[i + 1] : 0;
        if (simpleEscape(escaped) != 0)
        {
            out += simpleEscape(escaped);
            i += 2;
            continue;
        }
        if (escaped == 'u' && i + 6 <= end && std::all_of(text.begin() + i + 2, text.begin() + i + 6, isHexDigit))
        {
            const unsigned long codePoint = std::strtoul(text.substr(i + 2, 4).c_str(), nullptr, 16);
            out += codePoint < 0x80 ? static_cast<char>(codePoint) : '\x80';
            i += 6;
            continue;
        }
        out += text[i++];
    }
    if (origin != nullptr)
    {
        origin->push_back(end);
    }
    return out;
}

// Index one past the closing quote of the string whose opening quote is at open, or text.size()
// when it is not closed.
size_t endOfString(const std::string& text, size_t open)
{
    size_t i = open + 1;
    while (i < text.size())
    {
        if (text[i] == '\\')
        {
            i += 2;
            continue;
        }
        if (text[i] == '"')
        {
            return i + 1;
        }
        ++i;
    }
    return text.size();
}

size_t skipSpace(const std::string& text, size_t i)
{
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    {
        ++i;
    }
    return i;
}

// Masks the string values of secret keys, walking string tokens so that a key name inside a value
// is not taken for a key.
std::string maskSecretValues(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size())
    {
        if (text[i] != '"')
        {
            out += text[i++];
            continue;
        }
        const size_t keyEnd = endOfString(text, i);
        out.append(text, i, keyEnd - i);
        const bool closed = keyEnd <= text.size() && keyEnd > i + 1 && text[keyEnd - 1] == '"';
        size_t next = skipSpace(text, keyEnd);
        if (!closed || next >= text.size() || text[next] != ':' ||
            !isSecretKey(decodeEscapes(text, i + 1, keyEnd - 1, nullptr)))
        {
            i = keyEnd;
            continue;
        }
        next = skipSpace(text, next + 1);
        out.append(text, keyEnd, next - keyEnd);
        if (next < text.size() && text[next] == '"')
        {
            const size_t valueEnd = endOfString(text, next);
            out += '"';
            out += kMask;
            if (valueEnd > next + 1 && text[valueEnd - 1] == '"' && valueEnd - 1 > next)
            {
                out += '"';
            }
            i = valueEnd;
        }
        else
        {
            i = next;
        }
    }
    return out;
}

// Masks the key blocks of a text, found in its escape-decoded form and masked in the text as written.
std::string maskKeyBlocksOfText(const std::string& text)
{
    std::vector<size_t> origin;
    origin.reserve(text.size() + 1);
    std::vector<Span> bodies = keyBodies(decodeEscapes(text, 0, text.size(), &origin));
    for (Span& body : bodies)
    {
        body = {origin[body.begin], origin[body.end]};
    }
    return maskSpans(text, bodies);
}

} // namespace

std::string maskSecrets(const std::string& text)
{
    if (text.size() > kMaxMaskedTextBytes)
    {
        return "(a text of " + std::to_string(text.size()) + " bytes, too large to show)";
    }
    Document document;
    if (!readDocument(text, document))
    {
        return maskKeyBlocksOfText(maskSecretValues(text));
    }
    if (!maskDocument(document))
    {
        return "(a JSON document of " + std::to_string(text.size()) + " bytes, nested too deep to show)";
    }
    return document.dump(-1, ' ', false, Document::error_handler_t::replace);
}

} // namespace Utils
