#pragma once
// Read sizes chosen by the fuzzer: the input's first byte picks how the rest is split into reads.
//   0: as large as the reader takes; 1: one byte at a time; n: sizes from 1 to 2n, varying.
#include <cstddef>
#include <cstdint>

namespace zerlo::fuzz {

class ReadSplit {
public:
    explicit ReadSplit(std::uint8_t choice) : choice_(choice), state_(choice * 2654435761u + 1) {}

    std::size_t next(std::size_t room) {
        if (choice_ == 0) return room;
        if (choice_ == 1) return 1;
        state_ = state_ * 1103515245u + 12345u;
        const std::size_t size = 1 + (state_ >> 16) % (2u * choice_);
        return size < room ? size : room;
    }

private:
    std::uint8_t choice_;
    std::uint32_t state_;
};

}  // namespace zerlo::fuzz
