#include "api/api.hpp"
#include "replies/replies.hpp"

namespace nuvek::api {
namespace {

std::optional<std::string> present(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::expected<RawMe, std::string> read_raw_me(const Json& json) {
  auto fields = replies::Fields::of(json);
  if (!fields) return std::unexpected(std::move(fields.error()));
  RawMe me;
  for (auto [key, slot] : {std::pair{"email", &me.email}, std::pair{"provider", &me.provider},
                           std::pair{"first_name", &me.first_name}, std::pair{"last_name", &me.last_name}}) {
    auto v = fields->text_or_empty(key);
    if (!v) return std::unexpected(std::move(v.error()));
    *slot = std::move(*v);
  }
  return me;
}

Me me_from_raw(RawMe raw) {
  return Me{present(std::move(raw.email)), present(std::move(raw.provider)), present(std::move(raw.first_name)),
            present(std::move(raw.last_name))};
}

Json to_json(const Me& me) { return boundary::write(me); }

asio::awaitable<std::expected<Me, ApiError>> MeApi::fetch() const {
  const ApiClient api = client;  // this record may go away while the request is out
  auto getting = api.get_json("/v1/me");
  auto reply = co_await std::move(getting);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto raw = read_raw_me(*reply);
  if (!raw) co_return std::unexpected(ApiError::decode(std::move(raw.error())));
  co_return me_from_raw(std::move(*raw));
}

}  // namespace nuvek::api
