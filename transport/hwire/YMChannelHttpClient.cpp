/*
 * Compiles the HTTP client channel for the kernel-TCP family.
 */
#include "YMChannelHttpClient.h"

namespace hwire {

// Pairs with the header's extern template; without it users fail to link.
template class CYMChannelHttpClientT<CYMTlayerFamily>;

}  // namespace hwire
