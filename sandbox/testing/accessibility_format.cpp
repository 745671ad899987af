/*
 * Turns elements into tab-separated lines and back, so that the reader program can pass its result
 * to the tests as plain text. formatElements() and parseElements() must agree on the order of the
 * fields. Parsing skips a line it cannot read, so damaged output costs single elements and not the
 * whole list, which findElement() then searches in order.
 */
#include <sstream>

#include "sandbox/testing/accessibility.h"

namespace kavrel::sandbox::testing {

std::string formatElements(const std::vector<AccessibleElement>& elements) {
  std::ostringstream out;
  for (const AccessibleElement& e : elements) {
    std::string name = e.name;
    // A tab in the name would shift the states after it, and a line break would split the element
    // in two.
    for (char& c : name) {
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    out << e.depth << '\t' << e.role << '\t' << e.enabled << '\t' << e.showing << '\t' << e.x
        << '\t' << e.y << '\t' << e.width << '\t' << e.height << '\t' << name << '\t';
    if (e.busy) out << "busy,";
    if (e.focused) out << "focused,";
    out << '\n';
  }
  return out.str();
}

std::vector<AccessibleElement> parseElements(const std::string& text) {
  std::vector<AccessibleElement> elements;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Eight fields come before the name, each ended by a tab. A line with fewer tabs, such as
    // "garbage", is skipped below.
    for (int i = 0; i < 8; ++i) {
      const std::size_t tab = line.find('\t', start);
      if (tab == std::string::npos) break;
      fields.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    if (fields.size() != 8) continue;
    AccessibleElement e;
    try {
      e.depth = std::stoi(fields[0]);
      e.role = fields[1];
      e.enabled = fields[2] == "1";
      e.showing = fields[3] == "1";
      e.x = std::stoi(fields[4]);
      e.y = std::stoi(fields[5]);
      e.width = std::stoi(fields[6]);
      e.height = std::stoi(fields[7]);
    } catch (const std::exception&) {
      continue;
    }
    // The name runs to the next tab, or to the end of the line if no states follow.
    const std::size_t end = line.find('\t', start);
    e.name = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string states = end == std::string::npos ? std::string() : line.substr(end + 1);
    // The writer puts a comma after each state, the last one included, so the search can include
    // it.
    e.busy = states.find("busy,") != std::string::npos;
    e.focused = states.find("focused,") != std::string::npos;
    elements.push_back(std::move(e));
  }
  return elements;
}

std::optional<AccessibleElement> findElement(const std::vector<AccessibleElement>& elements,
                                             const std::string& role, const std::string& name) {
  for (const AccessibleElement& e : elements) {
    if (e.role == role && (name.empty() || e.name == name)) return e;
  }
  return std::nullopt;
}

}  // namespace kavrel::sandbox::testing
