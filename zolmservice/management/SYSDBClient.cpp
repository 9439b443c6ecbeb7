/*
 * Turns one process's system-database messages into store requests and writes the answers back
 * through its endpoint. Changes and reads part ways in the message switch: an accepted change is
 * passed on to the other channels as a notice and to the peers as a replication message, while a
 * lookup or dump first waits for queued changes and then has the store answer through this object
 * as its sink.
 */
#include "zolmservice/management/SYSDBClient.h"

#include <cstring>

#include "ZOLMMessage.h"
#include "ZOLMSysDBRecord.h"

#include "zolmservice/ZOLM.h"
#include "zolmservice/hosting/ZOLMServerEndpoint.h"
#include "zolmservice/management/SYSDBProcess.h"
#include "zolmservice/net/ZOLMPeerPdu.h"
#include "ZOLMMessage.h"

namespace zolm {
namespace zolmservice {

namespace {
// Null while there is no service instance; the channel then refuses each message.
CSYSDBProcess* ServiceSysDB() {
  CZOLM* zolm = ZOLMInstance();
  return zolm ? &zolm->GetSysDBProcess() : nullptr;
}
}  // namespace

CSYSDBClient::CSYSDBClient(CZOLMServerEndpoint* endpoint)
    : CZOLMServiceClient("the system database", endpoint), m_process(ServiceSysDB()) {}

CSYSDBClient::CSYSDBClient(CSYSDBProcess* process, CZOLMServerEndpoint* endpoint)
    : CZOLMServiceClient("the system database", endpoint), m_process(process) {}

int CSYSDBClient::OnDBSend(uint16_t type, uint32_t argument, CYMMessageBlock& body) {
  return m_endpoint ? m_endpoint->SendZOLMMessage(type, argument, body) : CYM_ERROR_FAILURE;
}

int CSYSDBClient::OnDBSendRecord(uint16_t type, uint32_t argument, const char* key, size_t keylen, const char* value,
                                 size_t valuelen) {
  // Without an endpoint the record takes the common way (OnDBSend).
  if (!m_endpoint) return CSYSDBSink::OnDBSendRecord(type, argument, key, keylen, value, valuelen);
  const size_t length = utils::kZOLMSysDBRecordOverhead + keylen + valuelen;
  // The size is checked before the total is narrowed to 16 bits for the header.
  if (length > utils::kZOLMMaxBodySize) return CYM_ERROR_INVALID_ARG;
  const size_t total = utils::kZOLMHeaderSize + length;
  CYMMessageBlock block(total);
  char* p = block.GetTopLevelWritePtr();
  utils::ZOLMWriteHeader(p, type, static_cast<uint16_t>(total), argument, static_cast<uint32_t>(length));
  p += utils::kZOLMHeaderSize;
  // For a 3-byte key and a 2-byte value the body is 13 bytes: K at offset 0, the key at 4, V at 7
  // and the value at 11.
  CYMPutBE32(p, static_cast<uint32_t>(keylen));
  // An absent part may come as a null pointer with length 0, which memcpy must not be given.
  if (keylen) memcpy(p + 4, key, keylen);
  p += 4 + keylen;
  CYMPutBE32(p, static_cast<uint32_t>(valuelen));
  if (valuelen) memcpy(p + 4, value, valuelen);
  // The bytes were written through a raw pointer, so the block counts them only after this step.
  block.AdvanceTopLevelWritePtr(total);
  return m_endpoint->SendZOLMMsg(block);
}

int CSYSDBClient::OnZOLMMessage(uint16_t type, uint32_t argument, const char* body, size_t length) {
  ++m_count;
  if (!m_process) return CYM_ERROR_FAILURE;
  CSYSDB& store = m_process->GetStore();
  int rv = CYM_ERROR_FAILURE;
  uint16_t notice = 0, pdu = 0;
  switch (type) {
    case utils::ZOLM_SYSDB_OPEN: {
      m_name = CYMString(body ? body : "", body ? length : 0);
      char zeros[4] = {0, 0, 0, 0};
      CYMMessageBlock answer(sizeof(zeros), zeros, CYMMessageBlock::DONT_DELETE, sizeof(zeros));
      OnDBSend(utils::ZOLM_SYSDB_OPEN_REPLY, argument, answer);
      return CYM_OK;
    }
    case utils::ZOLM_SYSDB_INSERT:
      rv = store.DBAddRequest(body, length);
      notice = utils::ZOLM_SYSDB_INSERT_NOTICE;
      pdu = ZOLM_PEER_SYSDB_ADD;
      break;
    case utils::ZOLM_SYSDB_REMOVE:
      rv = store.DBRemoveRequest(body, length);
      notice = utils::ZOLM_SYSDB_REMOVE_NOTICE;
      pdu = ZOLM_PEER_SYSDB_REMOVE;
      break;
    case utils::ZOLM_SYSDB_UPDATE:
      rv = store.DBUpdateRequest(body, length);
      // Unlike insert and remove, an update is announced under the same type as its request.
      notice = utils::ZOLM_SYSDB_UPDATE;
      pdu = ZOLM_PEER_SYSDB_UPDATE;
      break;
    // Read after the changes this channel (or anyone) posted before.
    case utils::ZOLM_SYSDB_LOOKUP:
      // Accepted changes are only queued when their request returns; without this wait a process
      // could miss its own preceding insert.
      m_process->AwaitQueuedChanges();
      return store.DBLookupRequest(argument, body, length, this);
    case utils::ZOLM_SYSDB_DUMP:
      m_process->AwaitQueuedChanges();
      return store.DBDumpRequest(argument, this);
    default:
      return CYM_ERROR_FAILURE;
  }
  // A refused change stops here and reaches neither the other channels nor the peers.
  if (rv != CYM_OK) return CYM_ERROR_FAILURE;
  m_process->SendToAllClient(notice, 0, body, length, this);
  // A process's change goes to the peers from here: it makes no sync event.
  m_process->Replicate(pdu, body, length);
  return CYM_OK;
}

}  // namespace zolmservice
}  // namespace zolm
