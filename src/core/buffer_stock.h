// Buffers of a few fixed sizes taken as a thread's work needs them, with some of those given back
// kept for the next taker: memory that follows the bytes in flight, without a malloc per use.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Distinct sizes a stock keeps spares of; buffers of further sizes are freed when given back.
constexpr int32_t STOCK_SIZES_MAX = 8;
// Spares kept of each size: enough for the exchanges of one slice, few enough to matter little.
constexpr int32_t STOCK_SPARES_PER_SIZE = 4;

struct StockShelf {
    size_t size;                 // 0: the shelf is free
    int32_t count;
    void *first;                 // spare buffers, each holding the next one's address
};

// One thread's: neither taking nor giving is safe across threads. All zero is an empty stock.
struct BufferStock {
    StockShelf shelves[STOCK_SIZES_MAX];
};

// A buffer of size bytes (at least a pointer's worth), a spare one when the stock has it; nullptr
// when out of memory.
char *buffer_stock_take(BufferStock *stock, size_t size);

// Gives a buffer taken with size back; nullptr is ignored.
void buffer_stock_give(BufferStock *stock, char *buffer, size_t size);

// *buffer (nullptr, or taken with *size) becomes one of to bytes that begins with its first kept
// bytes; the old one goes back. False when no buffer can be had: *buffer is as it was.
bool buffer_stock_resize(BufferStock *stock, char **buffer, size_t *size, size_t to, size_t kept);

// Frees every spare buffer.
void buffer_stock_end(BufferStock *stock);
