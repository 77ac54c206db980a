#pragma once

#include <cstddef>
#include <string>

namespace Utils {

// The text with its secrets masked, for log lines that show documents: the body of every PEM
// private-key block and the string values of the keys "key", "certificateKey", "privateKeyPem",
// "password", "cryptoPassword" and "advertKey" at any depth become "****", as the document readers
// would read them, JSON escapes decoded.
// A text that parses as JSON comes back as its masked document written compactly (members in their
// order; of a repeated key only what the readers keep); one nested deeper than the readers keep comes
// back as a note of its length. Any other text (a broken or cut-short document, a log text) is masked
// where it stands, key names and key-block markers compared with their escapes decoded; an unterminated
// secret is masked to the end. A text longer than kMaxMaskedTextBytes comes back as a note of its length: a log
// line shows only its first 32 KiB. Time and memory grow in proportion to the text's length.
constexpr size_t kMaxMaskedTextBytes = 2 * 1024 * 1024;
std::string maskSecrets(const std::string& text);

} // namespace Utils
