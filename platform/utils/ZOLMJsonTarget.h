// Private helper of the JSON writers of this library.
#pragma once

#include <json/json.h>

namespace zolm {
namespace utils {

// JsonCpp throws when members are set on a value that is neither null nor
// an object; the writers leave such a value alone instead.
inline bool IsJsonObjectTarget(const Json::Value& out) { return out.isNull() || out.isObject(); }

}  // namespace utils
}  // namespace zolm
