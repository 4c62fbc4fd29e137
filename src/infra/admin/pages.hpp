#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The admin surface's HTML, written as text: fixed pieces joined with escaped values, the
// stylesheet inline, nothing fetched from the network.
namespace velmarin::infra::admin {

inline constexpr int kPasswordMinimum = 12;

// The one stylesheet of every page.
std::string_view stylesheet();

// A whole small page: the header bar, then one section with the title and `body` (HTML).
std::string page_shell(std::string_view title, std::string_view body);

std::string render_nothing_to_administer();
// The first-run form; `code_file` is where the setup code the form asks for is kept.
std::string render_first_run_page(std::string_view deployment, std::string_view code_file,
                                  const std::string* problem = nullptr);
std::string render_password_at_machine_page(std::string_view data_dir);
std::string render_problem_page(std::string_view message);
// `confirm_path` goes in unescaped: callers pass only fixed paths and paths built from a card id.
std::string render_confirm_page(std::string_view confirm_path,
                                const std::vector<std::pair<std::string, std::string>>& fields,
                                std::string_view message);

}  // namespace velmarin::infra::admin
