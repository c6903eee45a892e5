// Every fixed value of the service lives here: the names and roots first, then each limit and size
// with why it is what it is. Code that touches the disk or the network takes its roots and
// addresses as parameters; only main() passes these. The HTTP layer is handed its share of the
// limits by the composition root (http::ServerOptions) and reads only its wire sizes here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tidefold {

inline constexpr std::string_view listenAddr = ":8080";
inline constexpr std::string_view userHeader = "X-QZ-User-ID";
inline constexpr std::string_view mountRoot = "/pravik/run/mnt";
inline constexpr std::string_view snapshotRoot = "/pravik/run/data/snapshot";
inline constexpr std::string_view liveSnapshotName = "Current (Now)";
// Where a restore stages a large snapshot copy (an unnamed file): a directory every service user
// may write, on disk rather than in memory.
inline constexpr std::string_view restoreSpillDir = "/var/tmp";
inline constexpr std::string_view metadataOnlyText = "[Metadata Update Only]";

// ---- History and diff runs

// A version larger than this is listed without a diff: its text would swamp the page.
inline constexpr std::int64_t diffSizeLimit = 1048576;
// A later version is not compared with a predecessor larger than this: diff would print the whole
// predecessor into one reply.
inline constexpr std::int64_t diffPredecessorLimit = 64LL * 1024 * 1024;
// Backstop for a pathological diff run.
inline constexpr int diffKillSeconds = 60;
// The stack a child runs on between its start and exec (a few system calls), one per thread that
// starts children, reused for each.
inline constexpr std::size_t spawnStackBytes = std::size_t{16} * 1024;
// Children being started at once through low descriptors kept for the purpose (os.cc); more at
// once are started the slower way, which costs more the more descriptors are open. Diffs start
// one per core.
inline constexpr std::size_t spawnLanes = 8;
// One read from a diff's pipe: the pipe's whole default capacity. One buffer per thread that
// reads them.
inline constexpr std::size_t diffReadBytes = std::size_t{64} * 1024;
// Diff runs of one history started but not yet sent: enough to keep every slot busy, few enough
// that a history keeps few processes going.
inline constexpr std::size_t diffWindow = 8;
// Diff output read but not yet handed to its reply, across all requests: a text near the limits
// runs to 65 MB, so texts are never held whole; what a client does not take waits here, and beyond
// this its runs wait on their pipes. Room for 16 requests' shares while well below the memory
// target of 256 MB.
inline constexpr std::size_t diffHeldBytes = std::size_t{64} * 1024 * 1024;
// One request's share of diffHeldBytes: once it holds this much, its next text in order is read
// only as its client takes it and no further run starts; many small texts still fit.
inline constexpr std::size_t diffHeldPerRequest = std::size_t{4} * 1024 * 1024;
// A diff run whose output its request has not taken for this long is killed and run again once
// the client reads: a diff blocked on its pipe keeps both files it compares in memory (up to 65 MB
// each near the limits), so 40 clients that stop reading would hold gigabytes in waiting diffs.
// The re-run compares what it writes again with what was read before (a changed live file ends
// the reply as broken). A second is far beyond a reading client's pauses between two 64 KiB
// pieces, and short enough that waiting diffs stay few.
inline constexpr std::chrono::milliseconds diffStall{1000};
// Diff runs waiting paused across all requests: within a second of stall many clients that stop
// reading together would still leave one waiting diff each. Beyond this the newest to pause ends
// at once. With one running per core, diff processes then hold at most (cores + 2) comparisons'
// files: about 270 MB on 2 cores for 20 MiB against 1 MiB. A client that reads is never paused
// for long, so this rarely costs a re-run.
inline constexpr unsigned diffPausedMax = 2;
// Diff output is handed to the reply in pieces of at most this: the reply's window lets one piece
// past it.
inline constexpr std::size_t diffPieceBytes = std::size_t{64} * 1024;

// ---- Snapshot walk

// Directory descriptors a walk keeps open down one path; deeper levels are reopened from the
// deepest kept one, so a deep tree costs no more descriptors than this.
inline constexpr std::size_t walkKeptFdDepth = 32;
// Owner look-ups one walk remembers: plenty for a real tree, bounded for a hostile one.
inline constexpr std::size_t walkOwnerMemoMax = 4096;
// Threads beyond the request's own that walks may use at once, process-wide (fewer where the
// process has fewer cores): a walk takes only those free when it starts them, so on a busy server
// it runs alone as before. Each helper keeps up to walkKeptFdDepth descriptors, as a walk does, in
// a descriptor table of its own (Linux 5.9 on; shared before).
inline constexpr unsigned walkHelperThreads = 7;
// Directories a walk lists alone before it takes helpers: a small tree is walked in less time than
// starting a thread takes.
inline constexpr std::size_t walkHelpersAfter = 64;

// ---- Restore

// A restore body beyond this is refused as invalid; the JSON it holds is two short names.
inline constexpr std::size_t restoreBodyLimit = 1048576;
// Nesting a restore body may have: its reader recurses, and the stack must not run out.
inline constexpr int maxRestoreBodyDepth = 1000;
// Snapshot bytes up to this size are staged in memory; larger ones in an unnamed file in
// restoreSpillDir, so a restore never holds a large file in memory.
inline constexpr std::size_t restoreStageInMemory = std::size_t{8} * 1024 * 1024;
// One read or write of a restore's copy: large enough for few system calls, small beside memory.
inline constexpr std::size_t restoreCopyBlock = std::size_t{1} * 1024 * 1024;

// How long a restore waits for another holder of the live file's lock (another restore, or another
// program) before it answers 409 "file is in use", leaving the file untouched. Far below a
// browser's patience, far above any restore of ours (the lock is held only while writing).
inline constexpr std::chrono::milliseconds restoreLockWait{10000};
// How often it looks again, and whether its client is still there.
inline constexpr std::chrono::milliseconds restoreLockPoll{50};

// ---- Worker threads (handed to the HTTP layer)

// Threads for quick blocking work (walks for downloads and restores).
inline constexpr unsigned maxHandlerThreads = 32;
// Threads for work that waits on diff runs (histories), apart from the quick ones so a queue of
// histories never holds up a download.
inline constexpr unsigned maxWaitingHandlerThreads = 64;
// Histories waiting for a client that reads slowly do not count against the above, up to this
// many more threads.
inline constexpr unsigned maxParkedHandlers = 256;
// Tasks waiting for a thread in each pool. Each holds its request (its head up to maxHeaderBytes,
// which draws on sharedInputBytes); beyond this a new request is answered 503 with Retry-After at
// once rather than queued for long.
inline constexpr std::size_t maxQueuedTasks = 128;
// Histories of one user running, parked or queued at once: 300 tabs or a script of one user
// leave the other 56 of the 64 history threads, and every diff slot after their few runs, to
// other users. Beyond it that user's newest gets 503 with Retry-After.
inline constexpr unsigned maxHistoriesPerUser = 8;
// What a 503 for work that cannot be taken now asks the client to wait, in seconds.
inline constexpr unsigned busyRetryAfterSeconds = 1;
// An idle worker keeps its stack and arena pages; a burst's threads should hand them back within
// seconds, and starting one again costs little beside the walk or diff run that needs it.
inline constexpr std::chrono::milliseconds workerIdleExit{2000};

// ---- Connections (handed to the HTTP layer)

// The request header block; larger gets 431.
inline constexpr std::size_t maxHeaderBytes = 1048576;
// Unparsed input one connection buffers: a header block and then some, so a pipelining client
// cannot fill memory.
inline constexpr std::size_t maxBufferedInput = std::size_t{2} * 1024 * 1024;
// Input one connection holds for free: any real request head fits. Beyond it a connection draws on
// sharedInputBytes, which bounds what thousands of connections sending huge heads can hold.
inline constexpr std::size_t freeInputBytes = std::size_t{16} * 1024;
// All connections' input beyond their free bytes, and requests read whole beyond the same free
// bytes until their handler is done (queued or parked, they keep their heads): 64 of the largest
// heads at once. A connection whose unfinished head cannot grow gets 431 and is closed, a request
// read whole that cannot be held gets 503 with Retry-After; the others keep theirs.
inline constexpr std::size_t sharedInputBytes = std::size_t{64} * 1024 * 1024;
// Unsent bytes of a streamed body a connection holds before its producer waits.
inline constexpr std::size_t streamWindow = std::size_t{256} * 1024;
// What a connection reads and drops after its last reply before it closes, so the reply is not lost
// to a reset caused by unread input.
inline constexpr std::size_t maxDrainBytes = maxHeaderBytes;
inline constexpr std::chrono::milliseconds drainTime{500};
// A request (head and body) must be whole this long after its first byte, else 408 and a close: a
// client sending a byte a second would otherwise keep its connection for ever. A request is a
// packet or two (the largest body taken is a restore's two names); a minute covers a phone on a
// bad link through several retransmissions (which back off 1, 2, 4, 8, 16 s). An idle keep-alive
// connection, with no byte of a next request, is not timed.
inline constexpr std::chrono::milliseconds requestTimeout{60000};
// A reply of which the socket takes no byte for this long is cut (connection closed, its work
// stopped as for a client that left), so a client that never reads does not hold its connection,
// thread and file for ever. A minute lets a phone ride out a tunnel or a lift; a client that
// reads at all, however slowly, is never cut.
inline constexpr std::chrono::milliseconds replySendStall{60000};

// ---- HTTP wire sizes

// Bytes read per read call.
inline constexpr std::size_t readChunk = std::size_t{16} * 1024;
// sendfile moves at most this much per call, so one large file does not hog the thread.
inline constexpr std::size_t sendfileStep = std::size_t{4} * 1024 * 1024;
// A file body (or byte range) up to this size that is in memory is read and sent with its head
// in one call: fewer calls than the head and then sendfile, and copying this little costs less
// than a call.
inline constexpr std::size_t inlineFileBytes = std::size_t{16} * 1024;
// File bytes sent per look into the page cache (its first and last page): large enough that a
// large file costs few looks, small enough that a page missing in between is rare and brief.
inline constexpr std::size_t cacheProbeSpan = std::size_t{1} * 1024 * 1024;
// Blocking disk reads, for file bytes that are not in memory, run at once on threads of their own
// (beyond these they queue): the I/O threads never wait for a disk, and a slow disk gets no
// more requests at once than it can sort.
inline constexpr unsigned diskReadThreads = 4;
// One read of such a disk thread; its buffer stays with the thread until it exits.
inline constexpr std::size_t diskReadBlock = std::size_t{256} * 1024;
// Replies sent at once that the next one may follow without a trip through the event loop: each
// such trip costs a system call, and beyond this many the stack is not to grow.
inline constexpr unsigned maxNestedWrites = 8;
// An idle connection keeps no more input buffer than this.
inline constexpr std::size_t keptInputBuffer = std::size_t{4} * 1024;
// A connection reuses the fields of its last request for the next one up to this size each.
inline constexpr std::size_t keptRequestField = 1024;
// And the header fields of its last request, and of its last reply, up to this much memory each.
inline constexpr std::size_t keptHeaderBytes = std::size_t{4} * 1024;
// And the memory of its last reply's head for the next one's, when no larger than this.
inline constexpr std::size_t keptReplyRoom = 1024;
// A chunk-size line with extensions; longer is malformed.
inline constexpr std::size_t maxChunkLine = std::size_t{64} * 1024;
// A written body up to this size goes out whole with Content-Length; a longer one is sent while
// it is being written (chunked for HTTP/1.1, close-delimited for HTTP/1.0).
inline constexpr std::size_t streamAfterBytes = std::size_t{64} * 1024;
// Ranges one request may ask for; more are answered with the whole file (a client asking for
// thousands of tiny ranges would make a reply many times the file).
inline constexpr std::size_t maxByteRanges = 200;
// Descriptors kept free for requests in flight (at most half of those the limit leaves beyond the
// ones open from the start): 96 worker threads' walks
// and walkHelperThreads helpers keep up to walkKeptFdDepth each, and every diff run three more.
// Accepting pauses rather than letting idle connections take them, so walks and opens never fail
// for want of one.
inline constexpr std::size_t descriptorReserve = 4096;
// Temporary accept failures are retried after a pause that doubles up to this.
inline constexpr std::chrono::milliseconds acceptRetryMax{1000};

// On a stop request, how long requests under way may take to be answered before their
// connections are cut. The service unit's stop timeout leaves room beyond this for a restore that
// is still writing.
inline constexpr int stopGraceSeconds = 10;

}  // namespace tidefold
