/*
 * Turns the calling thread's OpenSSL error queue into log lines or text, either logging the newest
 * entry and discarding the rest or draining everything oldest first.
 */
#include "security/CryptoErrors.h"

#include "runtime/ILogger.h"

#include <openssl/err.h>

#include <mutex>

namespace Crypto {

namespace {
std::mutex g_errorTextLock;
char g_errorText[1024];
} // namespace

void processOpenSslError(unsigned long code)
{
    std::lock_guard<std::mutex> guard(g_errorTextLock);
    ERR_error_string_n(code, g_errorText, sizeof(g_errorText));
    // The lock stays held through the log call because the text sits in the shared buffer.
    Log::e("Crypto", "%s", g_errorText);
}

void reportLastOpenSslError()
{
    const unsigned long code = ERR_peek_last_error();
    if (code != 0)
    {
        processOpenSslError(code);
    }
    ERR_clear_error();
}

std::vector<std::string> getOpenSslErrorStack()
{
    std::vector<std::string> texts;
    char buffer[1023];
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error())
    {
        ERR_error_string_n(code, buffer, sizeof(buffer));
        texts.emplace_back(buffer);
    }
    return texts;
}

} // namespace Crypto
