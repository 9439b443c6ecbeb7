// WebSocket frames (RFC 6455 section 5) for both channel sides: the encoder
// of one frame and the reader that takes frames from received bytes,
// reassembles fragmented messages and refuses what breaks the protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "auxkit/YMWebSocketKey.h"

namespace hwire {

// Close status codes the channels send.
enum CYMWebSocketCloseCode : uint16_t {
  CYM_WS_CLOSE_NORMAL = 1000,
  CYM_WS_CLOSE_PROTOCOL_ERROR = 1002,
  CYM_WS_CLOSE_TOO_BIG = 1009,
};

// Largest message (all fragments together) a reader takes by default.
constexpr size_t kCYMWebSocketDefaultMaxMessage = 1024 * 1024;

// Appends one frame with FIN set: byte 0 is 0x80 plus the opcode, the
// shortest length form follows. With `mask` (client frames) a masking key
// is drawn from the cryptographic generator and the payload is masked
// with it; false when no key could be drawn (nothing appended then).
bool CYMWebSocketEncodeFrame(std::string& out, unsigned opcode, const char* payload, size_t length, bool mask);
// The frame head alone (for a payload that follows from elsewhere,
// unmasked).
void CYMWebSocketEncodeHead(std::string& out, unsigned opcode, uint64_t length);
// A close frame carrying `code` (none for 0), masked for a client.
bool CYMWebSocketEncodeClose(std::string& out, uint16_t code, bool mask);

// A client's Sec-WebSocket-Key: Base64 of 16 bytes of the cryptographic
// generator; empty when it fails.
std::string CYMWebSocketCreateClientKey();
// The Sec-WebSocket-Accept value for a key; empty when it cannot be made.
std::string CYMWebSocketAcceptValue(const std::string& key);

struct CYMWebSocketEvent {
  enum Kind {
    NONE,     // a fragment was taken, the message is not complete
    MESSAGE,  // a whole text or binary message in `payload`
    PING,
    PONG,
    CLOSE,    // `payload` is the raw close payload (status code first)
  };
  Kind kind = NONE;
  unsigned opcode = 0;  // of the message: text or binary
  std::string payload;
};

class CYMWebSocketReader {
 public:
  // `requireMask`: frames must be masked (what a server receives from a
  // client); without it they must be unmasked (what a client receives from
  // a server). The other form is a protocol error (RFC 6455 section 5.1).
  explicit CYMWebSocketReader(bool requireMask, size_t maxMessage = kCYMWebSocketDefaultMaxMessage)
      : m_requireMask(requireMask), m_maxMessage(maxMessage) {}

  // Takes the first frame of `data`:
  // - CYM_ERROR_PARTIAL_DATA: the frame is not complete; nothing consumed;
  // - CYM_OK: `consumed` bytes taken, `event` says what they were;
  // - CYM_ERROR_FAILURE: the peer broke the protocol; `closeCode` is the
  //   status to close with (1002, or 1009 for a message over the limit,
  //   refused as soon as its length is known). The channels agree no
  //   extension, so a frame with a reserved bit (RSV1-3) set is a 1002.
  int Read(const char* data, size_t length, size_t& consumed, CYMWebSocketEvent& event, uint16_t& closeCode);

  void SetMaxMessage(size_t bytes) { m_maxMessage = bytes; }
  size_t GetMaxMessage() const { return m_maxMessage; }
  // A fragmented message is being reassembled.
  bool InMessage() const { return m_inMessage; }
  void Reset() {
    m_inMessage = false;
    m_message.clear();
  }

 private:
  bool m_requireMask;
  size_t m_maxMessage;
  bool m_inMessage = false;
  unsigned m_messageOpcode = 0;
  std::string m_message;
};

}  // namespace hwire
