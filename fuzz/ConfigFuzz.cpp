// Reads arbitrary bytes into every configuration document and writes it back. Readable documents must write text
// that reads back to the same text; write-only documents get their members filled from the bytes.

#include "config/Document.h"
#include "config/EventDetails.h"
#include "config/Identity.h"
#include "config/NetworkAddress.h"
#include "config/SecurityDocuments.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

namespace {
using namespace ConfigurationObjects;

// An empty tag: a value of it carries the document classes as a parameter pack, so exerciseAll can
// deduce them without any document being built for the call.
template <class... Documents> struct DocumentList
{
};

// Every document class built so far; a new document is one more entry.
// clang-format off
using AllDocuments = DocumentList<Identity, NetworkAddress, NetworkTxOptions, TcpNetworkTxOptions, GroupCreationDetail,
                                  GroupReconfigurationDetail, GroupTxDetail, BridgeCreationDetail,
                                  GroupConnectionDetail, JunctionConnectionDetail, TrafficCounter, GroupStats,
                                  GroupHealthReport, TalkerInformation, GroupTalkers,
                                  SecurityCertificate, SecureSignature, CertStore, CertStoreCertificate,
                                  CertStoreDescriptor, CertificateDescriptor, RiffDescriptor, FipsCryptoSettings>;
// clang-format on

template <class D, class = void> struct HasDeserialize : std::false_type
{
};
// Matches only when deserialize("") is a valid call on a non-const D; otherwise substitution fails
// silently and the false primary template stands.
template <class D> struct HasDeserialize<D, std::void_t<decltype(std::declval<D&>().deserialize(""))>> : std::true_type
{
};

// Hands out the input bytes to the members of a write-only document.
class Filler
{
public:
    Filler(const uint8_t* data, size_t size) : m_data(data), m_size(size)
    {}

    template <class T> bool operator()(const Key&, T& member)
    {
        fill(member);
        return true;
    }
    // The default value is ignored, so the member takes input bytes here too. Its NonDeduced type
    // leaves T to be deduced from the member alone.
    template <class T> bool operator()(const Key&, T& member, const Detail::NonDeduced<T>&)
    {
        fill(member);
        return true;
    }

private:
    template <class T> void fill(T& member)
    {
        // Must come before the arithmetic branch, which also accepts bool: copying a raw byte such
        // as 2 into a bool would give it an invalid representation.
        if constexpr (std::is_same_v<T, bool>)
            member = (take() & 1) != 0;
        else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>)
        {
            unsigned char bytes[sizeof(T)] = {};
            for (auto& byte : bytes)
                byte = take();
            std::memcpy(&member, bytes, sizeof(T));
        }
        else if constexpr (std::is_same_v<T, std::string>)
        {
            member.resize(take() % 8);
            for (char& c : member)
                c = static_cast<char>(take());
        }
        else if constexpr (Detail::IsVector<T>::value)
        {
            // At most three items, so a byte of 7 gives 3; this keeps nested lists small.
            member.resize(take() % 4);
            for (auto& item : member)
                fill(item);
        }
        else
            T::fields(member, *this);
    }
    uint8_t take()
    {
        // Exhausted input yields zeros, so later numbers become 0 and later strings and vectors
        // stay empty, and filling still ends.
        return m_pos < m_size ? m_data[m_pos++] : 0;
    }

    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

template <class D> std::string writeDocument(const D& document)
{
    return Detail::serializeDocument(document, -1, nullptr);
}

template <class D> void exercise(const uint8_t* data, size_t size, const std::string& text)
{
    D document;
    bool read = false;
    if constexpr (HasDeserialize<D>::value)
    {
        // Only a pointer is passed, so a zero byte in the input ends the text here, while the
        // parse below sees the full length.
        read = document.deserialize(text.c_str());
    }
    else if constexpr (Detail::isReadableDocument<D>)
    {
        // With exceptions off, malformed text comes back as a discarded value instead of throwing.
        const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
        if (!j.is_discarded())
        {
            from_json(j, document);
            read = true;
        }
    }
    else
    {
        Filler filler(data, size);
        D::fields(document, filler);
    }

    // Runs even after a failed read, so the writer also meets documents left at defaults or partly
    // filled.
    const std::string written = writeDocument(document);
    (void)Detail::serializeDocument(document, 3, "Wrapper");
    if constexpr (Detail::isReadableDocument<D>)
    {
        if (!read || written == "{}")
            return;
        D again;
        const nlohmann::json j = nlohmann::json::parse(written, nullptr, false);
        if (j.is_discarded())
            std::abort();
        from_json(j, again);
        // Compares the two written texts, not the input, whose spacing or unknown members need not
        // survive the first read.
        if (writeDocument(again) != written)
            std::abort();
    }
}

// The comma fold runs the classes in list order, each on a fresh document and the same bytes.
template <class... Documents> void exerciseAll(DocumentList<Documents...>, const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    (exercise<Documents>(data, size, text), ...);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    exerciseAll(AllDocuments(), data, size);
    return 0;
}
