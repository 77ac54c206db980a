#pragma once

#include <nlohmann/json.hpp>

#include <string>

// Readers of one key of a JSON object. Each answers true when the key is present and its value has
// the wanted type: numbers only as integers within the target type, bools only from JSON booleans.
// On failure the target gets the default (text is emptied; a JSON target is left unchanged).
namespace JsonUtils {

bool get(const nlohmann::json& document, const char* key, std::string& out);
bool get(const nlohmann::json& document, const char* key, unsigned short& out, unsigned short defaultValue = 0);
bool get(const nlohmann::json& document, const char* key, unsigned long long& out, unsigned long long defaultValue = 0);
bool get(const nlohmann::json& document, const char* key, bool& out, bool defaultValue = false);
bool get(const nlohmann::json& document, const char* key, unsigned int& out, unsigned int defaultValue = 0);
bool get(const nlohmann::json& document, const char* key, nlohmann::json& out);

} // namespace JsonUtils
