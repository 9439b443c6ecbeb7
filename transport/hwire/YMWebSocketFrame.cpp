/*
 * Turns payloads into frame bytes and received bytes back into messages. The encoders append to
 * the caller's string and keep no state, so several frames can be built in one buffer. The reader
 * takes at most one frame from the front of its input per call; the caller drops the consumed
 * bytes and calls again until the data is partial. Between calls it keeps the opcode and collected
 * bytes of a fragmented message, so one reader belongs to one incoming stream.
 */
#include "YMWebSocketFrame.h"

#include "moxbase/YMDefines.h"

namespace hwire {

namespace {

// Lengths up to 125 sit in the low seven bits beside the mask bit; 126 and 127 there announce a
// 16-bit or 64-bit length, high byte first. With the mask bit set, 5 gives 0x85 and 300 gives 0xFE
// 0x01 0x2C.
void AppendLength(std::string& out, uint8_t maskBit, uint64_t length) {
  if (length <= 125) {
    out.push_back(static_cast<char>(maskBit | length));
  } else if (length <= 0xFFFF) {
    out.push_back(static_cast<char>(maskBit | 126));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xFF));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
}

}  // namespace

void CYMWebSocketEncodeHead(std::string& out, unsigned opcode, uint64_t length) {
  out.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
  AppendLength(out, 0, length);
}

bool CYMWebSocketEncodeFrame(std::string& out, unsigned opcode, const char* payload, size_t length, bool mask) {
  unsigned char key[4] = {0, 0, 0, 0};
  // The key is drawn before the first byte is appended, which keeps `out` unchanged on failure.
  if (mask && !auxkit::cwebsocket_random_bytes(key, sizeof(key))) return false;
  out.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
  AppendLength(out, mask ? 0x80 : 0, length);
  if (!mask) {
    out.append(payload, length);
    return true;
  }
  out.append(reinterpret_cast<const char*>(key), sizeof(key));
  // An index rather than a pointer, since the resize may move the buffer. Payload byte 5 is masked
  // with key[1].
  size_t start = out.size();
  out.resize(start + length);
  for (size_t i = 0; i < length; ++i) out[start + i] = static_cast<char>(payload[i] ^ key[i & 3]);
  return true;
}

bool CYMWebSocketEncodeClose(std::string& out, uint16_t code, bool mask) {
  // High byte first: 1000 becomes 0x03 0xE8.
  char status[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return CYMWebSocketEncodeFrame(out, auxkit::CWS_OPCODE_CLOSE, status, code ? 2 : 0, mask);
}

std::string CYMWebSocketCreateClientKey() {
  unsigned char nonce[16];
  if (!auxkit::cwebsocket_random_bytes(nonce, sizeof(nonce))) return std::string();
  char* text = auxkit::cwebsocket_base64_encode(nonce, sizeof(nonce));
  std::string key = text ? text : "";
  auxkit::cwebsocket_create_key_challenge_response_free(text);
  return key;
}

std::string CYMWebSocketAcceptValue(const std::string& key) {
  char* text = auxkit::cwebsocket_create_key_challenge_response(key.c_str());
  std::string value = text ? text : "";
  auxkit::cwebsocket_create_key_challenge_response_free(text);
  return value;
}

int CYMWebSocketReader::Read(const char* data, size_t length, size_t& consumed, CYMWebSocketEvent& event,
                             uint16_t& closeCode) {
  using moxbase::CYM_ERROR_FAILURE;
  using moxbase::CYM_ERROR_PARTIAL_DATA;
  consumed = 0;
  event = CYMWebSocketEvent();
  closeCode = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  if (length < 2) return CYM_ERROR_PARTIAL_DATA;
  const bool fin = (p[0] & 0x80) != 0;
  const unsigned opcode = p[0] & 0x0F;
  const bool masked = (p[1] & 0x80) != 0;
  uint64_t payloadLength = p[1] & 0x7F;
  size_t head = 2;
  const bool control = opcode >= 8;
  auto fail = [&closeCode](uint16_t code) {
    closeCode = code;
    return CYM_ERROR_FAILURE;
  };
  // No extension is ever agreed, so the reserved bits must be clear
  // (RFC 6455 section 5.2).
  if (p[0] & 0x70) return fail(CYM_WS_CLOSE_PROTOCOL_ERROR);
  if ((opcode > 2 && opcode < 8) || opcode > 10) return fail(CYM_WS_CLOSE_PROTOCOL_ERROR);
  if (m_requireMask != masked) return fail(CYM_WS_CLOSE_PROTOCOL_ERROR);
  // Control frames may arrive between fragments and must be whole; the cap of 125 also keeps them
  // out of the extended length forms below.
  if (control && (!fin || payloadLength > 125)) return fail(CYM_WS_CLOSE_PROTOCOL_ERROR);
  if (!control) {
    // A continuation needs a message begun; a new message may not start
    // inside one.
    if ((opcode == 0) != m_inMessage) return fail(CYM_WS_CLOSE_PROTOCOL_ERROR);
  }
  if (payloadLength == 126) {
    if (length < 4) return CYM_ERROR_PARTIAL_DATA;
    payloadLength = (static_cast<uint64_t>(p[2]) << 8) | p[3];
    head = 4;
  } else if (payloadLength == 127) {
    if (length < 10) return CYM_ERROR_PARTIAL_DATA;
    payloadLength = 0;
    for (int i = 2; i < 10; ++i) payloadLength = (payloadLength << 8) | p[i];
    if (payloadLength >> 63) return fail(CYM_WS_CLOSE_PROTOCOL_ERROR);
    head = 10;
  }
  // Testing payloadLength alone first keeps the sum from wrapping on a huge announced length. With
  // 600000 bytes held and the default limit of 1048576, a fragment of 500000 is refused.
  if (!control && (payloadLength > m_maxMessage || m_message.size() + payloadLength > m_maxMessage))
    return fail(CYM_WS_CLOSE_TOO_BIG);
  const size_t keyAt = head;
  if (masked) head += 4;
  // Subtracting after the first test avoids an unsigned underflow. No member has changed yet, so
  // the same bytes can be passed again with more behind them.
  if (length < head || length - head < payloadLength) return CYM_ERROR_PARTIAL_DATA;

  std::string payload(data + head, static_cast<size_t>(payloadLength));
  if (masked) {
    const unsigned char* key = p + keyAt;
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
  }
  consumed = head + static_cast<size_t>(payloadLength);

  // Control frames return before the message state is touched, so a ping between two fragments
  // leaves the reassembly intact.
  switch (opcode) {
    case auxkit::CWS_OPCODE_CLOSE:
      event.kind = CYMWebSocketEvent::CLOSE;
      event.payload.swap(payload);
      return moxbase::CYM_OK;
    case auxkit::CWS_OPCODE_PING:
      event.kind = CYMWebSocketEvent::PING;
      event.payload.swap(payload);
      return moxbase::CYM_OK;
    case auxkit::CWS_OPCODE_PONG:
      event.kind = CYMWebSocketEvent::PONG;
      event.payload.swap(payload);
      return moxbase::CYM_OK;
    default:
      break;
  }
  // A continuation has opcode 0, so the type given by the first fragment stays for the finished
  // message.
  if (opcode != 0) m_messageOpcode = opcode;
  if (fin && !m_inMessage) {
    event.payload.swap(payload);
  } else {
    m_message += payload;
    m_inMessage = !fin;
    if (!fin) return moxbase::CYM_OK;  // event NONE: wait for the rest
    event.payload.swap(m_message);
    m_message.clear();
  }
  event.kind = CYMWebSocketEvent::MESSAGE;
  event.opcode = m_messageOpcode;
  return moxbase::CYM_OK;
}

}  // namespace hwire
