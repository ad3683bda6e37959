// Reading away a lingering client's last bytes.
#include "transport/lingering_close.h"

#include <errno.h>
#include <sys/socket.h>

LingerRead linger_discard(int fd, size_t *discarded, size_t max_bytes)
{
    char discard[LINGER_READ_SIZE];
    for (;;) {
        ssize_t n = recv(fd, discard, sizeof discard, MSG_DONTWAIT);
        if (n > 0) {
            *discarded += (size_t)n;
            if (*discarded >= max_bytes)
                return LINGER_OVER;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return LINGER_WAITS;
        return LINGER_OVER;
    }
}
