/*
 * Instantiates the TCP server channel and acceptor that the header declares extern.
 */
#include "YMChannelHttpServer.h"

namespace hwire {

template class CYMChannelHttpServerT<CYMTlayerFamily>;
template class CYMChannelHttpServerAcceptorT<CYMTlayerFamily>;

}  // namespace hwire
