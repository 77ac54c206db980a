#pragma once

#include "runtime/VocadeTypes.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Text, identifier, hex, checksum and time-point helpers. Stateless and callable from any thread
// (byteBitsString returns a buffer of the calling thread's own). None of them throws or logs;
// failure is an empty text, false or 0.
namespace Utils {
// A wall-clock (system clock) time point with microsecond resolution.
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// Text
// Tokens between runs of delimiter characters (never empty); reverse puts them in reverse order.
std::vector<std::string> tokenize(const std::string& text, const char* delimiters, bool reverse);
// Remove, in place, trailing / leading / both kinds of characters of the set; return the text.
std::string& rtrim(std::string& text, const char* characters);
std::string& ltrim(std::string& text, const char* characters);
std::string& trim(std::string& text, const char* characters);
// Every occurrence of from replaced by to, left to right; inserted text is not scanned again.
// An empty from leaves the text unchanged.
std::string replaceString(std::string text, const std::string& from, const std::string& to);
// First case-insensitive occurrence of pattern in text, or null; an empty pattern matches at the start.
const char* stristr(const char* text, const char* pattern);
// Copies the longest prefix of src shorter than size bytes that does not cut a UTF-8 character,
// followed by a NUL when terminate is set. Returns dst; a size of 0 writes nothing.
char* utf8cpy(char* dst, const char* src, size_t size, bool terminate);
// The text as valid UTF-8 for documents and logs: each byte that cannot start or continue a
// well-formed character (RFC 3629: no overlong forms, surrogates or values above U+10FFFF) becomes
// U+FFFD, a character cut short at the very end (a fixed-size field filled to its last byte) is
// dropped, and valid text comes back unchanged.
std::string repairUtf8(const char* text, size_t length);
// "0"/"1" for each bit, most significant first, in a buffer of the calling thread's that the
// thread's next call overwrites.
const char* byteBitsString(uint8_t value);
// The bit strings of all bytes joined by single spaces (overwrites this thread's byteBitsString buffer).
std::string bufferBitsString(const uint8_t* data, size_t length);
// Items of a comma-separated list trimmed of spaces, empty items skipped.
std::vector<std::string> splitTagList(const char* text);
// True when some element of a equals some element of b exactly.
bool isTagFromOneListInAnother(const std::vector<std::string>& a, const std::vector<std::string>& b);
// Finds tag (case-insensitive) in header, expects "=" and copies the value (quoted or not) to out,
// at most size - 1 characters and always NUL-terminated when size > 0. Returns the value's length;
// *found tells whether the tag occurs at all.
size_t extractTaggedHeaderValue(const char* header, const char* tag, char* out, size_t size, bool* found);
// "1 hour, 1 minute, 1 second" style text; 0 gives an empty text.
std::string secsToHumanString(uint64_t seconds);

// Time (all in UTC)
// Reads "%Y-%m-%dT%H:%M:%S"; anything after the seconds is ignored, fields not supplied are 0.
TimePoint timepointFromIso8601(const char* text);
// month 1..12
TimePoint makeTimepoint(int year, int month, int day, int hour, int minute, int second);
// "YYYY-MM-DDTHH:MM:SS.000Z" of the whole seconds.
std::string timepointStringIso8601(const TimePoint& timepoint);

// Identifiers
// Lower-case 38-character GUID text with braces; false only for null arguments.
bool stringFromGuid(const uint8_t* bytes16, std::string* out);
// A new random (version 4) UUID as GUID text.
std::string makeUuidString();
// Accepts 36 characters, or 38 with braces, hex digits of either case; on refusal all 16 bytes are 0.
bool guidFromString(const char* text, uint8_t* bytes16);
bool nodeIdFromString(const char* text, _VocadeNodeId_t* nodeId);
bool stringFromNodeId(const _VocadeNodeId_t* nodeId, std::string* out);
bool isNullNodeId(const _VocadeNodeId_t* nodeId);
// -1, 0 or 1 by unsigned byte-wise comparison (the order of the GUID texts).
int compareNodeId(const _VocadeNodeId_t* a, const _VocadeNodeId_t* b);
// Node ids travel in the order they are held: both leave the id unchanged.
void nodeIdToNetwork(_VocadeNodeId_t* nodeId);
void nodeIdToHost(_VocadeNodeId_t* nodeId);
// Exactly the 16 alias characters, trailing spaces included.
std::string stringFromVocadeAlias(const _VocadeAlias_t* alias);

// Hexadecimal and checksums
// Non-zero even length, and the first length characters of text are all hex digits.
bool isValidHexString(const char* text, size_t length);
// Converts the first length characters pairwise into out; returns length / 2, or 0 writing nothing.
size_t hexToBytesConstrained(const char* text, size_t length, uint8_t* out);
// The same for the whole text; out holds at least strlen(text) / 2 bytes.
size_t hexStringToBytes(const char* text, uint8_t* out);
// Upper-case hex, two digits per byte; with a separator (0 means none) between bytes.
std::string bytesToHexString(const uint8_t* data, size_t length);
std::string bytesToHexStringWithSep(const uint8_t* data, size_t length, char separator);
// CRC-16/CCITT-FALSE: polynomial 0x1021, initial 0xFFFF, no reflection, no final XOR.
uint16_t crc16(const uint8_t* data, size_t length);
// Bytes 0..254 from rand(); not for cryptographic use.
void randomBytes(uint8_t* buffer, size_t length);
// Placeholders: no output (*out becomes null), result 0.
size_t compress(const uint8_t* data, size_t length, uint8_t** out);
size_t decompress(const uint8_t* data, size_t length, uint8_t** out);

// A fixed-capacity ring of the most recent values. No lock: its owner serialises access.
template <typename T> class RollingHistory
{
public:
    explicit RollingHistory(size_t capacity)
        : m_capacity(capacity), m_count(0), m_storage(std::make_unique<T[]>(capacity > 0 ? capacity : 1)),
          m_writePos(m_storage.get())
    {}
    virtual ~RollingHistory() = default;

    RollingHistory(const RollingHistory&) = delete;
    RollingHistory& operator=(const RollingHistory&) = delete;

    void reset()
    {
        m_count = 0;
        m_writePos = m_storage.get();
    }

    void add(const T& value)
    {
        if (m_capacity == 0)
        {
            return;
        }
        *m_writePos = value;
        ++m_writePos;
        if (m_writePos == m_storage.get() + m_capacity)
        {
            m_writePos = m_storage.get();
        }
        if (m_count < m_capacity)
        {
            ++m_count;
        }
    }

    // Visits the stored values in storage order (not in age order).
    template <typename Visitor> void visit(Visitor&& visitor) const
    {
        for (size_t index = 0; index < m_count; ++index)
        {
            visitor(m_storage[index]);
        }
    }

    size_t count() const
    {
        return m_count;
    }

    size_t capacity() const
    {
        return m_capacity;
    }

private:
    size_t m_capacity;
    size_t m_count;
    std::unique_ptr<T[]> m_storage;
    T* m_writePos;
};
} // namespace Utils
