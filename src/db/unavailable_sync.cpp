#include "db/db.hpp"

namespace nuvek::db {

boost::asio::awaitable<PushResult> UnavailableSync::push_dictionary_events(std::vector<DictEventRequest>) {
  co_return std::unexpected(std::string("sync not available"));
}

boost::asio::awaitable<PushResult> UnavailableSync::push_snippet_events(std::vector<SnippetEventRequest>) {
  co_return std::unexpected(std::string("sync not available"));
}

boost::asio::awaitable<PushResult> UnavailableSync::flush_dictionary(std::string) {
  co_return std::unexpected(std::string("sync not available"));
}

boost::asio::awaitable<PushResult> UnavailableSync::flush_snippets(std::string) {
  co_return std::unexpected(std::string("sync not available"));
}

}  // namespace nuvek::db
