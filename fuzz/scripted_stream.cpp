// client_read and client_wait_retry over a ScriptedFeed, linked into the fuzz targets in place of
// the socket and TLS stream, so that the head reader sees exactly the chunks the input asks for.
#include "scripted_stream.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "transport/client_stream.h"

ScriptedFeed g_feed;

void fuzz_fail(const char *what, long detail)
{
    fprintf(stderr, "invariant broken: %s (%ld)\n", what, detail);
    abort();
}

static uint32_t next_random(ScriptedFeed *feed)
{
    uint32_t x = feed->rng;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    feed->rng = x;
    return x;
}

long client_read(ClientStream *stream, void *buf, size_t cap)
{
    (void)stream;
    ScriptedFeed *feed = &g_feed;
    fuzz_require(!feed->retry_pending, "read again without waiting after a retry");
    // The reader must leave room for its terminating NUL and never ask for nothing: a plain
    // recv of 0 bytes would look like the end of the stream.
    const char *first = (const char *)buf;
    fuzz_require(cap > 0, "read with no room");
    fuzz_require(first >= feed->head->buf && first + cap <= feed->head->buf + HEAD_BUF_SIZE - 1,
                 "read outside the head buffer", (long)cap);
    if (feed->retry_one_in != 0 && next_random(feed) % feed->retry_one_in == 0) {
        feed->retry_pending = 1;
        return CLIENT_RETRY;
    }
    size_t left = feed->size - feed->pos;
    if (left == 0)
        return CLIENT_END;
    size_t n = left < cap ? left : cap;
    if (feed->max_chunk != 0) {
        size_t chunk = 1 + next_random(feed) % feed->max_chunk;
        if (chunk < n)
            n = chunk;
    }
    memcpy(buf, feed->data + feed->pos, n);
    feed->pos += n;
    feed->last_chunk = n;
    return (long)n;
}

void client_wait_retry(ClientStream *stream)
{
    (void)stream;
    fuzz_require(g_feed.retry_pending, "wait without a retry");
    g_feed.retry_pending = 0;
}

bool scripted_head_read(const uint8_t *data, size_t size, size_t max_chunk, uint32_t seed, uint32_t retry_one_in,
                        RequestHead *head)
{
    g_feed.data = data;
    g_feed.size = size;
    g_feed.pos = 0;
    g_feed.max_chunk = max_chunk;
    g_feed.rng = seed != 0 ? seed : 1;
    g_feed.retry_one_in = retry_one_in;
    g_feed.last_chunk = 0;
    g_feed.retry_pending = 0;
    g_feed.head = head;
    ClientStream stream;
    memset(&stream, 0, sizeof stream);
    stream.fd = -1;
    return request_head_read(&stream, head);
}
