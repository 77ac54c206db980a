/*
 * Keeps one upper-cased class list behind a mutex and writes a masked debug line for a document
 * whose class the list selects. The test works on a copy of the list, so the lock is not held
 * while masking or logging.
 */
#include "engine/ArgumentLogger.h"

#include "engine/SecretMasker.h"
#include "runtime/ILogger.h"

#include <cctype>
#include <mutex>

namespace {

// A function-local static is built on first use, so the mutex exists even for a caller that runs
// during library load.
std::mutex& listLock()
{
    static std::mutex lock;
    return lock;
}

std::string& classList()
{
    static std::string list;
    return list;
}

std::string upperCase(std::string text)
{
    for (char& c : text)
    {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

} // namespace

namespace ArgumentLogger {

void setClassList(const std::string& list)
{
    std::lock_guard<std::mutex> guard(listLock());
    classList() = upperCase(list);
}

std::string getClassList()
{
    std::lock_guard<std::mutex> guard(listLock());
    return classList();
}

} // namespace ArgumentLogger

bool shouldLogArgumentsForClass(const char* className)
{
    const std::string list = ArgumentLogger::getClassList();
    if (list.empty())
    {
        return false;
    }
    if (list == "[*]")
    {
        return true;
    }
    // The brackets make the match whole: "[GROUP]" is not found in "[GROUPLIST]".
    const std::string wanted = upperCase(std::string("[") + (className ? className : "") + "]");
    return list.find(wanted) != std::string::npos;
}

void logArguments(const char* functionText, const char* className, const char* jsonText)
{
    if (!shouldLogArgumentsForClass(className))
    {
        return;
    }
    const std::string masked = jsonText ? Utils::maskSecrets(jsonText) : std::string("null");
    Log::d("LogArg", "func[%s], cls[%s], cfg[%s]", functionText ? functionText : "null", className ? className : "null",
           masked.c_str());
}
