/*
 * Sends system-database requests to the node's service and routes lookup answers back to their
 * callers. A lookup stores its callback under a new id and sends that id with the key; the reply
 * brings the id back as its argument, which finds the callback again. The other requests go out
 * with argument 0 and leave nothing waiting here.
 */
#include "SYSDBLib.h"

#include <memory>

#include "ZOLMManager.h"
#include "ZOLMMessage.h"
#include "ZOLMSysDBRecord.h"

namespace zolm {

int CSYSDBLib::OpenDBRequest(const CYMString& name) {
  return Send(utils::ZOLM_SYSDB_OPEN, 0, name.data(), name.size());
}

int CSYSDBLib::SendRecord(uint16_t type, const char* key, size_t keylen, const char* value, size_t valuelen) {
  // Four blocks wrapping the caller's key and value: the send copies them
  // once.
  std::unique_ptr<CYMMessageBlock> record(utils::ZOLMBuildSysDBRecordChain(key, keylen, value, valuelen));
  return Send(type, 0, *record);
}

int CSYSDBLib::DBInsert(const char* key, size_t keylen, const char* value, size_t valuelen) {
  return SendRecord(utils::ZOLM_SYSDB_INSERT, key, keylen, value, valuelen);
}

int CSYSDBLib::DBUpdate(const char* key, size_t keylen, const char* value, size_t valuelen) {
  return SendRecord(utils::ZOLM_SYSDB_UPDATE, key, keylen, value, valuelen);
}

int CSYSDBLib::DBRemove(const char* key, size_t keylen) { return Send(utils::ZOLM_SYSDB_REMOVE, 0, key, keylen); }

int CSYSDBLib::DBDump() { return Send(utils::ZOLM_SYSDB_DUMP, 0, nullptr, 0); }

int CSYSDBLib::DBLookup(const char* key, size_t keylen, ZOLMSysDBCallback callback) {
  // No answer could carry the key back: refused at once, nothing kept.
  if (keylen + utils::kZOLMSysDBRecordOverhead > utils::kZOLMMaxBodySize) return kZOLMFeatureRefused;
  // Registered before the send: the reply arrives on the manager's thread and could otherwise come
  // before the callback is in the table.
  const uint32_t id = m_lookups.Register(std::move(callback));
  if (Send(utils::ZOLM_SYSDB_LOOKUP, id, key, keylen) != CYM_OK) {
    RemoveCallBack(id);
    return kZOLMFeatureRefused;
  }
  return CYM_OK;
}

void CSYSDBLib::OnZOLMMessage(uint16_t type, uint32_t argument, const char* data, size_t length) {
  // 162, 169, 174 and 175 are received and change nothing.
  if (type != utils::ZOLM_SYSDB_LOOKUP_REPLY) return;
  utils::ZOLMSysDBRecordView record;
  // Read before the callback is taken, so a malformed reply leaves its lookup waiting.
  if (!utils::ZOLMReadSysDBRecord(data, length, record)) return;
  const ZOLMSysDBCallback callback = m_lookups.Take(argument);
  if (callback) callback(record.key, record.keyLength, record.value, record.valueLength);
}

}  // namespace zolm
