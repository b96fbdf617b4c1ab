#pragma once
// A session's output once it has been written.
#include <cstddef>
#include <string>

namespace zerlo {

// Empties `out`; a buffer grown beyond `kept` (a long reply, many pipelined ones) gives its memory
// back, so an idle connection does not hold it.
inline void clear_output(std::string& out, std::size_t kept) {
    if (out.capacity() > kept) {
        std::string().swap(out);
    } else {
        out.clear();
    }
}

}  // namespace zerlo
