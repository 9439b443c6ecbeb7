// The elements that work on any network object an object variable holds:
// "send" writes on one of its links, "disconnect" closes one,
// "release-object" lets go of the object, and the tagless "get-transport"
// stores one link into an object variable. A client object (the connector
// kind) is driven through its own operations, every other network object
// through the server base's, by transport id ("transport-id", 0 when
// absent). Each is a row of the table in XmlNetworkElements.cpp (see
// CXmlTableElement), run on its texts as written:
//
//   "send"            the message block "msgblock" names, else the body (a
//                     first child that is a body element), else "content";
//                     each failure traces one line ending " obj=" and the
//                     "object" text, and gives CYM_ERROR_FAILURE
//   "disconnect"      the object's Disconnect(id); CYM_ERROR_FAILURE for a
//                     variable without a network object
//   "release-object"  the object variable named (by name only, never
//                     evaluated) lets go of what it holds: CYM_OK, also
//                     when it held nothing; CYM_ERROR_FAILURE for no name or
//                     another kind of variable, the lookup's code for a
//                     name no variable has
//   "get-transport"   (no tag reaches it) the link of a server object under
//                     the id, stored into the object variable
//                     "transport-object"
#pragma once

#include "extension/XmlCarrierElements.h"

namespace markvm {

using CXmlDelivery = CXmlTableElementT<ELEM_DELIVERY>;
using CXmlDisconnect = CXmlTableElementT<ELEM_DISCONNECT>;
using CXmlReleaseObject = CXmlTableElementT<ELEM_RELEASE_OBJECT>;
using CXmlGetTransport = CXmlTableElementT<ELEM_GET_TRANSPORT>;

}  // namespace markvm
