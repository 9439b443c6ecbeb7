/*
 * Keeps the web clients of all channels in one map by transport id and decides how long each of
 * them lives. Creation checks the limits, takes an id, stores the web client and only then starts
 * it. The map is the sole owner, so a pointer from GetWebClient is good only until that id is
 * destroyed.
 */
#include "zolmservice/management/WebClientProcess.h"

#include <new>
#include <vector>

#include "zolmservice/management/WebClient.h"

namespace zolm {
namespace zolmservice {

CWebClientProcess::CWebClientProcess(CZOLM* owner) : m_owner(owner) {}

CWebClientProcess::~CWebClientProcess() = default;

int CWebClientProcess::CreateWebClient(CWebClientLibClient* channel, const CYMString& url, const CYMString& username,
                                       const CYMString& password) {
  size_t mine = 0;
  // Each comparison adds 0 or 1. With 255 held the channel gets its 256th web client; with 256
  // held the next is refused.
  for (const auto& entry : m_clients) mine += entry.second->GetChannel() == channel;
  if (mine >= kWebClientsPerChannel || m_clients.size() >= kWebClientsInAll) {
    CYM_TRACE(1, "CWebClientProcess::CreateWebClient, " << static_cast<unsigned long>(mine) << " of this process's and "
                                                        << static_cast<unsigned long>(m_clients.size())
                                                        << " web clients in all: no more, dropped");
    return CYM_ERROR_FAILURE;
  }
  const uint32_t id = m_nextId++;
  std::unique_ptr<CWebClient> client(new (std::nothrow) CWebClient(this, channel, id, url, username, password));
  if (!client) return CYM_ERROR_OUT_OF_MEMORY;
  CWebClient* started = client.get();
  // Stored before it is started, so the id can already be looked up during whatever StartWebClient
  // sets off. Its result is not passed on: CYM_OK here means created, not connected.
  m_clients[id] = std::move(client);
  started->StartWebClient();
  return CYM_OK;
}

int CWebClientProcess::DesctroyWebClient(uint32_t id) {
  auto it = m_clients.find(id);
  if (it == m_clients.end()) return CYM_OK;
  // Out of the map first: nothing finds it while it goes.
  std::unique_ptr<CWebClient> client = std::move(it->second);
  m_clients.erase(it);
  client.reset();
  return CYM_OK;
}

CWebClient* CWebClientProcess::GetWebClient(uint32_t id) {
  auto it = m_clients.find(id);
  return it == m_clients.end() ? nullptr : it->second.get();
}

void CWebClientProcess::DestroyWebClientsOf(CWebClientLibClient* channel) {
  // The ids are gathered first because DesctroyWebClient erases from m_clients, which would
  // invalidate the iterator of a loop over it.
  std::vector<uint32_t> ids;
  for (const auto& entry : m_clients) {
    if (entry.second->GetChannel() == channel) ids.push_back(entry.first);
  }
  for (uint32_t id : ids) DesctroyWebClient(id);
}

}  // namespace zolmservice
}  // namespace zolm
