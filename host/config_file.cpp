// The configuration file read through one descriptor: its type and size checked before the
// read, a bounded read, then the text checked to be UTF-8.
#include "host/config_file.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// strerror's text, lower-cased at its start to match the program's other messages.
static std::string errno_reason(int error)
{
    std::string text = strerror(error);
    if (!text.empty())
        text[0] = (char)tolower((unsigned char)text[0]);
    return text;
}

// Length of the valid UTF-8 sequence at data[at], or 0 when none starts there: no overlong forms,
// no surrogates, nothing above U+10FFFF.
static size_t utf8_sequence_length(const std::string &data, size_t at)
{
    const unsigned char lead = (unsigned char)data[at];
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > data.size())
        return 0;
    for (size_t i = 1; i < length; i++) {
        const unsigned char next = (unsigned char)data[at + i];
        // Only the second byte has a narrowed range; the rest are plain continuation bytes.
        const unsigned char min = i == 1 ? low : 0x80;
        const unsigned char max = i == 1 ? high : 0xBF;
        if (next < min || next > max)
            return 0;
    }
    return length;
}

std::string config_text_problem(const std::string &data)
{
    if (data.empty())
        return "is empty";
    // The library's reader takes the text from its first byte: the mark would fail it there
    // with a message that names no cause.
    if (data.compare(0, UTF8_BOM_LENGTH, UTF8_BOM) == 0)
        return "begins with a UTF-8 byte-order mark (EF BB BF), which the proxy does not read: save the file "
               "without it";
    size_t at = 0;
    while (at < data.size()) {
        if (data[at] == '\0')
            return "is not text: NUL byte at offset " + std::to_string(at);
        const size_t length = utf8_sequence_length(data, at);
        if (length == 0)
            return "is not text: invalid UTF-8 at offset " + std::to_string(at);
        at += length;
    }
    return "";
}

// Reads at most limit + 1 bytes, so that a file that grew after fstat (or a /proc file that
// reports size 0) is still caught as oversized.
static bool read_bounded(int fd, size_t limit, std::string *text, std::string *reason)
{
    char chunk[65536];
    text->clear();
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *reason = errno_reason(errno);
            return false;
        }
        if (got == 0)
            return true;
        text->append(chunk, (size_t)got);
        if (text->size() > limit) {
            *reason = "larger than " + std::to_string(limit) + " bytes";
            return false;
        }
    }
}

// Whether the open file is one that can be read as a configuration; if not, why.
static bool usable_file(int fd, std::string *reason)
{
    struct stat info;
    if (fstat(fd, &info) != 0) {
        *reason = errno_reason(errno);
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        *reason = "is a directory";
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        *reason = "is not a regular file";
        return false;
    }
    if ((unsigned long long)info.st_size > CONFIG_FILE_MAX_BYTES) {
        *reason = "larger than " + std::to_string(CONFIG_FILE_MAX_BYTES) + " bytes (" +
                  std::to_string((long long)info.st_size) + " bytes)";
        return false;
    }
    return true;
}

bool config_file_read(const char *path, std::string *text, std::string *reason)
{
    // O_NONBLOCK: opening a FIFO without a writer would otherwise wait forever; such a file is
    // refused by usable_file anyway, and the flag is cleared before reading.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *reason = errno_reason(errno);
        return false;
    }
    bool ok = usable_file(fd, reason);
    if (ok && fcntl(fd, F_SETFL, 0) != 0) {
        *reason = errno_reason(errno);
        ok = false;
    }
    if (ok && read_bounded(fd, CONFIG_FILE_MAX_BYTES, text, reason)) {
        *reason = config_text_problem(*text);
        ok = reason->empty();
    } else {
        ok = false;
    }
    close(fd);
    return ok;
}
