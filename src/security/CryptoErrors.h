#pragma once

#include <string>
#include <vector>

namespace Crypto {

// Logs the library's text for an error code (tag "Crypto", error level). One process-wide buffer
// with its own lock formats the text, so two failing threads never mix their lines. Any thread.
void processOpenSslError(unsigned long code);

// Reports the most recent error waiting in the calling thread's queue (when there is one) through
// processOpenSslError, then empties the queue so the next operation starts clean.
void reportLastOpenSslError();

// Every error waiting in the calling thread's library queue as text, oldest first, each at most
// 1022 characters; the queue is empty afterwards. Any thread (the queue is per thread).
std::vector<std::string> getOpenSslErrorStack();

} // namespace Crypto
