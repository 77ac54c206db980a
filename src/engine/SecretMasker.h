#pragma once

#include <string>

namespace Utils {

// The text with its secrets masked, for log lines that show documents: the body of every PEM
// private-key block and the string values of the keys "key", "certificateKey", "privateKeyPem",
// "password", "cryptoPassword" and "advertKey"
// at any depth become "****". Works on raw text, so a document that
// does not parse (or is cut short) is masked too; an unterminated secret is masked to the end.
std::string maskSecrets(const std::string& text);

} // namespace Utils
