#pragma once
// A session's output once it has been written, and the HTTP/1 output: the connection's own bytes
// with bodies shared between replies (logs texts) in between, written together without a copy.
#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/hub/limits.h"
#include "service/hub/state/logs_text.h"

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

// Unsent HTTP/1 bytes in order: pieces the connection made, and bodies it shares with other
// replies (logs texts, themselves made of shared lines), which stay where they are until written.
class Http1Output {
public:
    // The connection's own bytes after everything queued, to append to.
    std::string& text() {
        if (pieces_.empty() || pieces_.back().shared) pieces_.emplace_back();
        return pieces_.back().text;
    }
    // One more reply has been queued.
    void reply_queued() noexcept { ++replies_; }
    // Replies queued since the output was last empty.
    std::size_t replies() const noexcept { return replies_; }
    // A shared body after everything queued; kept alive until it has been written.
    void share(std::shared_ptr<const LogsText> body) {
        if (body->size == 0) return;
        pieces_.emplace_back();
        pieces_.back().shared = std::move(body);
    }

    bool empty() const noexcept { return size() == 0; }
    // Unsent bytes, shared ones included.
    std::size_t size() const noexcept {
        std::size_t size = 0;
        for (const Piece& piece : pieces_) size += piece.size();
        return size - sent_;
    }
    // Memory of the connection's own pieces, their records and the gather list.
    std::size_t owned() const noexcept {
        std::size_t owned = pieces_.size() * sizeof(Piece) + buffers_.capacity() * sizeof(boost::asio::const_buffer);
        for (const Piece& piece : pieces_) owned += piece.text.capacity();
        return owned;
    }
    // Only the connection's own bytes, in one piece.
    bool single() const noexcept { return pieces_.size() <= 1 && sent_ == 0; }

    // The first unsent bytes as buffers in order (a shared body gives one per line and
    // separator), at most `limit` of them; valid until the output changes.
    const std::vector<boost::asio::const_buffer>& buffers(std::size_t limit = WRITE_GATHER_LIMIT) {
        buffers_.clear();
        std::size_t skip = sent_;
        auto add = [&](std::string_view view) {
            if (buffers_.size() >= limit) return;
            if (skip >= view.size()) {
                skip -= view.size();
                return;
            }
            buffers_.emplace_back(view.data() + skip, view.size() - skip);
            skip = 0;
        };
        for (const Piece& piece : pieces_) {
            if (buffers_.size() >= limit) break;
            if (piece.shared) {
                for_each_piece(*piece.shared, add);
            } else {
                add(piece.text);
            }
        }
        return buffers_;
    }
    // The first `written` unsent bytes have been written.
    void consume(std::size_t written) {
        written += sent_;
        while (!pieces_.empty() && written >= pieces_.front().size() && pieces_.size() > 1) {
            written -= pieces_.front().size();
            pieces_.pop_front();
        }
        sent_ = written;
    }
    // Everything has been written: own memory beyond `kept` goes back.
    void clear(std::size_t kept = 0) {
        sent_ = 0;
        replies_ = 0;
        if (pieces_.size() == 1 && !pieces_.front().shared && pieces_.front().text.capacity() <= kept) {
            pieces_.front().text.clear();
            return;
        }
        std::deque<Piece>().swap(pieces_);
    }
    // Every unsent byte in one string.
    std::string flat() const {
        std::string all;
        for (const Piece& piece : pieces_) all += piece.shared ? flat_logs_text(*piece.shared) : piece.text;
        return all.substr(sent_);
    }

private:
    struct Piece {
        std::string text;
        std::shared_ptr<const LogsText> shared;
        std::size_t size() const noexcept { return shared ? shared->size : text.size(); }
    };
    std::deque<Piece> pieces_;
    std::size_t sent_ = 0;  // bytes of the first piece already written
    std::size_t replies_ = 0;
    std::vector<boost::asio::const_buffer> buffers_;
};

}  // namespace zerlo
