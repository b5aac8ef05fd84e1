#include "core/buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/memory.h"

namespace {

// Where a buffer whose growth failed goes on writing when its own memory is too small: what lands
// there is never read. Larger than any one reservation of the entry writers (a stretch of entries).
constexpr size_t scratch_bytes = 16u << 10;
thread_local char scratch[scratch_bytes];

}  // namespace

void grow_buf(text_buf *b, size_t n)
{
    if (!b->failed) {
        size_t cap = std::max(b->len + n, b->cap * 2 + 4096);
        int64_t more = (int64_t)(b->borrowed ? cap : cap - b->cap);
        if (memory_take(more)) {
            char *d = (char *)(b->borrowed ? malloc(cap) : realloc(b->data, cap));
            if (d) {
                if (b->borrowed)
                    memcpy(d, b->data, b->len);
                b->data = d;
                b->cap = cap;
                b->borrowed = false;
                return;
            }
            memory_give(more);
        }
        // A formatting thread cannot stop the run; the writer sees the flag once the task is done.
        b->failed = true;
    }
    b->len = 0;
    if (b->cap >= n)
        return;
    free_buf(b);
    b->data = scratch;
    b->cap = scratch_bytes;
    b->borrowed = true;
}

void free_buf(text_buf *b)
{
    if (!b->borrowed) {
        free(b->data);
        memory_give((int64_t)b->cap);
    }
    b->data = nullptr;
    b->len = b->cap = 0;
    b->borrowed = false;
}
