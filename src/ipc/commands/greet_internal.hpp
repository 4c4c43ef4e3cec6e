// The reply of "greet".
#pragma once

#include "boundary/declare.hpp"

#include <string>

namespace nuvek::ipc {

struct GreetResponse {
  std::string message;
};

// The tag's template argument lets argument-dependent lookup find this overload from other
// namespaces; "message" is the wire name, independent of the C++ field's name.
inline auto declaration(boundary::Tag<GreetResponse>) {
  return boundary::record("GreetResponse", "nuvek_core::ipc::greet",
                          boundary::fields(boundary::field(&GreetResponse::message, "message")));
}

}  // namespace nuvek::ipc
