#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace nimo::platform {

inline constexpr const char* kRedacted = "<redacted>";

// Fields whose values never reach a log line in clear: password, re_password, token, authorization
// and the subscription identifier (sub_uuid, subuuid), case-insensitive.
bool isSecretField(std::string_view name);

// Copy of value with every secret field (at any depth) replaced by "<redacted>".
nlohmann::json redacted(const nlohmann::json& value);
// Whether redacted(value) would replace anything; lets a caller skip the copy when it would not.
bool holdsSecretField(const nlohmann::json& value);
// redacted(value).dump() with invalid UTF-8 replaced, in one pass and without the copy.
std::string redactedDump(const nlohmann::json& value);

// The same for a form or query text "a=1&password=x": secret values become "<redacted>".
std::string redactedForm(std::string_view text);

// Outside data (a node name, a service's message) made safe for one log line: backslash, control
// characters, invalid UTF-8, line separators and bidirectional overrides become visible escapes
// ("\n", "\x1b", "\u202e"), so a value can neither break the line nor disguise what follows it.
// Longer than maxBytes, it is cut at a character boundary and "...(+N bytes)" is added.
inline constexpr size_t kLogValueLimit = 200;
std::string escapedForLog(std::string_view text, size_t maxBytes = kLogValueLimit);
// Any text that may hold secrets without being valid JSON (a reply cut off mid-body, HTML, junk):
// the value after a quoted secret field name ("token": "…", even unterminated) and after a
// secret form field (token=…) becomes "<redacted>"; URLs lose their user:password part.
std::string redactedText(std::string_view text);

// "https://user:pass@host/x" -> "https://host/x", for every URL in text.
std::string withoutUrlCredentials(std::string_view text);

// At most maxBytes of text, cut on a UTF-8 character boundary, with "…" appended when cut.
std::string truncatedText(std::string_view text, std::size_t maxBytes);

} // namespace nimo::platform
