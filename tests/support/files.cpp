// Temporary directories and whole files.
#include "support/files.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/process.h"

// Makes uniquely named directories under /tmp, deletes them again, and copies whole files to and
// from strings in binary mode, so bytes stay as they are. A failed creation gives an empty path,
// which remove_tree ignores. An unreadable file reads as empty text.
std::string make_temp_dir(void)
{
    char pattern[] = "/tmp/quorvel-test-XXXXXX";
    const char *dir = mkdtemp(pattern);
    return dir != nullptr ? std::string(dir) : std::string();
}

void remove_tree(const std::string &path)
{
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (path.rfind("/tmp/quorvel-test-", 0) == 0)
        run_command("rm -rf '" + path + "'");
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string support_file_path(const std::string &name)
{
    return std::string(QUORVEL_TEST_SUPPORT_DIR) + "/" + name;
}
