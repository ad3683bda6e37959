// Temporary directories and whole-file reads and writes for the tests.
#pragma once

#include <string>

// A fresh directory under /tmp, removed by remove_tree (which removes nothing else).
std::string make_temp_dir(void);
void remove_tree(const std::string &path);

// Path of a file of tests/support (a script the tests run).
std::string support_file_path(const std::string &name);

void write_file(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);
