// The program's one way of telling the operator something: a line on standard error.
#ifndef QUORVEL_HOST_MESSAGES_H
#define QUORVEL_HOST_MESSAGES_H

// Writes "quorvel-proxy: " and the formatted text as one line on standard error.
__attribute__((format(printf, 1, 2))) void say(const char *format, ...);

#endif
