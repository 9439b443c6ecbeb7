// Bounds on what a peer may make a channel hold. A message beyond them is
// refused instead of growing without end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hwire {

struct CYMHttpLimits {
  // Request or status line, header lines and their line ends.
  size_t m_maxHeadBytes = 64 * 1024;
  // Header lines of one head (trailer fields of a chunked body included).
  size_t m_maxHeaderCount = 100;
  // The body by "Content-Length" or as decoded chunks.
  int64_t m_maxBodyBytes = 16 * 1024 * 1024;
  // One chunk-size or trailer line.
  size_t m_maxChunkLineBytes = 4096;
  // Bytes queued for a peer that does not read, beyond which a further
  // send is refused.
  size_t m_maxSendQueueBytes = 16 * 1024 * 1024;
  // One WebSocket message, all its fragments together; a larger one closes
  // the connection with status 1009.
  size_t m_maxWebSocketMessageBytes = 1024 * 1024;
  // A server connection that waits for a request closes when no complete
  // request head has come within this many seconds (the first request, the
  // next one after an answer, a head sent slowly); 0: never. The web
  // server announces the same time in "Keep-Alive".
  long m_idleTimeoutSeconds = 65;
  // A request head whose first bytes have come must be complete within
  // this many seconds (a head sent slowly); 0: only the idle time applies.
  long m_headTimeoutSeconds = 0;
};

// Status codes with which a server refuses a request it cannot take.
enum CYMHttpRefusal {
  CYM_HTTP_REFUSE_NONE = 0,
  CYM_HTTP_REFUSE_BAD_REQUEST = 400,
  CYM_HTTP_REFUSE_TOO_LARGE = 413,
  CYM_HTTP_REFUSE_HEAD_TOO_LARGE = 431,
};

}  // namespace hwire
