#pragma once
// The memory ngtcp2 allocates for one connection. ngtcp2 (0.12) now and then never frees a
// block it allocated while recovering from loss, not even when the connection is deleted;
// it happens when packets it took for lost arrive late after all (a loaded host, a path that
// reorders). Every block is kept on a list here, and what ngtcp2 still holds when the
// connection is deleted is freed with it, so nothing outlives the connection.

#include <ngtcp2/ngtcp2.h>

#include <cstddef>

namespace wyq_quic::details {

class connection_memory {
public:
    connection_memory();
    // Frees every block ngtcp2 did not: call only after ngtcp2_conn_del.
    ~connection_memory();
    connection_memory(const connection_memory&) = delete;
    connection_memory& operator=(const connection_memory&) = delete;

    // For ngtcp2_conn_client_new and ngtcp2_conn_server_new; the functions run on the
    // connection's strand only, as every ngtcp2 call of the connection does.
    const ngtcp2_mem* mem() const { return &mem_; }
    // Blocks allocated and not yet freed.
    size_t blocks_held() const { return held_; }

private:
    // Sits before each block and keeps the block at malloc's alignment.
    struct alignas(alignof(std::max_align_t)) header {
        header* previous;
        header* next;
    };

    void* allocate(size_t size);
    void* allocate_zeroed(size_t count, size_t size);
    void* reallocate(void* block, size_t size);
    void release(void* block);
    void link(header* h);
    void unlink(header* h);

    static connection_memory& of(void* user_data) {
        return *static_cast<connection_memory*>(user_data);
    }

    ngtcp2_mem mem_{};
    header list_{&list_, &list_};
    size_t held_ = 0;
};

}  // namespace wyq_quic::details
