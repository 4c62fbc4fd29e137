#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/usecase/administer.hpp"
#include "infra/admin/views.hpp"

// The administrator's page: one document written from the overview, the pairs and the time it is
// rendered at, with the stylesheet and its one script inline.
namespace velmarin::infra::admin {

std::string render_admin_page(const app::AdminOverview& overview, const std::vector<PairRow>& pairs,
                              std::chrono::sys_seconds now);

// The header bar; the deployment chip only when the id is not empty.
std::string page_header(std::string_view deployment);

// The page's sections before the model tables: the problem boxes, the two top cards and the
// administrator password form.
std::string problems_section(const app::AdminOverview& overview, std::chrono::sys_seconds now);
std::string top_cards_section(const app::AdminOverview& overview);
std::string password_section();

// The one script of the administrator's page: the Copy buttons.
std::string_view admin_script();

// "just now", "in a moment", "3 hours ago", "in 2 months", ...
std::string relative_time_text(std::chrono::sys_seconds now, std::chrono::sys_seconds moment);
// The date of `format_timestamp`, YYYY-MM-DD, or "unknown".
std::string date_text(std::chrono::sys_seconds moment);
// "850 MB" below a GiB, "3.1 GB" from one on.
std::string size_text(std::uint64_t bytes);
// "45s", "12m", "30h", "3 days".
std::string uptime_text(std::uint64_t seconds);

}  // namespace velmarin::infra::admin
