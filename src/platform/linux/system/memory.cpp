#include "platform/memory.hpp"

#include <sys/sysinfo.h>

#include <cerrno>
#include <system_error>

namespace nuvek::platform {

std::expected<uint64_t, std::string> total_physical_memory() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  return static_cast<uint64_t>(info.totalram) * static_cast<uint64_t>(info.mem_unit);
}

}  // namespace nuvek::platform
