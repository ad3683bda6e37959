// The access log's file and its writer thread. Sessions and event loops never write the file:
// each puts its lines into a bounded buffer of its own (one of LOG_SHARD_COUNT, chosen once per
// thread), and one writer thread drains them all with one large write. A line that finds its
// buffer full is dropped and counted; a file that is full, slow or blocks holds up the writer
// alone.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Buffers that threads spread over; an event loop or a connection thread takes the next one at
// its first line, so up to this many threads each have one to themselves.
constexpr int LOG_SHARD_COUNT = 64;
// Bytes one buffer holds between two drains (it has a second one that the writer drains): a few
// milliseconds of lines of the busiest event loop. Pages no thread has used stay out of memory.
constexpr size_t LOG_SHARD_SIZE = (size_t)128 * 1024;
// How often the writer drains when no buffer passes half full.
constexpr int LOG_DRAIN_INTERVAL_MS = 20;

// Opens path for appending (created with mode 0640), or fails with the message set: -1.
int access_log_file_open(const char *path);

// The start: the writer thread with fd as its file. False with the message set (fd closed), or
// for fd -1, whose opening set it.
bool access_log_start(int fd);

// A reload or the host's reopen: the writer drains what it holds into the current file, then
// writes to fd from its next round on and closes the old one. fd -1 closes the file: nothing is
// written until the next switch. Starts the writer if the run had none.
bool access_log_switch(int fd);

// Whether the writer runs.
bool access_log_running(void);

// Copies one whole line into the calling thread's buffer, or drops and counts it when the buffer
// has no room. Never waits for the file.
void access_log_put(const char *line, size_t length);

// Lines dropped since the start: a full buffer, or a write the file refused.
int64_t access_log_dropped(void);

// The stop, once no session is left: drains the buffers into the file, ends the writer, closes
// the file. Nothing is left for the next start.
void access_log_stop(void);

// Drains the buffers into the file at once and waits until the writer has written them; for
// tests and a reopen that must know the old file is complete.
void access_log_flush(void);
