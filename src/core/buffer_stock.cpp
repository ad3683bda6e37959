// Spare buffers by size for one thread: a short list per size, most recently given first.
#include "core/buffer_stock.h"

#include <stdlib.h>
#include <string.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

// Under the address sanitizer a spare's bytes past its link are unreachable until it is taken
// again: a use after giving back is caught as a use after free would be.
static void hide_spare(char *buffer, size_t size)
{
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(buffer + sizeof(void *), size - sizeof(void *));
#else
    (void)buffer;
    (void)size;
#endif
}

static void show_spare(char *buffer, size_t size)
{
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(buffer, size);
#else
    (void)buffer;
    (void)size;
#endif
}

static StockShelf *shelf_of(BufferStock *stock, size_t size)
{
    for (StockShelf &shelf : stock->shelves) {
        if (shelf.size == size)
            return &shelf;
    }
    return nullptr;
}

char *buffer_stock_take(BufferStock *stock, size_t size)
{
    StockShelf *shelf = shelf_of(stock, size);
    if (shelf == nullptr || shelf->first == nullptr)
        return (char *)malloc(size < sizeof(void *) ? sizeof(void *) : size);
    char *buffer = (char *)shelf->first;
    memcpy(&shelf->first, buffer, sizeof shelf->first);
    shelf->count--;
    show_spare(buffer, size);
    return buffer;
}

void buffer_stock_give(BufferStock *stock, char *buffer, size_t size)
{
    if (buffer == nullptr)
        return;
    StockShelf *shelf = shelf_of(stock, size);
    if (shelf == nullptr)
        shelf = shelf_of(stock, 0);
    // A buffer shorter than the link it would hold is not worth keeping.
    if (shelf == nullptr || shelf->count >= STOCK_SPARES_PER_SIZE || size < sizeof(void *)) {
        free(buffer);
        return;
    }
    shelf->size = size;
    memcpy(buffer, &shelf->first, sizeof shelf->first);
    shelf->first = buffer;
    shelf->count++;
    hide_spare(buffer, size);
}

bool buffer_stock_resize(BufferStock *stock, char **buffer, size_t *size, size_t to, size_t kept)
{
    if (*buffer != nullptr && *size == to)
        return true;
    char *taken = buffer_stock_take(stock, to);
    if (taken == nullptr)
        return false;
    if (kept > 0)
        memcpy(taken, *buffer, kept);
    buffer_stock_give(stock, *buffer, *size);
    *buffer = taken;
    *size = to;
    return true;
}

void buffer_stock_end(BufferStock *stock)
{
    for (StockShelf &shelf : stock->shelves) {
        while (shelf.first != nullptr) {
            char *buffer = (char *)shelf.first;
            memcpy(&shelf.first, buffer, sizeof shelf.first);
            show_spare(buffer, shelf.size);
            free(buffer);
        }
        shelf = {0, 0, nullptr};
    }
}
