#include "api/api.hpp"
#include "replies/replies.hpp"
#include "strings/percent.hpp"

namespace nuvek::api {
namespace {

using replies::Fields;

std::expected<ChartPoint, std::string> read_chart_point(const Json& json, std::string path) {
  auto fields = Fields::of(json, std::move(path));
  if (!fields) return std::unexpected(std::move(fields.error()));
  const Fields& f = *fields;
  ChartPoint p;
  NUVEK_READ(p.date, f.text_or_empty("date"));
  NUVEK_READ(p.hour, f.text_or_empty("hour"));
  NUVEK_READ(p.words, f.i32("words"));
  NUVEK_READ(p.avg_wpm, f.i32("avg_wpm"));
  NUVEK_READ(p.sessions, f.i32("sessions"));
  return p;
}

std::expected<HeatmapDay, std::string> read_heatmap_day(const Json& json, std::string path) {
  auto fields = Fields::of(json, std::move(path));
  if (!fields) return std::unexpected(std::move(fields.error()));
  const Fields& f = *fields;
  HeatmapDay d;
  NUVEK_READ(d.date, f.text("date"));
  NUVEK_READ(d.words, f.i32("words"));
  NUVEK_READ(d.sessions, f.i32("sessions"));
  return d;
}

// Every element of the array member `key`, read by `read`, in the service's order.
template <class T, class Read>
std::expected<std::vector<T>, std::string> read_list(const Fields& f, std::string_view key, Read read) {
  auto array = f.array(key);
  if (!array) return std::unexpected(std::move(array.error()));
  std::vector<T> out;
  out.reserve((*array)->size());
  for (size_t i = 0; i < (*array)->size(); ++i) {
    auto item = read((**array)[i], f.child_path(key, i));
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace

std::expected<StatsAggregate, std::string> read_stats_aggregate(const Json& json) {
  auto fields = Fields::of(json);
  if (!fields) return std::unexpected(std::move(fields.error()));
  const Fields& f = *fields;
  StatsAggregate s;
  NUVEK_READ(s.period, f.text("period"));
  NUVEK_READ(s.total_words, f.i32("total_words"));
  NUVEK_READ(s.avg_wpm, f.i32("avg_wpm"));
  NUVEK_READ(s.best_wpm, f.i32("best_wpm"));
  NUVEK_READ(s.sessions, f.i32("sessions"));
  NUVEK_READ(s.streak, f.i32("streak"));
  NUVEK_READ(s.chart, read_list<ChartPoint>(f, "chart", read_chart_point));
  return s;
}

std::expected<HeatmapResponse, std::string> read_heatmap(const Json& json) {
  auto fields = Fields::of(json);
  if (!fields) return std::unexpected(std::move(fields.error()));
  HeatmapResponse h;
  NUVEK_READ(h.days, read_list<HeatmapDay>(*fields, "days", read_heatmap_day));
  return h;
}

Json to_json(const StatsAggregate& s) { return boundary::write(s); }

Json to_json(const HeatmapResponse& h) { return boundary::write(h); }

asio::awaitable<std::expected<StatsAggregate, ApiError>> StatsApi::fetch(std::string period) const {
  const ApiClient api = client;  // this record may go away while the request is out
  // The period is the page's text: encoded, it stays one value of one parameter whatever it holds.
  auto getting = api.get_json("/v1/stats?period=" + strings::percent_encode(period));
  auto reply = co_await std::move(getting);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto stats = read_stats_aggregate(*reply);
  if (!stats) co_return std::unexpected(ApiError::decode(std::move(stats.error())));
  co_return std::move(*stats);
}

asio::awaitable<std::expected<HeatmapResponse, ApiError>> StatsApi::fetch_heatmap(int32_t months) const {
  const ApiClient api = client;
  auto getting = api.get_json("/v1/stats/heatmap?months=" + std::to_string(months));
  auto reply = co_await std::move(getting);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto heatmap = read_heatmap(*reply);
  if (!heatmap) co_return std::unexpected(ApiError::decode(std::move(heatmap.error())));
  co_return std::move(*heatmap);
}

}  // namespace nuvek::api
