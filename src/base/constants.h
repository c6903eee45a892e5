// Every fixed value of the service lives here. Code that touches the disk or the network takes
// its roots and addresses as parameters; only main() passes these.
#pragma once

#include <cstdint>
#include <string_view>

namespace tidefold {

inline constexpr std::string_view listenAddr = ":8080";
inline constexpr std::string_view userHeader = "X-QZ-User-ID";
inline constexpr std::string_view mountRoot = "/pravik/run/mnt";
inline constexpr std::string_view snapshotRoot = "/pravik/run/data/snapshot";
inline constexpr std::string_view liveSnapshotName = "Current (Now)";
inline constexpr std::int64_t diffSizeLimit = 1048576;
inline constexpr std::string_view metadataOnlyText = "[Metadata Update Only]";

// A later version is not compared with a predecessor larger than this: diff would print the whole
// predecessor into one reply.
inline constexpr std::int64_t diffPredecessorLimit = 64LL * 1024 * 1024;

// Backstop for a pathological diff run.
inline constexpr int diffKillSeconds = 60;

// The HTTP layer's request limits.
inline constexpr std::size_t maxHeaderBytes = 1048576;

// A restore body beyond this is refused as invalid; the JSON it holds is two short names.
inline constexpr std::size_t restoreBodyLimit = 1048576;

// Where a request's blocking work runs: at most this many handler threads at once for quick
// work (walks for downloads and restores), and apart from them for work that waits on the diff
// runs (histories), so a queue of histories never holds up a download. A history whose client
// reads slowly does not count against these while it waits for its client, up to
// maxParkedHandlers such waiting threads more.
inline constexpr unsigned maxHandlerThreads = 32;
inline constexpr unsigned maxSlowHandlerThreads = 64;
inline constexpr unsigned maxParkedHandlers = 256;

// On a stop request, how long requests under way may take to be answered before their
// connections are cut. The service unit's stop timeout leaves room beyond this for a restore that
// is still writing.
inline constexpr int stopGraceSeconds = 10;

}  // namespace tidefold
