// The buffer stock: spares come back only for their own size, a resize keeps the bytes asked
// for, and (under the address sanitizer) a spare cannot be used until it is taken again.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "core/buffer_stock.h"

namespace {

TEST(BufferStock, SparesComeBackOnlyForTheirOwnSize)
{
    BufferStock stock = {};
    char *small = buffer_stock_take(&stock, 2048);
    char *large = buffer_stock_take(&stock, 16384);
    ASSERT_NE(small, nullptr);
    ASSERT_NE(large, nullptr);
    memset(large, 'x', 16384);
    buffer_stock_give(&stock, small, 2048);
    buffer_stock_give(&stock, large, 16384);
    // A taker of the large size must never get the small spare: it would write past its end.
    char *again_large = buffer_stock_take(&stock, 16384);
    char *again_small = buffer_stock_take(&stock, 2048);
    EXPECT_EQ(again_large, large);
    EXPECT_EQ(again_small, small);
    memset(again_large, 'y', 16384);
    memset(again_small, 'y', 2048);
    buffer_stock_give(&stock, again_large, 16384);
    buffer_stock_give(&stock, again_small, 2048);
    buffer_stock_end(&stock);
}

TEST(BufferStock, MoreSizesAndSparesThanItKeepsAreFreedNotLost)
{
    BufferStock stock = {};
    std::vector<std::pair<char *, size_t>> taken;
    for (size_t size = 100; size < 100 + 2 * (size_t)STOCK_SIZES_MAX; size++) {
        for (int i = 0; i < STOCK_SPARES_PER_SIZE + 2; i++) {
            char *buffer = buffer_stock_take(&stock, size);
            ASSERT_NE(buffer, nullptr);
            memset(buffer, 'z', size);
            taken.push_back({buffer, size});
        }
    }
    for (auto &[buffer, size] : taken)
        buffer_stock_give(&stock, buffer, size);
    // What was kept comes back whole for its size; the leak check of the sanitizer builds finds
    // what was neither kept nor freed.
    for (size_t size = 100; size < 100 + 2 * (size_t)STOCK_SIZES_MAX; size++) {
        char *buffer = buffer_stock_take(&stock, size);
        ASSERT_NE(buffer, nullptr);
        memset(buffer, 'w', size);
        buffer_stock_give(&stock, buffer, size);
    }
    buffer_stock_end(&stock);
    for (const StockShelf &shelf : stock.shelves)
        EXPECT_EQ(shelf.first, nullptr);
}

TEST(BufferStock, ResizeKeepsTheBytesAskedFor)
{
    BufferStock stock = {};
    char *buffer = nullptr;
    size_t size = 0;
    ASSERT_TRUE(buffer_stock_resize(&stock, &buffer, &size, 2048, 0));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(size, 2048u);
    const std::string text = "GET / HTTP/1.1\r\nHost: a\r\n";
    memcpy(buffer, text.data(), text.size());
    ASSERT_TRUE(buffer_stock_resize(&stock, &buffer, &size, 16384, text.size()));
    EXPECT_EQ(size, 16384u);
    EXPECT_EQ(std::string(buffer, text.size()), text);
    char *same = buffer;
    // To the size it has: nothing moves.
    ASSERT_TRUE(buffer_stock_resize(&stock, &buffer, &size, 16384, text.size()));
    EXPECT_EQ(buffer, same);
    ASSERT_TRUE(buffer_stock_resize(&stock, &buffer, &size, 2048, 5));
    EXPECT_EQ(size, 2048u);
    EXPECT_EQ(std::string(buffer, 5), text.substr(0, 5));
    buffer_stock_give(&stock, buffer, size);
    buffer_stock_end(&stock);
}

#if defined(__SANITIZE_ADDRESS__)
TEST(BufferStockDeathTest, ASpareIsUnreachableUntilTakenAgain)
{
    BufferStock stock = {};
    char *buffer = buffer_stock_take(&stock, 4096);
    ASSERT_NE(buffer, nullptr);
    buffer_stock_give(&stock, buffer, 4096);
    EXPECT_DEATH(
        {
            volatile char *spare = buffer;
            spare[100] = 'x';
        },
        "use-after-poison");
    char *again = buffer_stock_take(&stock, 4096);
    ASSERT_EQ(again, buffer);
    again[100] = 'x';
    buffer_stock_give(&stock, again, 4096);
    buffer_stock_end(&stock);
}
#endif

}  // namespace
