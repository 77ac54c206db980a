#pragma once
// Reading the host's JSON documents so that no message quotes their text: a policy holds private keys
// and a group its password, and the parser's own messages repeat the text it last read.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace JsonFile {

// The deepest nesting of arrays and objects the engine's readers accept in a document; writing a value
// out recurses once per level, so a deeper one would exhaust the stack.
constexpr size_t kMaxDepth = 256;

// Line and column (both from 1) of the byte at offset (from 0) in text.
inline std::string positionOf(const std::string& text, size_t offset)
{
    if (offset > text.size())
    {
        offset = text.size();
    }
    size_t line = 1;
    size_t lineStart = 0;
    for (size_t at = 0; at < offset; ++at)
    {
        if (text[at] == '\n')
        {
            ++line;
            lineStart = at + 1;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1);
}

// The parser's description of a syntax error without the text it quotes. The message reads
// "[...] parse error at ...: syntax error while parsing CONTEXT - PROBLEM; last read: 'TEXT'[; expected TOKEN]";
// PROBLEM is one of the lexer's fixed texts, or "unexpected TOKEN" when no text is quoted.
inline std::string problemOf(const std::string& message)
{
    const size_t dash = message.find(" - ");
    std::string problem = dash == std::string::npos ? std::string("syntax error") : message.substr(dash + 3);
    const size_t quoted = problem.find("; last read: ");
    if (quoted != std::string::npos)
    {
        problem.erase(quoted);
    }
    return problem;
}

// Parses text into document; on failure error completes "the file ..." with where and what was wrong,
// never quoting the text.
inline bool parse(const std::string& text, nlohmann::json& document, std::string& error)
{
    bool tooDeep = false;
    // The callback's depth counts the enclosing arrays and objects: a value that opens at depth kMaxDepth
    // would be level kMaxDepth + 1. Such a value is dropped at once, so nothing deeper is ever built.
    const nlohmann::json::parser_callback_t limit = [&tooDeep](int depth, nlohmann::json::parse_event_t event,
                                                               nlohmann::json&) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            static_cast<size_t>(depth) >= kMaxDepth)
        {
            tooDeep = true;
            return false;
        }
        return true;
    };
    try
    {
        document = nlohmann::json::parse(text, limit);
    }
    catch (const nlohmann::json::parse_error& failure)
    {
        // The byte is the last one read, counted from 1 (the length + 1 at the end of the text).
        const size_t offset = failure.byte > 0 ? failure.byte - 1 : 0;
        error = "is not JSON: " + positionOf(text, offset) + ": " + problemOf(failure.what());
        return false;
    }
    catch (const nlohmann::json::exception&)
    {
        // The only other failure of a parse: a number beyond the range of a double.
        error = "is not JSON: it holds a number too large to read";
        return false;
    }
    if (tooDeep)
    {
        error =
            "nests arrays and objects deeper than " + std::to_string(kMaxDepth) + " levels, more than the engine reads";
        return false;
    }
    return true;
}

} // namespace JsonFile
