// One event loop of the engine and the connection records it owns from accept to close.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "core/atomic_field.h"
#include "core/buffer_stock.h"
#include "core/proxy_state.h"
#include "http/request_head.h"
#include "session/connection_thread.h"
#include "session/request_log.h"
#include "transport/backend_choice.h"
#include "transport/client_stream.h"
#include "transport/proxy_receive.h"
#include "engine/pipe_pool.h"
#include "engine/timer_heap.h"
#include "engine/worker_pool.h"

struct Conn;

// What an epoll event names: the kind of the side it was registered for.
constexpr int32_t SIDE_CLIENT = 0;
constexpr int32_t SIDE_BACKEND = 1;
constexpr int32_t SIDE_LISTENER = 2;
constexpr int32_t SIDE_WAKE = 3;
// The "client" of one HTTP/2 stream's exchange: no socket, the stream's bytes (engine/h2_flow.cpp).
constexpr int32_t SIDE_H2_STREAM = 4;
// A per-request backend socket that has been idle in the worker's backend pool: its events name
// the pool's record, which passes them to the connection that holds it (engine/worker_pool.h).
constexpr int32_t SIDE_POOLED = 5;

// One socket of a connection as the loop sees it. The flags say whether a read or a write may
// make progress: events set them, a call that finds nothing to do clears them (edge-triggered).
// The reads and writes of a side that is no socket (an HTTP/2 stream's client side, whose mode
// installs them), in conn_side_read's terms, and what its other end learns when its record closes.
struct SideOps {
    long (*read)(Conn *conn, void *buf, size_t cap);
    long (*write)(Conn *conn, const void *buf, size_t len);
    void (*over)(Conn *conn);
};

struct ConnSide {
    int32_t kind;                // SIDE_*
    const SideOps *ops;          // SIDE_H2_STREAM: its reads, writes and end
    int fd;                      // -1 while not open
    bool readable;
    bool writable;
    bool ended;                  // an event told of the peer's close or an error: a short read
                                 // no longer proves that the socket has been drained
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
    bool any_byte;               // the source has given at least one byte
    bool source_closed;          // the source itself ended (its close, reset or error)
    LoopPipe *pipe;
    size_t in_pipe;
    char *buf;
    size_t buf_start;            // bytes [buf_start, buf_end) wait for the destination
    size_t buf_end;
};

// Where a connection is. The base's states (engine/conn.cpp, engine/relay_flow.cpp) serve every
// mode; the others belong to one mode, named beside them. Each state, what it waits for, and
// what moves it on (an event sets a side's readiness and runs a slice; a timer is the state's
// limit):
//
//   state              waits for                     moved on by
//   CONN_PROXY_HEADER  a balancer's PROXY header     client readable: whole -> CONN_HANDSHAKE or
//                      (with proxy_protocol)         the mode's first state; refused or timer
//                                                    (header_timeout_ms): close, counted
//   CONN_HANDSHAKE     the client's TLS flights      client readiness: done -> mode's start;
//                                                    timer (header_timeout_ms): close
//   CONN_RELAY         either side                   readiness of either side; a side's end:
//                                                    close (no timer)
//   CONN_ANSWER        room at the client            client writable: all out -> CONN_LINGER,
//                                                    or close at a stop
//   CONN_LINGER        the client's last bytes       client readable: read away; its end, a
//                                                    bound, or the timer (quiet, total): close
//   CONN_CLOSED        nothing                       freed at the end of the loop's round
//   tunnel mode (engine/tunnel_flow.cpp)
//   CONN_HEAD          the client's first head       client readable: complete -> route ->
//                                                    CONN_CONNECT, or CONN_ANSWER (404);
//                                                    timer (header_timeout_ms): close
//   CONN_CONNECT       the backend's connect         backend readiness: connected -> head out,
//                                                    CONN_RELAY; failed or timer: next target,
//                                                    or CONN_ANSWER (502)
//   per-request mode (engine/perreq_flow.cpp)
//   CONN_REQUEST_HEAD  the next head, or the first   client readable: complete -> a try; timer:
//                                                    408 for a begun head, close for none
//   CONN_TRY_CONNECT   the try's backend connect     backend readiness: connected -> the
//                                                    request out; failed or timer: next try
//   CONN_REQUEST_BODY  the body; the response may    either side's readiness: the body's end ->
//                      begin                         CONN_RESPONSE; timer: 504 before any
//                                                    response byte
//   CONN_RESPONSE      the response                  backend readable: its end -> the next
//                                                    CONN_REQUEST_HEAD, a close, or a 101 ->
//                                                    CONN_RELAY; timer: 504 before any byte
enum ConnState : int32_t {
    CONN_PROXY_HEADER,
    CONN_HANDSHAKE,
    CONN_HEAD,
    CONN_CONNECT,
    CONN_RELAY,
    CONN_ANSWER,
    CONN_LINGER,
    CONN_CLOSED,
    CONN_REQUEST_HEAD,
    CONN_TRY_CONNECT,
    CONN_REQUEST_BODY,
    CONN_RESPONSE,
    // HTTP/2 mode (engine/h2_flow.cpp); each stream is a record of its own in the per-request
    // states, whose client side is the stream.
    CONN_H2_PREFACE,
    CONN_H2,
};

struct EngineExchange;
struct H2Conn;
struct H2Stream;

struct Worker;

// What a connection does once its client's stream is ready: the operations of one mode, installed
// at open. The loop and the timers run the base's states themselves and every other state through
// these; adding a mode is a table of its own (engine/conn_mode.cpp chooses one at the accept).
struct ConnMode {
    ConnState first_state;              // at open without TLS
    void (*open)(Conn *conn);           // at open, before any state runs: what the mode holds
    void (*start)(Conn *conn);          // the TLS handshake is over
    void (*run)(Conn *conn);            // a slice of work in one of the mode's states
    void (*time_out)(Conn *conn);       // the timer has passed in one of the mode's states
    void (*stop)(Conn *conn);           // a stop has begun: what the mode ends or winds down at once
    void (*backend_answered)(Conn *conn);  // the raw relay has the backend's first byte; may be null
    void (*free)(Conn *conn);           // at the close: what the mode holds, backend side closed
    void (*worker_end)(Worker *worker); // the loop ends: what the mode keeps for the whole loop
};

struct Conn {
    Worker *worker;
    const ConnMode *mode;
    ConnState state;
    ConnSide client;
    ConnSide backend;
    ClientStream stream;         // the client side; its TLS read-ahead only while TLS is on
    ClientAddress client_address; // the socket's peer, or the one a PROXY header names
    ProxyReceive *proxy_in;      // while the PROXY header is read
    Settings *settings;          // the snapshot current at the accept, held until the close
    Route *route;                // tunnel: once the head has chosen it
    int32_t target_index;        // tunnel: the route's target it connects to; -1 before the choice
    TargetTries tries;           // tunnel: the targets the connects have used
    Timer timer;                 // the limit of the state
    RequestHead *head;           // tunnel: while the head is read
    RequestLog *log;             // tunnel with an access log: from the head to the close
    Flow up;                     // relay: client to backend
    Flow down;                   // relay: backend to client
    const char *answer;          // CONN_ANSWER: the bytes still to write
    size_t answer_left;
    long long linger_end_ms;     // CONN_LINGER: when it ends whatever the client sends
    size_t lingered;             // CONN_LINGER: bytes read away
    size_t linger_max;           // CONN_LINGER: the bytes it reads away at most
    bool first_head_read;        // per-request: a later head is bounded from its first byte
    Settings *current;           // per-request: the snapshot of the latest request, held
    EngineExchange *exchange;    // per-request: while a request is under way or bytes wait
    PooledBackend *pooled;       // per-request: the record the backend socket is watched
                                 // through, once that socket has been idle in the worker's pool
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
    ConnSide listener;           // event sides of the listening socket and the eventfd
    ConnSide wake;
    AtomicI32 ending;            // set by the stop: the loop ends every connection and returns
    bool accepting;              // the listening socket is in this loop's set
    long long accept_resume_ms;  // after a failed accept that calls for a pause; 0: none
    AtomicI32 let_go;            // the loop has taken the listening socket out of its set
    TimerHeap timers;
    PipePool pipes;
    Conn *ready_first;           // connections whose slice ran out with work left
    Conn *ready_last;
    Conn *open;                  // every open connection
    Conn *closed;                // closed this round, freed at its end (linked by next)
    EngineExchange *spare_exchanges;   // per-request: freed exchange records kept for the next requests
    int32_t spare_count;
    BufferStock buffers;         // per-request: the exchanges' buffers, a few of each size kept
    WorkerPool pool;             // per-request: idle backend connections of this worker alone
};

// Thread body of a worker: its loop, until its ending flag is set (engine/worker_loop.cpp).
void *worker_main(void *arg);

// The loop's set and ready list (engine/worker_set.cpp).
//
// Adds side's fd to the loop's set, edge-triggered. False on failure.
bool worker_watch(Worker *worker, ConnSide *side);
// Takes side's fd out of the loop's set and forgets it, without closing it: it goes on elsewhere.
void worker_unwatch(Worker *worker, ConnSide *side);
// Puts a connection whose slice ran out with work left on the loop's ready list.
void worker_queue(Worker *worker, Conn *conn);
// Adds the listening socket to the loop's set, or takes it out. False on failure.
bool worker_listen(Worker *worker);
void worker_unlisten(Worker *worker);

// A side's reads and writes (engine/conn_side.cpp), which never wait: a byte count,
// CLIENT_RETRY (the side's readiness flag is cleared) or CLIENT_END.
long conn_side_read(Conn *conn, ConnSide *side, void *buf, size_t cap);
long conn_side_write(Conn *conn, ConnSide *side, const void *buf, size_t len);
// A call on side found nothing to do: clears the readiness it waits for.
void conn_side_blocked(Conn *conn, ConnSide *side, bool reading);
// Takes side's fd out of the loop's set and closes it.
void conn_side_close(Conn *conn, ConnSide *side);

// The two-way raw relay (engine/relay_flow.cpp).
//
// Sets up both directions at open; splice: they may move through pipes.
void relay_init(Conn *conn, bool splice);
// One slice of the relay. False once it has ended: the caller closes the connection.
bool relay_slice(Conn *conn);
// What the relay holds, given back at the close.
void relay_release(Conn *conn);

// The backend side's connect (engine/backend_side.cpp).
enum ConnectStart {
    CONNECT_FAILED,              // it failed at once, counted as a failed try: the next target
    CONNECT_PENDING,             // under way: conn_connect_bound, then its event goes on
    CONNECT_DONE,                // connected at once
};
// Begins the connect of conn's backend side to target, which target_next chose at now, watched
// by the loop.
ConnectStart conn_connect_target(Conn *conn, Route *route, int32_t target_index, TargetTries *tries, long long now);
// Bounds a pending connect by the connect limit and the tries' time, from the timer; false
// when the timer cannot be set: the connection has been closed then.
bool conn_connect_bound(Conn *conn, const TargetTries *tries, long long now);
// Once a begun connect to target has ended: true when it is established and has been sent the
// target's PROXY header for the connection's client, if it asks for one.
bool conn_connect_finish(Conn *conn, const Target *target);

// The connection's base (engine/conn.cpp).
//
// Starts a connection in mode for an accepted, non-blocking client socket, with the snapshot the
// caller holds for it. False when it could not be set up; the socket is closed then, the
// snapshot released and the counters are back.
bool conn_open(Worker *worker, int client_fd, const sockaddr_storage *peer, long long accepted_ms, Settings *settings,
               const ConnMode *mode);
// Runs the connection for one slice of work after its readiness changed.
void conn_run(Conn *conn);
// The connection's timer has passed.
void conn_time_out(Conn *conn);
// A stop has begun: the mode ends what has nothing left to finish (a connection waiting for a
// request that has not begun) and winds down the rest (HTTP/2: GOAWAY).
void conn_stop(Conn *conn);
// Ends the connection at once, with the TLS close notification tried once.
void conn_close(Conn *conn);
// Writes a fixed answer of length bytes (which stay valid until the close), lingers, closes.
void conn_answer(Conn *conn, const char *text, size_t length);
// The lingering close after an answer that has gone out, reading away at most max_bytes.
void conn_linger(Conn *conn, size_t max_bytes);
// Both directions relayed raw from here on, starting with what the flows already hold.
void conn_relay_start(Conn *conn);
// A record for one stream's exchange on parent's loop, in mode, its client side a stream
// (SIDE_H2_STREAM) served by ops, queued to read the stream's request; nullptr when out of
// memory. It is in no list of open connections and not counted as one: its connection closes it.
Conn *conn_open_stream(Conn *parent, const ConnMode *mode, const SideOps *ops);

