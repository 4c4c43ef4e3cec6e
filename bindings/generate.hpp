// The front-end's typed bindings and the signature file, made from the core's own descriptions: the command
// signatures, the typed events and the type catalogue they fill. Nothing here runs in the application.
#pragma once

#include "ipc/signatures.hpp"

#include <expected>
#include <string>

namespace nuvek::bindings {

// The command set and the typed events registered into a fresh binding builder, as start-up registers them.
std::expected<ipc::BindingBuilder, std::string> build_bindings();

// ui/src/bindings.ts: the named types sorted by name, the `commands` object in list order and the `events`
// object in event order. A description that has no TypeScript form (a 64-bit integer, a kind the page cannot
// receive) stops it with a message naming the type.
std::expected<std::string, std::string> typescript_bindings(const ipc::BindingBuilder& bindings);

// bindings/signatures.json: the signatures in list order, the events in event order, and every catalogue entry
// sorted by identity.
std::string signatures_json(const ipc::BindingBuilder& bindings);

// The TypeScript form of one description; `where` names the place for the message when it has none.
std::expected<std::string, std::string> typescript_type(const boundary::TypeCatalogue& catalogue,
                                                        const boundary::TypeDescription& description,
                                                        std::string_view where);

// The doc comment of a documentation text ("" for none), indented by `indent`.
std::string doc_comment(std::string_view documentation, std::string_view indent);

// The lower camel case of a snake_case name: `audio_list_devices` gives `audioListDevices`.
std::string lower_camel(std::string_view snake);

}  // namespace nuvek::bindings
