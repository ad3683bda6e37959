// One event loop of the engine and the connection records it owns from accept to close.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "core/atomic_field.h"
#include "core/proxy_state.h"
#include "http/request_head.h"
#include "session/connection_thread.h"
#include "transport/backend_choice.h"
#include "transport/client_stream.h"
#include "engine/pipe_pool.h"
#include "engine/timer_heap.h"

struct Conn;

// What an epoll event names.
constexpr int32_t TARGET_CLIENT = 0;
constexpr int32_t TARGET_BACKEND = 1;
constexpr int32_t TARGET_LISTENER = 2;
constexpr int32_t TARGET_WAKE = 3;
// The "client" of one HTTP/2 stream's exchange: no socket, the stream's bytes (engine/h2_flow.cpp).
constexpr int32_t TARGET_H2_STREAM = 4;

// One socket of a connection as the loop sees it. The flags say whether a read or a write may
// make progress: events set them, a call that finds nothing to do clears them (edge-triggered).
struct ConnSide {
    int32_t target;
    int fd;                      // -1 while not open
    bool readable;
    bool writable;
    Conn *conn;
};

// One direction of a relay and the bytes it has in flight: in a pipe (zero copy) or a buffer,
// never both; either is held only while it holds bytes.
struct Flow {
    ConnSide *from;
    ConnSide *to;
    bool splice;                 // may move through a pipe
    bool from_ended;             // nothing more is read from the source
    bool filled_whole;           // the last read into buf filled it: more is likely waiting
    bool corked;                 // the destination holds partial segments back for this slice
    LoopPipe *pipe;
    size_t in_pipe;
    char *buf;
    size_t buf_start;            // bytes [buf_start, buf_end) wait for the destination
    size_t buf_end;
};

// Where a connection is; each state names what it waits for.
enum ConnState : int32_t {
    CONN_HANDSHAKE,              // the client's TLS handshake
    CONN_HEAD,                   // the client's first request head
    CONN_CONNECT,                // the backend's connect
    CONN_RELAY,                  // both directions relayed
    CONN_ANSWER,                 // room to write a fixed answer to the client
    CONN_LINGER,                 // the client's last bytes after the answer, read away, then the close
    CONN_CLOSED,                 // freed at the end of the loop's round
    // The per-request mode (engine/exchange_flow.cpp); a 101 goes on in CONN_RELAY.
    CONN_REQUEST_HEAD,           // the next request head, or the first
    CONN_TRY_CONNECT,            // the backend's connect for a try of the request
    CONN_REQUEST_BODY,           // the rest of the request's body; the response may begin
    CONN_RESPONSE,               // the response, the whole request having gone out
    // HTTP/2 (engine/h2_flow.cpp); each stream is a connection record of its own in the
    // per-request states, whose client is the stream.
    CONN_H2_PREFACE,             // plain port: the first bytes tell the client preface from HTTP/1.1
    CONN_H2,                     // the connection speaks HTTP/2
};

struct EngineExchange;
struct H2Conn;
struct H2Stream;

struct Worker;

struct Conn {
    Worker *worker;
    ConnState state;
    ConnSide client;
    ConnSide backend;
    ClientStream stream;         // the client side; its TLS read-ahead only while TLS is on
    char peer_ip[PEER_IP_SIZE];
    Settings *settings;          // the snapshot current at the accept, held until the close
    Route *route;                // once the head has chosen it
    int32_t target;              // the route's target it connects to; -1 before the choice
    TargetTries tries;           // the targets the connects have used
    Timer timer;                 // the limit of the state: head, or connect
    RequestHead *head;           // while the head is read
    Flow up;                     // client to backend
    Flow down;                   // backend to client
    const char *answer;          // CONN_ANSWER: the bytes still to write
    size_t answer_left;
    long long linger_end_ms;     // CONN_LINGER: when it ends whatever the client sends
    size_t lingered;             // CONN_LINGER: bytes read away
    bool per_request;            // the accept's snapshot asked for the per-request mode
    bool first_head_read;        // per-request: a later head is bounded from its first byte
    Settings *current;           // per-request: the snapshot of the latest request, held
    EngineExchange *exchange;    // per-request: while a request is under way or bytes wait
    H2Conn *h2;                  // an HTTP/2 connection: its session and socket buffers
    Conn *h2_parent;             // a stream's record: its connection, which outlives it
    H2Stream *h2_stream;         // a stream's record: the stream, until either side ends
    bool queued;                 // in the ready list, for its next slice
    Conn *next_ready;
    Conn *prev;                  // in the loop's list of open connections
    Conn *next;
};

struct Worker {
    int32_t index;
    pthread_t thread;
    int epoll_fd;
    int wake_fd;                 // eventfd: the stop writes it to wake the loop
    ConnSide listener;           // event targets of the listening socket and the eventfd
    ConnSide wake;
    bool accepting;              // the listening socket is in this loop's set
    long long accept_resume_ms;  // after a failed accept that calls for a pause; 0: none
    AtomicI32 let_go;            // the loop has taken the listening socket out of its set
    TimerHeap timers;
    PipePool pipes;
    Conn *ready_first;           // connections whose slice ran out with work left
    Conn *ready_last;
    Conn *open;                  // every open connection
    Conn *closed;                // closed this round, freed at its end (linked by next)
    EngineExchange *spare_exchanges;   // freed exchange records kept for the next requests
    int32_t spare_count;
};

// The connection side of the loop (engine/conn_flow.cpp).
//
// Starts a connection for an accepted, non-blocking client socket, with the snapshot the
// caller holds for it. False when it could not be set up; the socket is closed then, the
// snapshot released and the counters are back.
bool conn_open(Worker *worker, int client_fd, const char *peer_ip, long long accepted_ms, Settings *settings);

// Runs the connection for one slice of work after its readiness changed.
void conn_run(Conn *conn);

// The connection's timer has passed.
void conn_time_out(Conn *conn);

// Ends the connection at once, with the TLS close notification tried once.
void conn_close(Conn *conn);

// Reads and writes of a side that never wait: a byte count, CLIENT_RETRY (the side's readiness
// flag is cleared) or CLIENT_END.
long conn_side_read(Conn *conn, ConnSide *side, void *buf, size_t cap);
long conn_side_write(Conn *conn, ConnSide *side, const void *buf, size_t len);

// Writes a fixed answer of length bytes (which stay valid until the close), lingers, closes.
void conn_answer(Conn *conn, const char *text, size_t length);

// Both directions relayed raw from here on, starting with what the flows already hold.
void conn_relay_start(Conn *conn);

// The per-request side of the loop (engine/exchange_flow.cpp).
//
// Starts serving requests once the client's stream is ready (after the TLS handshake).
void exchange_start(Conn *conn);
// A slice of work, and the state's timer, in the per-request states.
void exchange_run(Conn *conn);
void exchange_time_out(Conn *conn);
// Whether the connection waits for a request that has not begun: the stop ends it at once.
bool exchange_idle(const Conn *conn);
// What the per-request side holds, let go at the close: the backend connection closed.
void exchange_free(Conn *conn);
// The loop's spare exchange records, freed when it ends.
void exchange_spares_free(Worker *worker);

// The HTTP/2 side of the loop (engine/h2_flow.cpp).
//
// With "http2" on: a plain connection first looks for the client preface; a TLS one whose
// client chose h2 starts the session at once.
void h2_preface_slice(Conn *conn);
void h2_start(Conn *conn);
void h2_run(Conn *conn);
void h2_time_out(Conn *conn);
// The stop: GOAWAY, the open streams finish.
void h2_stop(Conn *conn);
// At the close: every stream's record closed, the session freed.
void h2_free(Conn *conn);
// A stream's record has ended: its stream learns it.
void h2_stream_conn_over(Conn *conn);
// A stream's exchange side, for conn_side_read and conn_side_write.
long h2_side_read(Conn *conn, void *buf, size_t cap);
long h2_side_write(Conn *conn, const void *buf, size_t len);

// A record for one stream's exchange on parent's loop, in the per-request mode, queued to read
// the stream's request; nullptr when out of memory.
Conn *conn_open_h2_stream(Conn *parent);

// Puts a connection whose slice ran out with work left on the loop's ready list.
void worker_queue(Worker *worker, Conn *conn);

// Adds fd to the loop's set, edge-triggered, for side. False on failure.
bool worker_watch(Worker *worker, ConnSide *side);

// Takes side's fd out of the loop's set and forgets it, without closing it: it goes on elsewhere.
void worker_unwatch(Worker *worker, ConnSide *side);
