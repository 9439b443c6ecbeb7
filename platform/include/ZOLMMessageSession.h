// A framed session that speaks the process-service link: cuts the stream
// into messages by the 12-byte header, checks each against the catalogue
// for its side and hands the ones its side takes to HandlePdu; sends with
// SendZOLMMessage.
//
//   class CEndpoint : public CZOLMMessageSessionT<CZOLMShmIPCStreamBase> { ... };
//
// A stream whose total length field is below 8 or above the receive limit
// can never be framed again: the session closes (and reports it as the
// base reports a parser's close).
#pragma once

#include <memory>

#include "ZOLMMessage.h"

namespace zolm {
namespace utils {

template <class SessionBase>
class CZOLMMessageSessionT : public SessionBase {
 public:
  explicit CZOLMMessageSessionT(ZOLMSide side) : m_side(side) {}

  // One whole message that passed its size rule and that this side takes.
  virtual void HandlePdu(const char* msg, unsigned long length) = 0;

  // Frames one message per call; a message that is dropped or ignored is
  // consumed all the same.
  unsigned long HandleMessage(const char* data, unsigned long length) override {
    const DWORD limit = this->GetRcvLimit();
    const long total = ZOLMFrameMessage(data, length, limit ? limit : kZOLMMaxMessageSize);
    if (total == kZOLMFrameBroken) {
      CYM_TRACE(0, "CZOLMMessageSessionT::HandleMessage, total length " << ZOLMGetMessageLength(data)
                                                                        << " cannot be framed, closing this="
                                                                        << static_cast<void*>(this));
      this->Close(0);
      return 0;
    }
    if (total == 0) return 0;
    if (ZOLMCheckMessage(m_side, data, static_cast<size_t>(total)) == ZOLM_MSG_ACCEPT) {
      HandlePdu(data, static_cast<unsigned long>(total));
    }
    return static_cast<unsigned long>(total);
  }

  // The header (type, length + 12, argument, length), then the data: the
  // session's send result, or CYM_ERROR_INVALID_ARG when the body is longer
  // than 65523.
  long SendZOLMMessage(uint16_t type, uint32_t argument, const char* data, unsigned long length) {
    CYMMessageBlock* block = nullptr;
    int rv = ZOLMBuildMessage(type, argument, data, length, block);
    if (rv != CYM_OK) return rv;
    std::unique_ptr<CYMMessageBlock> owned(block);
    return this->SendMsg(*block);
  }
  // The block's readable bytes as body; the block is not changed.
  long SendZOLMMessage(uint16_t type, uint32_t argument, CYMMessageBlock& body) {
    CYMMessageBlock* block = nullptr;
    int rv = ZOLMBuildMessage(type, argument, body, block);
    if (rv != CYM_OK) return rv;
    std::unique_ptr<CYMMessageBlock> owned(block);
    return this->SendMsg(*block);
  }

  ZOLMSide GetSide() const { return m_side; }

 private:
  ZOLMSide m_side;
};

}  // namespace utils
}  // namespace zolm
