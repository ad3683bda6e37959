// The configuration text as JSON, for the program's own checks before the library reads it:
// strict syntax with the place of the first fault, the top-level members as the library finds
// them, and the warnings of --check about keys the library does not know and ports out of range.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

// Why text is not strict JSON, as "line L, column C: what was wrong and what was expected", or
// "" when it is. Columns count bytes from 1.
std::string config_json_problem(const std::string &text);

// Where the value of the first top-level member named key (compared as written, escapes and
// all, as the library compares them) starts and ends in text, which must be strict JSON. False
// when the top level is no object or has no such member.
bool config_member_value(const std::string &text, const char *key, size_t *start, size_t *end);

// The number the library reads from a value as written: a quoted value's text, at most its first
// 15 characters, leading blanks, a sign and base-10 digits, kept to its low 32 bits.
int config_value_number(const std::string &value);

// The port the library binds for a configured number: its low 16 bits.
inline int config_bound_port(int configured) { return (int)(unsigned short)configured; }

// Why path cannot name the access log as --access-log gives it (empty, too long, a quote, a
// backslash or a control byte, which the library reads as written), or "" when it can.
std::string access_log_path_problem(const std::string &path);

// The configuration text (strict JSON) with its "access_log" member set to {"path": path}, added
// when it has none; the rest byte for byte as written.
std::string config_with_access_log(const std::string &text, const std::string &path);

// Warnings about strict JSON text that the library would still take: keys it does not know
// (with the known key most like it), and ports outside 0 to 65535. Keys that start with '#'
// are comments.
std::vector<std::string> config_warnings(const std::string &text);
