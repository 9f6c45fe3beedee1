/*
 * Builds an Error's text form; the message goes in verbatim, inner quotes unescaped.
 */
#include "platform/runtime/error.h"

namespace ovc::platform {

std::string describe(const Error& error) {
  return "Error Domain=" + error.domain + " Code=" + std::to_string(error.code) + " \"" +
         error.message + "\"";
}

}  // namespace ovc::platform
