// The parse of a call's JSON text that keeps every copy of a repeated member, as nlohmann's SAX interface reports
// them; the plain parse keeps only the last.
#include "platform/call_text.hpp"

#include <string>
#include <vector>

namespace nuvek::platform {

namespace {

// Builds the value as the parser reports it; an object's members are appended as they come, repeats included.
class KeepingRepeats {
 public:
  using Members = Json::object_t::Container;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(Json::string_t& k) {
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failed_ = true;
    return false;
  }

  bool failed() const { return failed_; }
  Json take() { return std::move(root_); }

 private:
  // Where a new value goes: the root, the end of the open array, or the open object under the last key. Only the
  // innermost open container grows while it is open, so the pointers to the outer ones stay valid.
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& top = *open_.back();
    if (top.is_array()) {
      auto& items = top.get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    auto& members = static_cast<Members&>(top.get_ref<Json::object_t&>());
    members.emplace_back(std::move(keys_.back()), std::move(value));
    keys_.pop_back();
    return &members.back().second;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json container) {
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Json*> open_;
  std::vector<std::string> keys_;
  bool failed_ = false;
};

}  // namespace

Json parse_keeping_repeats(std::string_view text) {
  KeepingRepeats builder;
  Json::sax_parse(text.begin(), text.end(), &builder);
  // The plain parse fails at the same place and throws its own error with its position.
  if (builder.failed()) return Json::parse(text.begin(), text.end());
  return builder.take();
}

}  // namespace nuvek::platform
