// The program's one way of telling the operator something: a line on standard error.
#pragma once

// Writes "quorvel-proxy: " and the formatted text as one line on standard error.
__attribute__((format(printf, 1, 2))) void say(const char *format, ...);
