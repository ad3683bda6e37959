// Reading of the first request head of a tunnel-mode session off its client stream.
#pragma once

#include "http/request_head.h"
#include "transport/client_stream.h"

// Reads until the first blank line. False when the stream ends or the buffer fills first.
bool request_head_read(ClientStream *stream, RequestHead *head);
