/*
 * Converts between raw bytes, identifiers, times and their text forms, and does small string work
 * such as trimming, splitting and searching. The functions are free functions that keep no object
 * state, so they may be called in any order; byteBitsString alone hands out a buffer that its next
 * call on the same thread reuses. Identifier conversions all end in stringFromGuid and
 * guidFromString, hex parsing rests on hexDigitValue, and both time-building functions pass their
 * seconds through timePointFromSeconds. Bad input is answered by a plain value such as false, 0,
 * an empty result or the epoch, not by an exception.
 */
#include "runtime/TextUtils.h"

#include <uuid/uuid.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace Utils {
namespace {
constexpr const char* HEXCHARS = "0123456789ABCDEF";
constexpr const char* kWhiteSpace = " \t\n\v\f\r";
// Seconds beyond which a time point in microseconds would overflow.
constexpr int64_t kMaxTimePointSeconds = INT64_MAX / 1000000;

// strchr also finds the terminator of kWhiteSpace, so without the test for 0 the end of a text
// would count as white space and the skipping loops of extractTaggedHeaderValue would run past it.
bool isWhiteSpace(char c)
{
    return c != 0 && std::strchr(kWhiteSpace, c) != nullptr;
}

// Answers 0 to 15 for a digit of either case, for example 'b' gives 1 + 10 = 11, and -1 for
// anything else. Callers must test for the negative value before shifting it into a byte.
int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F')
    {
        return c - 'A' + 10;
    }
    return -1;
}

// Seconds outside the representable range give the epoch rather than an overflowed time, so a
// caller cannot tell such a result from a real time of 0.
TimePoint timePointFromSeconds(int64_t seconds)
{
    if (seconds > kMaxTimePointSeconds || seconds < -kMaxTimePointSeconds)
    {
        return TimePoint();
    }
    return TimePoint(std::chrono::seconds(seconds));
}

// UTF-8 bytes of the form 10xxxxxx continue a character; every other byte starts one. The cast
// keeps the test independent of whether char is signed.
bool isContinuationByte(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}
} // namespace

// Runs of delimiters count as one and those at either end are skipped, so no token is ever empty:
// ",a,,b" split at "," gives "a" and "b". With reverse the last token comes first. If memory runs
// out the list comes back empty, not partly filled.
std::vector<std::string> tokenize(const std::string& text, const char* delimiters, bool reverse)
{
    std::vector<std::string> tokens;
    try
    {
        const char* delims = delimiters != nullptr ? delimiters : "";
        // A NUL inside the text ends it, as for the C string it stands for.
        const std::string source(text.c_str());
        size_t start = source.find_first_not_of(delims);
        while (start != std::string::npos)
        {
            const size_t end = source.find_first_of(delims, start);
            std::string token = source.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (reverse)
            {
                // Inserting at the front shifts all earlier tokens, so the cost of reverse grows
                // with the square of the token count.
                tokens.insert(tokens.begin(), std::move(token));
            }
            else
            {
                tokens.push_back(std::move(token));
            }
            start = end == std::string::npos ? end : source.find_first_not_of(delims, end);
        }
    }
    catch (...)
    {
        tokens.clear();
    }
    return tokens;
}

// Edits the caller's string in place and returns the same reference, which lets trim chain the
// calls. A null or empty character set leaves the text as it is.
std::string& rtrim(std::string& text, const char* characters)
{
    if (characters == nullptr || *characters == 0)
    {
        return text;
    }
    const size_t last = text.find_last_not_of(characters);
    // When every character is to be trimmed there is no last one to keep, and erasing from 0
    // empties the text.
    text.erase(last == std::string::npos ? 0 : last + 1);
    return text;
}

std::string& ltrim(std::string& text, const char* characters)
{
    if (characters == nullptr || *characters == 0)
    {
        return text;
    }
    // For a text made up only of trimmed characters the search gives npos, which as a count erases
    // everything.
    text.erase(0, text.find_first_not_of(characters));
    return text;
}

std::string& trim(std::string& text, const char* characters)
{
    return ltrim(rtrim(text, characters), characters);
}

// Works in one pass from left to right and does not search inserted text again, so replacing "a"
// by "aa" in "aa" ends with "aaaa". Matches do not overlap: "aaa" with "aa" replaced by "b" gives
// "ba".
std::string replaceString(std::string text, const std::string& from, const std::string& to)
{
    // An empty pattern matches at every position without advancing start, so the loop below would
    // never end.
    if (from.empty())
    {
        return text;
    }
    try
    {
        std::string result;
        size_t start = 0;
        size_t at = text.find(from);
        while (at != std::string::npos)
        {
            result.append(text, start, at - start);
            result.append(to);
            start = at + from.size();
            at = text.find(from, start);
        }
        result.append(text, start, std::string::npos);
        return result;
    }
    catch (...)
    {
        return std::string();
    }
}

// Case-insensitive search that returns a pointer into text, valid only as long as text is. An
// empty pattern matches at the beginning; null arguments and no match both give null.
const char* stristr(const char* text, const char* pattern)
{
    if (text == nullptr || pattern == nullptr)
    {
        return nullptr;
    }
    if (*pattern == 0)
    {
        return text;
    }
    for (const char* start = text; *start != 0; ++start)
    {
        const char* t = start;
        const char* p = pattern;
        // The casts are needed because tolower is undefined for negative values, which bytes above
        // 0x7F would be where char is signed.
        while (*t != 0 && *p != 0 &&
               std::tolower(static_cast<unsigned char>(*t)) == std::tolower(static_cast<unsigned char>(*p)))
        {
            ++t;
            ++p;
        }
        if (*p == 0)
        {
            return start;
        }
        if (*t == 0)
        {
            break; // the rest of the text is shorter than the pattern
        }
    }
    return nullptr;
}

// Copies at most size - 1 bytes, with or without terminate, and never splits a UTF-8 character at
// the cut. A null src counts as an empty text. Without terminate the bytes after the copied part
// stay untouched, so the caller must find the length some other way.
char* utf8cpy(char* dst, const char* src, size_t size, bool terminate)
{
    if (dst == nullptr || size == 0)
    {
        return dst;
    }
    // Looking at no more than size bytes is enough to know whether the text fits, and src needs no
    // terminator within a longer buffer.
    size_t length = src != nullptr ? strnlen(src, size) : 0;
    if (length >= size)
    {
        // Cut before the last character that starts within the first size - 1 bytes.
        length = size - 1;
        // src[length] is the first byte left out. If it continues a character, the cut moves back
        // to that character's first byte, dropping it whole: for size 4 and the bytes 61 62 C3 A9,
        // length goes from 3 to 2 and "ab" is copied.
        while (length > 0 && isContinuationByte(src[length]))
        {
            --length;
        }
    }
    if (length > 0)
    {
        // memmove, unlike memcpy, allows src and dst to overlap.
        std::memmove(dst, src, length);
    }
    if (terminate)
    {
        dst[length] = 0;
    }
    return dst;
}

namespace {
// The length of the well-formed character at p (at most remaining bytes), 0 when none starts there;
// *truncated tells whether a valid beginning ran into the end.
size_t wellFormedLength(const uint8_t* p, size_t remaining, bool* truncated)
{
    *truncated = false;
    const uint8_t lead = p[0];
    if (lead < 0x80)
    {
        return 1;
    }
    size_t length = 0;
    // These bounds apply to the second byte only, where some lead bytes allow a narrower range;
    // later bytes may be anything from 0x80 to 0xBF.
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    // C0 and C1 are left out because they could only encode values below 0x80, which must take a
    // single byte.
    if (lead >= 0xC2 && lead <= 0xDF)
    {
        length = 2;
    }
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        // After E0 a second byte below A0 would be an overlong form of a value under U+0800; after
        // ED one above 9F would encode a surrogate.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        // After F0 a second byte below 90 would be an overlong form of a value under U+10000;
        // after F4 one above 8F would exceed U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    }
    else
    {
        return 0;
    }
    for (size_t i = 1; i < length; ++i)
    {
        // Tested before the byte is read, which keeps the access inside the buffer. Reaching it
        // means that all bytes present so far were valid, so a bad byte is never reported as
        // truncation.
        if (i >= remaining)
        {
            *truncated = true;
            return 0;
        }
        const uint8_t byte = p[i];
        const uint8_t min = i == 1 ? low : 0x80;
        const uint8_t max = i == 1 ? high : 0xBF;
        if (byte < min || byte > max)
        {
            return 0;
        }
    }
    return length;
}
} // namespace

// Copies well-formed characters unchanged and replaces bad bytes, so the result is valid UTF-8. It
// can be longer than the input, since each replaced byte becomes three. Zero bytes are ordinary
// characters here; length alone sets the end.
std::string repairUtf8(const char* text, size_t length)
{
    std::string out;
    if (text == nullptr || length == 0)
    {
        return out;
    }
    out.reserve(length);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    size_t i = 0;
    while (i < length)
    {
        bool truncated = false;
        const size_t n = wellFormedLength(p + i, length - i, &truncated);
        if (n > 0)
        {
            out.append(text + i, n);
            i += n;
        }
        else if (truncated)
        {
            // A character cut off by the end of the input is dropped without a replacement mark,
            // which suits text that was truncated at a byte limit.
            break;
        }
        else
        {
            // Appends U+FFFD and moves on by a single byte, so that a good character right after
            // the bad one is still found. E2 82 41 gives two marks and then "A".
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

// Writes the highest bit first, so 5 gives "00000101". The text lasts until the next call on the
// same thread; copy it to keep it.
const char* byteBitsString(uint8_t value)
{
    // One buffer per thread: callers on different threads must not overwrite each other's text.
    static thread_local char buffer[9];
    for (int bit = 0; bit < 8; ++bit)
    {
        buffer[bit] = (value & (0x80 >> bit)) != 0 ? '1' : '0';
    }
    buffer[8] = 0;
    return buffer;
}

std::string bufferBitsString(const uint8_t* data, size_t length)
{
    std::string result;
    if (data == nullptr)
    {
        return result;
    }
    try
    {
        // Eight digits and at most one space for each byte.
        result.reserve(length * 9);
        for (size_t index = 0; index < length; ++index)
        {
            if (index > 0)
            {
                result.push_back(' ');
            }
            result.append(byteBitsString(data[index]));
        }
    }
    catch (...)
    {
        result.clear();
    }
    return result;
}

// Splits at commas, strips spaces (not tabs) around each item and skips items left empty: " a, ,b
// c" gives "a" and "b c".
std::vector<std::string> splitTagList(const char* text)
{
    std::vector<std::string> items;
    if (text == nullptr)
    {
        return items;
    }
    try
    {
        const char* start = text;
        while (true)
        {
            const char* end = std::strchr(start, ',');
            std::string item = end != nullptr ? std::string(start, end) : std::string(start);
            trim(item, " ");
            if (!item.empty())
            {
                items.push_back(std::move(item));
            }
            if (end == nullptr)
            {
                break;
            }
            start = end + 1;
        }
    }
    catch (...)
    {
        items.clear();
    }
    return items;
}

// Compares every pair exactly, including case, and stops at the first match; an empty list on
// either side gives false.
bool isTagFromOneListInAnother(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    for (const std::string& left : a)
    {
        for (const std::string& right : b)
        {
            if (left == right)
            {
                return true;
            }
        }
    }
    return false;
}

// Finds the first occurrence of tag, ignoring case, and copies the value after its '='. In
// realm="a b", nonce=xyz the tag realm gives the three characters a b, and nonce gives xyz. A
// return of 0 with *found true means that the tag is there but no value was copied: no '=', an
// empty value or no room in out.
size_t extractTaggedHeaderValue(const char* header, const char* tag, char* out, size_t size, bool* found)
{
    if (found != nullptr)
    {
        *found = false;
    }
    if (out != nullptr && size > 0)
    {
        out[0] = 0;
    }
    // Null for a null header or tag as well, so strlen below is reached only with a real tag.
    const char* p = stristr(header, tag);
    if (p == nullptr)
    {
        return 0;
    }
    if (found != nullptr)
    {
        *found = true;
    }
    p += std::strlen(tag);
    while (isWhiteSpace(*p))
    {
        ++p;
    }
    if (*p != '=')
    {
        return 0;
    }
    ++p;
    while (isWhiteSpace(*p))
    {
        ++p;
    }
    if (out == nullptr || size == 0)
    {
        return 0;
    }
    char quote = 0;
    if (*p == '"' || *p == '\'')
    {
        quote = *p++;
    }
    // One byte stays for the terminator.
    const size_t limit = size - 1;
    size_t length = 0;
    while (*p != 0 && length < limit)
    {
        // A quoted value ends only at the same kind of quote, so it may hold spaces, commas and
        // the other quote. An unquoted one ends at white space, ',' or ';'. Without a closing
        // quote the value runs to the end of the header or to the limit.
        if (quote != 0 ? *p == quote : (isWhiteSpace(*p) || *p == ',' || *p == ';'))
        {
            break;
        }
        out[length++] = *p++;
    }
    out[length] = 0;
    return length;
}

// Names only the units that are not zero: 90061 gives "1 day, 1 hour, 1 minute, 1 second", and 0
// gives an empty string. A year counts as 365 days.
std::string secsToHumanString(uint64_t seconds)
{
    struct Unit
    {
        uint64_t seconds;
        const char* format;
    };
    // Must stay ordered from largest to smallest, since each unit divides what the previous one
    // left over.
    static const Unit kUnits[] = {
        {31536000ULL, "%llu year%s"}, {604800ULL, "%llu week%s"}, {86400ULL, "%llu day%s"},
        {3600ULL, "%llu hour%s"},     {60ULL, "%llu minute%s"},   {1ULL, "%llu second%s"},
    };
    std::string result;
    try
    {
        uint64_t rest = seconds;
        for (const Unit& unit : kUnits)
        {
            const uint64_t count = rest / unit.seconds;
            rest %= unit.seconds;
            if (count == 0)
            {
                continue;
            }
            char part[64];
            std::snprintf(part, sizeof(part), unit.format, static_cast<unsigned long long>(count),
                          count == 1 ? "" : "s");
            if (!result.empty())
            {
                result.append(", ");
            }
            result.append(part);
        }
    }
    catch (...)
    {
        result.clear();
    }
    return result;
}

// Reads the text as UTC. Whatever follows the seconds, such as a fraction or a zone offset, is
// ignored. With null or unreadable text all fields stay 0, which timegm takes as day 0 of January
// 1900, that is 1899-12-31, not the epoch.
TimePoint timepointFromIso8601(const char* text)
{
    struct tm fields = {};
    if (text != nullptr)
    {
        // A text that stops matching leaves the fields read so far; the others stay 0.
        (void)strptime(text, "%Y-%m-%dT%H:%M:%S", &fields);
    }
    return timePointFromSeconds(static_cast<int64_t>(timegm(&fields)));
}

// Takes UTC fields with month and day counted from 1. timegm normalises values out of range, so
// month 13 becomes January of the next year.
TimePoint makeTimepoint(int year, int month, int day, int hour, int minute, int second)
{
    // Keeps the two subtractions below from overflowing int.
    if (year < INT32_MIN + 1900 || month == INT32_MIN)
    {
        return TimePoint();
    }
    struct tm fields = {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return timePointFromSeconds(static_cast<int64_t>(timegm(&fields)));
}

std::string timepointStringIso8601(const TimePoint& timepoint)
{
    // floor rounds down before the epoch too, where a plain cast would round towards zero: half a
    // second before it prints as 23:59:59 of 1969-12-31. The fraction is lost, and the printed
    // .000 is fixed text.
    const time_t seconds =
        static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(timepoint.time_since_epoch()).count());
    struct tm fields = {};
    if (gmtime_r(&seconds, &fields) == nullptr)
    {
        return std::string();
    }
    char text[96];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u.000Z",
                  static_cast<unsigned>(fields.tm_year + 1900), static_cast<unsigned>(fields.tm_mon + 1),
                  static_cast<unsigned>(fields.tm_mday), static_cast<unsigned>(fields.tm_hour),
                  static_cast<unsigned>(fields.tm_min), static_cast<unsigned>(fields.tm_sec));
    return std::string(text);
}

// Writes the bytes in memory order as lower-case digits in braces, grouped 8-4-4-4-12. A non-null
// out is cleared first, so after a failure it holds no old text.
bool stringFromGuid(const uint8_t* bytes16, std::string* out)
{
    if (out == nullptr)
    {
        return false;
    }
    out->clear();
    if (bytes16 == nullptr)
    {
        return false;
    }
    static const char kLower[] = "0123456789abcdef";
    // Room for 32 digits, 4 hyphens, 2 braces and the terminator.
    char text[39];
    size_t pos = 0;
    text[pos++] = '{';
    for (int index = 0; index < 16; ++index)
    {
        if (index == 4 || index == 6 || index == 8 || index == 10)
        {
            text[pos++] = '-';
        }
        text[pos++] = kLower[bytes16[index] >> 4];
        text[pos++] = kLower[bytes16[index] & 0x0F];
    }
    text[pos++] = '}';
    text[pos] = 0;
    try
    {
        out->assign(text, pos);
    }
    catch (...)
    {
        return false;
    }
    return true;
}

std::string makeUuidString()
{
    uuid_t uuid;
    uuid_generate_random(uuid);
    std::string text;
    stringFromGuid(uuid, &text);
    return text;
}

// Accepts the form with or without braces, in either case. bytes16 is zeroed first and filled only
// after all digits have been read, so a failure leaves 16 zero bytes and never a partial
// identifier.
bool guidFromString(const char* text, uint8_t* bytes16)
{
    if (bytes16 == nullptr)
    {
        return false;
    }
    std::memset(bytes16, 0, 16);
    if (text == nullptr)
    {
        return false;
    }
    // The limit is one more than the longest accepted length, so a longer text counts as 39 and is
    // refused without being scanned to its end.
    const size_t length = strnlen(text, 39);
    if (length != 36 && length != 38)
    {
        return false;
    }
    const char* start = text;
    if (text[0] == '{')
    {
        if (length != 38 || text[37] != '}')
        {
            return false;
        }
        start = text + 1;
    }
    uint8_t bytes[16];
    size_t offset = 0;
    for (int index = 0; index < 16; ++index)
    {
        // The offsets count from the first digit, after any brace; 8 is reached once four bytes
        // have taken two digits each.
        if (offset == 8 || offset == 13 || offset == 18 || offset == 23)
        {
            ++offset; // the hyphen positions are not examined
        }
        const int high = hexDigitValue(start[offset]);
        const int low = hexDigitValue(start[offset + 1]);
        if (high < 0 || low < 0)
        {
            return false;
        }
        bytes[index] = static_cast<uint8_t>((high << 4) | low);
        offset += 2;
    }
    std::memcpy(bytes16, bytes, 16);
    return true;
}

// As guidFromString, text that cannot be parsed leaves the node id all zero, so isNullNodeId is
// then true for it.
bool nodeIdFromString(const char* text, _VocadeNodeId_t* nodeId)
{
    return nodeId != nullptr && guidFromString(text, nodeId->bytes);
}

bool stringFromNodeId(const _VocadeNodeId_t* nodeId, std::string* out)
{
    if (nodeId == nullptr)
    {
        if (out != nullptr)
        {
            out->clear();
        }
        return false;
    }
    return stringFromGuid(nodeId->bytes, out);
}

// A null pointer and an id of 16 zero bytes both count as null, which matches compareNodeId, where
// the two are equal.
bool isNullNodeId(const _VocadeNodeId_t* nodeId)
{
    if (nodeId == nullptr)
    {
        return true;
    }
    for (uint8_t byte : nodeId->bytes)
    {
        if (byte != 0)
        {
            return false;
        }
    }
    return true;
}

// Orders ids by unsigned bytes from the first one on, with a null pointer standing for the
// all-zero id. memcmp promises only a sign, so the result is reduced to -1, 0 or 1.
int compareNodeId(const _VocadeNodeId_t* a, const _VocadeNodeId_t* b)
{
    static const _VocadeNodeId_t kNull = {};
    const int result = std::memcmp(a != nullptr ? a->bytes : kNull.bytes, b != nullptr ? b->bytes : kNull.bytes, 16);
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

void nodeIdToNetwork(_VocadeNodeId_t*)
{}

void nodeIdToHost(_VocadeNodeId_t*)
{}

std::string stringFromVocadeAlias(const _VocadeAlias_t* alias)
{
    if (alias == nullptr)
    {
        return std::string();
    }
    // Takes the whole field by its size, so zero bytes in it become part of the string instead of
    // ending it.
    return std::string(alias->text, sizeof(alias->text));
}

// Requires a positive even count of digits of either case. strnlen rejects a text that ends before
// length, so the loop does not read beyond its terminator.
bool isValidHexString(const char* text, size_t length)
{
    if (length == 0 || (length % 2) != 0 || text == nullptr || *text == 0 || strnlen(text, length) < length)
    {
        return false;
    }
    for (size_t index = 0; index < length; ++index)
    {
        if (hexDigitValue(text[index]) < 0)
        {
            return false;
        }
    }
    return true;
}

// out must have room for length / 2 bytes. Everything is validated before the first write, so a
// failure returns 0 with out untouched, while a success returns at least 1. "1aF0" gives 1A F0 and
// returns 2.
size_t hexToBytesConstrained(const char* text, size_t length, uint8_t* out)
{
    if (out == nullptr || !isValidHexString(text, length))
    {
        return 0;
    }
    for (size_t index = 0; index < length; index += 2)
    {
        out[index / 2] = static_cast<uint8_t>((hexDigitValue(text[index]) << 4) | hexDigitValue(text[index + 1]));
    }
    return length / 2;
}

size_t hexStringToBytes(const char* text, uint8_t* out)
{
    if (text == nullptr)
    {
        return 0;
    }
    return hexToBytesConstrained(text, std::strlen(text), out);
}

std::string bytesToHexString(const uint8_t* data, size_t length)
{
    return bytesToHexStringWithSep(data, length, 0);
}

// Writes upper-case digits with the separator between bytes but not at the ends: 1A F0 with ':'
// gives "1A:F0". A separator of 0 means none, which is how bytesToHexString uses it.
std::string bytesToHexStringWithSep(const uint8_t* data, size_t length, char separator)
{
    std::string result;
    if (data == nullptr)
    {
        return result;
    }
    try
    {
        result.reserve(length * 3);
        for (size_t index = 0; index < length; ++index)
        {
            if (index > 0 && separator != 0)
            {
                result.push_back(separator);
            }
            result.push_back(HEXCHARS[data[index] >> 4]);
            result.push_back(HEXCHARS[data[index] & 0x0F]);
        }
    }
    catch (...)
    {
        result.clear();
    }
    return result;
}

// Processes each byte from its highest bit, starting at 0xFFFF and with no final step, so null or
// empty data gives 0xFFFF. For the single byte FF the XOR leaves 0x00FF, eight shifts push out
// only zero bits, and the result is 0xFF00.
uint16_t crc16(const uint8_t* data, size_t length)
{
    uint16_t crc = 0xFFFF;
    if (data == nullptr)
    {
        return crc;
    }
    for (size_t index = 0; index < length; ++index)
    {
        crc = static_cast<uint16_t>(crc ^ (static_cast<uint16_t>(data[index]) << 8));
        for (int bit = 0; bit < 8; ++bit)
        {
            // The cast drops the bit shifted beyond 16, so 0x8000 becomes 0x1021.
            crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

void randomBytes(uint8_t* buffer, size_t length)
{
    if (buffer == nullptr)
    {
        return;
    }
    for (size_t index = 0; index < length; ++index)
    {
        buffer[index] = static_cast<uint8_t>(std::rand() % 255);
    }
}

size_t compress(const uint8_t*, size_t, uint8_t** out)
{
    if (out != nullptr)
    {
        *out = nullptr;
    }
    return 0;
}

size_t decompress(const uint8_t*, size_t, uint8_t** out)
{
    if (out != nullptr)
    {
        *out = nullptr;
    }
    return 0;
}
} // namespace Utils
