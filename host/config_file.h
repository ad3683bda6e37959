// Reading the configuration file into a text for proxy_start, refusing files that are not one.
#pragma once

#include <stddef.h>

#include <string>

// Far above any real configuration (16 routes take about 2 KiB), small enough that pointing the
// program at a wrong file (a log, an image) is refused before it is read into memory.
constexpr size_t CONFIG_FILE_MAX_BYTES = (size_t)1024 * 1024;

// Reads the regular file at path into text. On failure returns false with a short lower-case
// reason ("no such file or directory", "is a directory", "larger than 1048576 bytes", ...).
bool config_file_read(const char *path, std::string *text, std::string *reason);

// The UTF-8 byte-order mark, which some editors write at the start of a file.
constexpr const char *UTF8_BOM = "\xEF\xBB\xBF";
constexpr size_t UTF8_BOM_LENGTH = 3;

// Why data is not a configuration text (empty, a byte-order mark, a NUL byte, invalid UTF-8), or "" when it is one.
std::string config_text_problem(const std::string &data);
