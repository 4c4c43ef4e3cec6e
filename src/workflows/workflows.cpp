/*
 * Turns a run receipt into JSON and holds the latest one behind a reader-writer lock, handing out
 * copies.
 */
#include "workflows/workflows.hpp"

namespace nuvek::workflows {

nlohmann::ordered_json to_json(const LastRunReceipt& r) { return boundary::write(r); }

std::optional<LastRunReceipt> LastRunReceiptStore::get() const {
  std::shared_lock lock(mutex_);
  return receipt_;
}

void LastRunReceiptStore::replace(LastRunReceipt receipt) {
  std::unique_lock lock(mutex_);
  receipt_ = std::move(receipt);
}

}  // namespace nuvek::workflows
