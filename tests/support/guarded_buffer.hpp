#pragma once
// A buffer whose last byte is followed by an unreadable page, so that reading or writing
// one byte past it crashes at once, whatever the heap allocator would have rounded up.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace qiv::test {

class guarded_buffer {
public:
    explicit guarded_buffer(std::size_t size) : size_(size) {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t usable = (size + page - 1) / page * page;
        mapped_size_ = usable + page;
        void* mapped = ::mmap(nullptr, mapped_size_, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            return;
        mapped_ = static_cast<uint8_t*>(mapped);
        if (::mprotect(mapped_ + usable, page, PROT_NONE) != 0) {
            ::munmap(mapped_, mapped_size_);
            mapped_ = nullptr;
            return;
        }
        data_ = mapped_ + usable - size;
    }
    ~guarded_buffer() {
        if (mapped_)
            ::munmap(mapped_, mapped_size_);
    }
    guarded_buffer(const guarded_buffer&) = delete;
    guarded_buffer& operator=(const guarded_buffer&) = delete;

    uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    std::size_t size_;
    std::size_t mapped_size_ = 0;
    uint8_t* mapped_ = nullptr;
    uint8_t* data_ = nullptr;
};

}  // namespace qiv::test
