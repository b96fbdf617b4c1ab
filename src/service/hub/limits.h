#pragma once
// Every number the service has chosen: where it listens, and how much of each resource a caller
// can make it hold. Each comes with the reason for its value. Numbers that a protocol fixes
// (frame header sizes, kernel name limits) stay beside the code that speaks it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zerlo {

// ---- Where the control API listens ----------------------------------------------------------

// The desktop client knows this address; loopback only, so the API is reachable from this
// machine alone.
inline constexpr std::string_view LISTEN_HOST = "127.0.0.1";
inline constexpr std::uint16_t LISTEN_PORT = 47890;
inline constexpr std::string_view LISTEN_PORT_TEXT = "47890";
inline constexpr std::string_view LISTEN_ADDR = "127.0.0.1:47890";
// The texts above say the same as the number: LISTEN_ADDR is LISTEN_HOST ":" LISTEN_PORT_TEXT.
constexpr bool listen_texts_agree() {
    unsigned port = 0;
    for (const char c : LISTEN_PORT_TEXT) port = port * 10 + static_cast<unsigned>(c - '0');
    const std::size_t colon = LISTEN_HOST.size();
    return port == LISTEN_PORT && LISTEN_ADDR.substr(0, colon) == LISTEN_HOST && LISTEN_ADDR.substr(colon, 1) == ":" &&
           LISTEN_ADDR.substr(colon + 1) == LISTEN_PORT_TEXT;
}
static_assert(listen_texts_agree());
// Connections that wait for accept: the most the system lets a socket queue (Linux takes up to
// net.core.somaxconn, 4096 by default).
// A crowd above the connection cap waits here for its turn to make room, one connect of each of
// its members at most: with a queue of 128 a crowd a few hundred above the cap filled it, and the
// system dropped the first packet of every other client's connect, which costs that client a
// second before it is sent again.
inline constexpr int LISTEN_BACKLOG = 65535;
// The Windows build listens with the queue it always had. Measured under Wine, whose accepts are
// slow (some 100 ms a hundred), a queue of the system's largest let a crowd of the cap and 16
// queue up whole in front of a fresh connection: its first reply came after up to 2.1 s, against
// under 1 s with 128 (a crowd that small loses no packet to a queue of 128 either).
inline constexpr int LISTEN_BACKLOG_WINDOWS = 128;
// After an accept error that is not about one connection and that no eviction can mend, the
// listener waits this long before it accepts again, so that the failure does not spin.
inline constexpr std::chrono::seconds ACCEPT_ERROR_PAUSE{1};
// Out of descriptors, the listener closes the connection that can best go (as at the cap below)
// and tries again this much later: its worker closes it meanwhile. Short, so that a newcomer is
// hardly delayed; long enough that the retries do not spin.
inline constexpr std::chrono::milliseconds EVICTION_RETRY_PAUSE{5};

// ---- Connections ---------------------------------------------------------------------------

// Open connections are capped below the process's descriptor limit, so that accept never fails
// for want of descriptors: when the cap is reached, a newcomer is still taken and the connection
// that has waited longest on its client is closed for it. The reserve keeps descriptors for
// everything else the service opens: the runtime's own, a file and its sealed copy for each
// hashing thread, a launch's pipes and the readers' ends of earlier children's pipes. An eighth
// of the limit, and never less than 64; the files being hashed (HASH_OPEN_JOBS) come on top.
inline constexpr std::size_t DESCRIPTOR_RESERVE_MIN = 64;
// Connections chosen to make room keep their sockets until their own workers close them. While
// more than this many are still closing, the listener accepts nothing (newcomers wait in the
// backlog): without it a crowd reconnecting faster than the workers close filled the descriptor
// table to its end, and the reserve above with it (a file to hash, a child's pipes failed). Half
// the smallest reserve.
inline constexpr std::size_t CONNECTIONS_CLOSING_MAX = DESCRIPTOR_RESERVE_MIN / 2;
inline constexpr std::size_t DESCRIPTOR_RESERVE_FRACTION = 8;
// The most connections open at once whatever the descriptor limit, and the cap on Windows, where
// sockets have no such limit of their own. A local control API serves a few desktop clients; an
// idle connection costs up to about 30 KiB (its read buffer, and under Wine the system's own share),
// so 1024 of them stay within about 30 MiB, well inside the memory the service may hold for
// clients, and Wine's server (about 19,900 descriptors for a whole prefix, one per socket) keeps
// room for the other processes.
inline constexpr std::size_t CONNECTION_CAP_MAX = 1024;
// A connection with nothing under way (nothing received since it was accepted, HTTP/1 between
// requests, HTTP/2 with no open stream) is closed after this. Common servers keep idle keep-alive
// connections from a few seconds to a few minutes; a minute lets a client that polls now and then
// keep its connection, and abandoned ones do not pile up (a crowd of them meets the cap first).
// A connection whose reply is being written or whose request's work runs (a file being hashed)
// is not idle.
inline constexpr std::chrono::seconds IDLE_TIMEOUT{60};

// ---- HTTP/1 --------------------------------------------------------------------------------

// The most a request head may hold, from the request line's first byte to the end of the empty
// line: 8192 + 100 x 4096, one request line and a hundred header lines of a page each.
inline constexpr std::size_t REQUEST_HEAD_LIMIT = 417792;
// A head (or the HTTP/2 preface and first SETTINGS, or an HTTP/2 stream's header block) must be
// complete this long after its first byte; a client that trickles bytes cannot hold a connection
// for ever. Idle connections have IDLE_TIMEOUT.
inline constexpr std::chrono::seconds HEAD_TIMEOUT{30};
// A reply that makes no progress (not one byte taken by the client) for this long is ended, the
// connection closed. Measured between two writes that moved bytes, so a slow reader that keeps
// reading is never cut off however long its reply takes; one that stops reading cannot hold the
// reply, its buffers and its connection for ever. A minute, as common servers use.
inline constexpr std::chrono::seconds SEND_TIMEOUT{60};
// A request's body (HTTP/2: the rest of the stream after its header block) must be complete this
// long after its head. Bodies are at most 1 MiB (START_BODY_LIMIT, DISCARD_LIMIT) and come over
// loopback, which takes milliseconds; common servers give a body some tens of seconds, or ask a
// minimum rate of a few hundred bytes a second (1 MiB would then take half an hour). A fixed
// deadline as long as the head's bounds what a trickling client can hold and for how long, and
// still leaves a slow or paused client plenty of time.
inline constexpr std::chrono::seconds BODY_TIMEOUT{30};
// Bytes one read of a connection takes, whatever its protocol: the look for the HTTP/2 preface,
// HTTP/1 and HTTP/2 input, and the drain before a close.
inline constexpr std::size_t READ_SIZE = 16384;
// Room for a head at the limit plus one read; in a body, the most a chunk line may buffer.
inline constexpr std::size_t HTTP1_INPUT_LIMIT = REQUEST_HEAD_LIMIT + READ_SIZE;
// Pipelined requests wait while this much of the earlier replies is unsent: a client that does
// not read cannot make the connection hold more than about this plus one reply.
inline constexpr std::size_t UNSENT_LIMIT = std::size_t{1} << 20;
// Pipelined requests also wait while this many replies are unsent, whatever their size: small
// replies (a short logs text, a ping) would otherwise queue by the thousand within the byte bound,
// each with its own head and gather entries. It is also one connection's turn on its worker before
// the others': 300 clients pipelining logs requests kept a ping's p99 at 0.7 s with 32, 0.19 s with
// 8 (sanitized build). Past a few, pipelining gains nothing on loopback.
inline constexpr std::size_t UNSENT_REPLIES_LIMIT = 8;
// One write gathers at most this many pieces (a logs text is two per line): the list stays small
// however many replies wait, and the system takes no more per call anyway.
inline constexpr std::size_t WRITE_GATHER_LIMIT = 64;
// Written output keeps its memory up to this size for the next replies; a larger buffer (a long
// logs reply, many pipelined ones) gives it back, so an idle connection does not hold it.
inline constexpr std::size_t HTTP1_OUTPUT_KEPT = 65536;
// The kernel's send buffer of each connection, fixed rather than left to grow on its own: a client
// that never reads would otherwise make the service's sockets hold up to 4 MiB each in the kernel
// (300 of them held over 1 GiB), and every write would copy that much at once while other clients
// wait. Linux counts its bookkeeping in it too and doubles the figure. Loopback still carries a
// logs reply at full speed with it.
inline constexpr int SOCKET_SEND_BUFFER = 65536;
// A body that no route reads is skipped up to this size; a larger one ends the connection.
inline constexpr std::uint64_t DISCARD_LIMIT = std::uint64_t{1} << 20;
// How long, and how much, a closing connection keeps draining what the client still sends, so
// that the reply is not lost to a reset.
inline constexpr std::chrono::seconds LINGER_TIME{2};
inline constexpr std::size_t LINGER_LIMIT = std::size_t{4} << 20;

// ---- Request bodies -------------------------------------------------------------------------

// The largest start body held in memory; a larger one is refused with 413 and never buffered.
// A start body is two paths' worth of JSON, far below this.
inline constexpr std::size_t START_BODY_LIMIT = std::size_t{1} << 20;

// ---- HTTP/2 --------------------------------------------------------------------------------

// The settings the server announces: 1 MiB windows for the connection and each stream, the
// smallest frame size every peer must accept, and the header list an HTTP/1 head may carry (a
// request over either protocol is refused at the same size). Fields are counted as they are
// decoded and a longer list is refused (its stream reset) as soon as it passes the limit.
inline constexpr std::uint32_t H2_WINDOW_SIZE = 1u << 20;
inline constexpr std::uint32_t H2_MAX_FRAME_SIZE = 16384;
inline constexpr std::uint32_t H2_MAX_HEADER_LIST_SIZE = REQUEST_HEAD_LIMIT;
// A connection whose header lists are refused this many times is ended (GOAWAY
// ENHANCE_YOUR_CALM): a client that made a mistake learns from the first refusal.
inline constexpr unsigned H2_HEADER_LIST_REFUSALS = 3;
// The decoder's table of fields already sent: the protocol's default size, which the server
// leaves as it is.
inline constexpr std::uint64_t H2_HEADER_TABLE_SIZE = 4096;
// One header list may decode (counted as the limit counts it) to what the table can hold plus
// this many times the compressed bytes of its block. A field that only references the static
// table decodes to at most about 100 bytes per byte, and a list that names each field of the
// table once decodes to at most the table's size, however many requests repeat it: only a list
// that references the same table entries over and over (a 4 KB field per byte) passes the
// bound. Such a list is refused like one over the limit.
inline constexpr std::uint64_t H2_HEADER_DECODE_RATIO = 128;
// One header block on the wire, its frames' headers included: twice the largest header list, room
// for any encoding of one (frames of any size, padding) while an endless block, or a flood of
// empty CONTINUATION frames, is cut off. Past it the connection ends.
inline constexpr std::size_t H2_HEADER_BLOCK_LIMIT = std::size_t{2} * H2_MAX_HEADER_LIST_SIZE;
// Streams a client may have open at once; each can hold at most a start body.
inline constexpr std::uint32_t H2_MAX_CONCURRENT_STREAMS = 100;
// The start bodies one connection may make the server hold at once (4 x START_BODY_LIMIT).
inline constexpr std::size_t H2_HELD_BODY_LIMIT = std::size_t{4} << 20;
// Bytes a session gathers from the library before one write. Between writes the output keeps
// the memory of up to four batches.
inline constexpr std::size_t H2_WRITE_BATCH = 65536;
inline constexpr std::size_t H2_OUTPUT_KEPT = 4 * H2_WRITE_BATCH;

// Flood limits: what a peer may make the server answer or remember before the connection ends.
// SETTINGS and PING acknowledgements queued but unsent (a client that sends them and never reads).
inline constexpr std::size_t H2_MAX_OUTBOUND_ACK = 1000;
// Entries in one SETTINGS frame; the protocol defines six, so 32 leaves room for extensions.
inline constexpr std::size_t H2_MAX_SETTINGS = 32;
// One name or value as sent (Huffman-coded or not): the header decoder of the library takes no
// longer string, a bound fixed when the library is built. A longer one ends the connection.
inline constexpr std::uint64_t H2_MAX_FIELD_ENCODED = 65536;
// CONTINUATION frames after one HEADERS: set so that the library's count never ends a block
// before H2_HEADER_BLOCK_LIMIT does (each frame takes at least its 9-byte header; the library
// counts a few more than that, so a margin).
inline constexpr std::size_t H2_MAX_CONTINUATIONS = H2_HEADER_BLOCK_LIMIT / 8;
// Streams a client may reset: a burst of 1000, then 33 a second (rapid reset).
inline constexpr std::uint64_t H2_STREAM_RESET_BURST = 1000;
inline constexpr std::uint64_t H2_STREAM_RESET_RATE = 33;
// Streams a connection's client may reset after their work was handed out (a start's body
// decoded, its file opened and hashed, a stop): each costs the service that work and the client
// nothing, however few frames it takes (the bound above only counts the frames). A client that
// gives up a start now and then resets a few over a connection's life; past this many the
// connection is ended with GOAWAY ENHANCE_YOUR_CALM, as other servers bound rapid reset, and the
// registry slows its user's next connections (CALMED_USER_DELAY).
inline constexpr unsigned H2_WORK_RESETS = 100;
// A user whose connection was ended that way has each new connection served this much after it
// is accepted, for this long after the last such end: a client that reconnects to go on resetting
// work does a connection's worth of it (H2_WORK_RESETS) a quarter of a second at most, while other
// users' connections are served at once. A client that was ended by mistake loses a quarter of a
// second a connection for a few seconds.
inline constexpr std::chrono::milliseconds CALMED_USER_DELAY{250};
inline constexpr std::chrono::seconds CALMED_USER_MEMORY{10};
// Ended streams whose late frames are still recognised, and reset streams whose frames are
// still ignored, per connection.
inline constexpr std::size_t H2_ENDED_STREAMS_KEPT = 256;
inline constexpr std::size_t H2_SKIPPED_STREAMS_KEPT = 64;

// ---- Memory held for clients ----------------------------------------------------------------

// One account for everything clients together can make the service hold: start bodies being read
// or waiting for their work, unsent replies beyond a connection's allowance, and the logs texts
// that replies still send. 48 MiB takes 40 start bodies at their limit at once, or six full logs
// texts (about 6.5 MiB each); with the ring's own 6.5 MiB and the connections' fixed buffers the
// process stays within 64 MiB of its idle size. Near the bound the service stops reading rather
// than refusing.
inline constexpr std::size_t CLIENT_MEMORY_BUDGET = std::size_t{48} << 20;
// The last part of the budget is only for holders of at most CLIENT_MEMORY_SMALL (a usual start
// body, a short logs text), so that a crowd holding large bodies cannot make small requests wait.
inline constexpr std::size_t CLIENT_MEMORY_HEADROOM = std::size_t{8} << 20;
inline constexpr std::size_t CLIENT_MEMORY_SMALL = 64 * 1024;
// What a connection's own buffers may hold without asking the budget: a read's worth of input and
// a few small replies. Always granted, so that every connection makes progress; the connection cap
// bounds their sum.
inline constexpr std::size_t CONNECTION_MEMORY_ALLOWANCE = 32 * 1024;
// Each time this much has been given back to the budget (or the budget is empty again), the
// allocator is asked to return its free pages to the system.
inline constexpr std::size_t MEMORY_TRIM_STEP = std::size_t{4} << 20;
// A reply whose client has taken no byte for this long has stalled; one that moved within it is
// being read. At the cap, a stalled reply is closed for a newcomer like a connection waiting on its
// client, while a reply being read goes only after those (a crowd reopening connections faster
// than the cap lets them in otherwise cut every long reply read at a steady pace). When a client
// waits for room in the budget, stalled replies are closed: their unread replies (logs texts among
// them) are what it waits for, and a client that reads is never among them. Without it, eight
// clients asking for a full logs text and never reading kept every other logs request waiting
// until their send deadline. A write goes on once about a third of the socket's send buffer
// (SOCKET_SEND_BUFFER) has drained, so a client reading about 40 KB/s or faster is seen moving
// every second; a slower one counts as stalled.
inline constexpr std::chrono::seconds REPLY_STALL_LIMIT{1};
// Blocks of at least this size get memory of their own from the system, returned when freed, so
// that what a client held does not stay with the process (glibc raises its own threshold after
// large frees otherwise).
inline constexpr std::size_t ALLOCATOR_MMAP_THRESHOLD = 128 * 1024;

// ---- Blocking work -------------------------------------------------------------------------

// At most this many blocking handlers (stop, the start body's decoding, a launch) run at once;
// more wait in turn. Hashing is not among them: it has a lane of its own (below).
inline constexpr std::size_t BLOCKING_THREADS = 8;
// A blocking-pool thread with nothing to do for this long ends.
inline constexpr std::chrono::milliseconds BLOCKING_IDLE{5000};
// A hash looks at its HTTP/1 connection every this many chunks (256 KiB) to see whether the
// client is still there.
inline constexpr unsigned SOCKET_CHECK_INTERVAL = 64;

// Hashing runs in slices on all cores but one (hash_runners(): one on one or two cores), so that
// however many files are hashed the workers keep a core, even where thread priorities are not
// honoured (Wine); while more files are open than runners, those threads also run below the
// others (thread_priority.h). Never more than this many, whatever the machine: a local service
// gains nothing from more hashes at once.
inline constexpr std::size_t HASH_THREADS_MAX = 8;
// Files being hashed at once (each holds a descriptor, a digest state and a 4 KiB buffer, about
// 5 KiB in all). A start past it waits without opening its file. Far more than local clients
// start at once, and few enough that a newcomer among them is soon done: hashing time is shared
// alike among the open hashes, so beyond the crowd's own level each millisecond the newcomer
// needs costs it one per open hash (a 16 MiB file among 128 took up to 9 s). The connections' cap
// plus this stays below the descriptor limit.
inline constexpr std::size_t HASH_OPEN_JOBS = 32;
// When starts wait for a place, the newest takes the next one, and an older open hash served
// most (in hashing time) among those served at least HASH_PREEMPT_AFTER is ended to make room
// (its client is told the service is busy, 503), as the connection cap makes room for a
// newcomer: a crowd of endless or slow files cannot keep anyone waiting, and a file is only ever
// ended this way while the service is that crowded. With every place taken and the hashes served
// alike, one of them is past the threshold after at most HASH_PLACE_WAIT of hashing, so a
// newcomer waits about that long for its place (half of the 2 s a start of an ordinary file may
// take under attack). About 31 ms, about 25 MiB hashed.
inline constexpr std::chrono::milliseconds HASH_PLACE_WAIT{1000};
inline constexpr std::chrono::microseconds HASH_PREEMPT_AFTER =
    std::chrono::duration_cast<std::chrono::microseconds>(HASH_PLACE_WAIT) / HASH_OPEN_JOBS;
// Chunks one slice of a hash reads before the next job's turn (256 KiB, well under a
// millisecond), or fewer once the slice has taken this long: a slow file's slice is one read, so
// it holds a runner no longer than its slowest read. The client's connection is looked at once per
// slice.
inline constexpr unsigned HASH_SLICE_CHUNKS = 64;
inline constexpr std::chrono::milliseconds HASH_SLICE_TIME{5};
// A step (an open or a slice) that has not returned after this long counts its thread as lost: a
// read on a frozen file system (a FUSE mount whose reads never return, a dead network share)
// cannot be taken back, so a new runner serves the others meanwhile. Far beyond a slow disk's
// single read, short enough that a start behind two frozen files is answered within 2 s. A lost
// thread that comes back is a runner again if one is missing, else it ends.
inline constexpr std::chrono::milliseconds HASH_STEP_STALL{500};
// Lost threads replaced at once, at most: each is a thread blocked in the kernel (its stack,
// mostly unused), so a crowd of frozen files cannot make threads without end. At the bound a
// further frozen step keeps its runner's place: hashing then waits for one of the reads to return
// (a killed FUSE daemon or an unmount ends them), while everything else keeps answering.
inline constexpr std::size_t HASH_LOST_THREADS = 16;
// Every one of these places goes by local user first, as the connection cap does: hashing time is
// shared alike among the users hashing, then among each user's files; a start that must take a
// place takes it from the user holding the most; a user's steps hold at most its share of the
// runners and of the lost threads, with a share kept back for a user yet to come. Users the
// system does not name count as one more user.
// A start that waits for a place (its file not opened) longer than this is told the service is
// busy (503 with retry-after), however many newer starts overtake it: with places shared by user
// it waits this long only behind its own user's other starts.
inline constexpr std::chrono::milliseconds HASH_WAIT_LIMIT{2000};

// ---- Admission and launch ------------------------------------------------------------------

// One read while a file is hashed; one buffer of this size is reused for the whole file.
inline constexpr std::size_t HASH_CHUNK_SIZE = 4096;
// One read of a child's standard-error pipe.
inline constexpr std::size_t READER_BUFFER_SIZE = 8192;
// The stack of a reader thread: it holds one read buffer and a few calls.
inline constexpr std::size_t READER_STACK_SIZE = 256 * 1024;

// ---- Logs ----------------------------------------------------------------------------------

// Entries LogRing keeps; the oldest goes first.
inline constexpr std::size_t LOG_CAPACITY = 100;
// The most of one line an entry keeps; the rest of a longer line is dropped and the entry ends
// with LOG_CUT_MARKER instead, so the ring holds at most about 6.5 MiB whatever children write.
inline constexpr std::size_t LOG_LINE_LIMIT = 64 * 1024;
inline constexpr std::string_view LOG_CUT_MARKER = " [cut]";
// While a line is being assembled, this much is read before it is passed to the splitter.
inline constexpr std::size_t LINE_READ_KEEP = 16384;

// Eviction by share asks the system who holds each connection once at least half the cap is open
// (below that nobody is closed): each newcomer as it is admitted, with those admitted before. A
// crowd's connection may live a few ms only, so one looked up later would be unknown for most of
// its life. Where the system lists every connection to find one (Windows), a lookup pauses the
// next ones for LOOKUP_PAUSE_FACTOR times as long as it took, so that they take at most about a
// tenth of the accept loop; those admitted meanwhile are asked about together next, and count as
// unknown until then.
inline constexpr int LOOKUP_PAUSE_FACTOR = 10;

}  // namespace zerlo
