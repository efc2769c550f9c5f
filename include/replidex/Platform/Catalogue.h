// The component catalogue: which component classes are offered on which page.
#pragma once

#include <string>
#include <vector>

namespace replidex {

// Adds the class names to the page (a class is listed once per page).
void RegisterComponents(const std::string& page, const std::vector<std::string>& classNames);
// The class names registered on a page, in registration order.
std::vector<std::string> RegisteredComponents(const std::string& page);
// The pages that hold at least one class.
std::vector<std::string> RegisteredPages();

}  // namespace replidex
