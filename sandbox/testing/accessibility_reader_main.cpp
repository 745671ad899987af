// kavrel-accessibility APPLICATION: prints the accessible elements of a running application
// in the form formatElements() gives, one per line; exits 1 when no such application is
// registered. kavrel-accessibility --start only makes sure the accessibility bus runs.
// kavrel-accessibility --names APPLICATION SECONDS UNTIL prints "role\tname" for each new
// name an element of the application announces within that time, and ends early once a
// name is UNTIL.

#include <atspi/atspi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sandbox/testing/accessibility.h"

namespace {

using kavrel::sandbox::testing::AccessibleElement;

// Trees of real windows are small; the bounds keep a broken peer from keeping us busy.
constexpr int kMaximumDepth = 32;
// Once this many elements are collected, walk() returns at once, and what was gathered so far is
// still printed.
constexpr int kMaximumElements = 4096;

// Takes over a string that libatspi allocated: it is copied, then released with g_free. Null,
// which the calls below give on failure, becomes an empty string, and g_free accepts null as well.
std::string takeString(gchar* text) {
  std::string result = text != nullptr ? text : "";
  g_free(text);
  return result;
}

// Adds the element and then its descendants, parent before child, which gives the tree order that
// the output promises. With the application at depth 0, elements down to depth 32 are included.
void walk(AtspiAccessible* accessible, int depth, std::vector<AccessibleElement>& out) {
  if (depth > kMaximumDepth || out.size() >= kMaximumElements) return;
  AccessibleElement element;
  element.depth = depth;
  element.role = takeString(atspi_accessible_get_role_name(accessible, nullptr));
  element.name = takeString(atspi_accessible_get_name(accessible, nullptr));
  if (AtspiStateSet* states = atspi_accessible_get_state_set(accessible)) {
    element.enabled = atspi_state_set_contains(states, ATSPI_STATE_ENABLED);
    element.showing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
    element.busy = atspi_state_set_contains(states, ATSPI_STATE_BUSY);
    element.focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
    g_object_unref(states);
  }
  // An element without a component interface has no place on the screen and keeps 0 for its
  // position and size.
  if (AtspiComponent* component = atspi_accessible_get_component_iface(accessible)) {
    if (AtspiRect* rect =
            atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
      element.x = rect->x;
      element.y = rect->y;
      element.width = rect->width;
      element.height = rect->height;
      g_free(rect);
    }
    g_object_unref(component);
  }
  out.push_back(std::move(element));
  // The count is -1 on an error, and then the loop does not run at all.
  const gint children = atspi_accessible_get_child_count(accessible, nullptr);
  for (gint i = 0; i < children; ++i) {
    if (AtspiAccessible* child = atspi_accessible_get_child_at_index(accessible, i, nullptr)) {
      walk(child, depth + 1, out);
      g_object_unref(child);
    }
  }
}

// Handed to the callback as a plain pointer. It lives on the stack of watchNames(), which removes
// the listener before it returns.
struct NameWatch {
  std::string application;
  std::string until;
};

// Called for name changes from every application on the bus, so it first finds out which
// application the element belongs to and drops the others.
void nameChanged(AtspiEvent* event, void* data) {
  const auto* watch = static_cast<const NameWatch*>(data);
  if (event->source == nullptr) return;
  AtspiAccessible* application = atspi_accessible_get_application(event->source, nullptr);
  if (application == nullptr) return;
  const bool ours =
      takeString(atspi_accessible_get_name(application, nullptr)) == watch->application;
  g_object_unref(application);
  if (!ours) return;
  // The name is asked of the element now rather than taken from the event, so it is the one
  // current at this moment.
  std::string name = takeString(atspi_accessible_get_name(event->source, nullptr));
  for (char& c : name) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  std::printf("%s\t%s\n",
              takeString(atspi_accessible_get_role_name(event->source, nullptr)).c_str(),
              name.c_str());
  // Output to a pipe is buffered in blocks; flushing after each line gets it to the caller even if
  // this process is stopped early.
  std::fflush(stdout);
  // The comparison is with the cleaned name, so an awaited name that contains a tab or a line
  // break never matches.
  if (name == watch->until) atspi_event_quit();
}

int watchNames(const std::string& application, int seconds, const std::string& until) {
  NameWatch watch{application, until};
  AtspiEventListener* listener = atspi_event_listener_new(&nameChanged, &watch, nullptr);
  if (!atspi_event_listener_register(listener, "object:property-change:accessible-name", nullptr)) {
    std::fprintf(stderr, "kavrel-accessibility: cannot listen\n");
    return 1;
  }
  // Ends the main loop when the time is up, even if no event ever comes. If the awaited name came
  // first, the timer is still pending when the loop ends.
  g_timeout_add_seconds(
      static_cast<guint>(seconds),
      [](gpointer) -> gboolean {
        atspi_event_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  atspi_event_main();
  atspi_event_listener_deregister(listener, "object:property-change:accessible-name", nullptr);
  g_object_unref(listener);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--names") {
    // atspi_init gives 0 on success and 1 if it was initialised before; only higher values are
    // errors.
    if (atspi_init() > 1) {
      std::fprintf(stderr, "kavrel-accessibility: no accessibility bus\n");
      return 1;
    }
    return watchNames(argv[2], std::atoi(argv[3]), argv[4]);
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: kavrel-accessibility APPLICATION | --start\n");
    return 2;
  }
  if (atspi_init() > 1) {
    std::fprintf(stderr, "kavrel-accessibility: no accessibility bus\n");
    return 1;
  }
  // The desktop is the root of the accessibility tree, and its children are the registered
  // applications.
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (desktop == nullptr) {
    std::fprintf(stderr, "kavrel-accessibility: no desktop\n");
    return 1;
  }
  const std::string wanted = argv[1];
  // The status also steers the loop, which runs only while it is not 0. With --start it is 0 from
  // the beginning, so no application is looked at; otherwise it stays 1 until the wanted one is
  // found and printed.
  int status = wanted == "--start" ? 0 : 1;
  const gint applications = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < applications && status != 0; ++i) {
    AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    // An application can go away between the count and this call.
    if (application == nullptr) continue;
    if (takeString(atspi_accessible_get_name(application, nullptr)) == wanted) {
      std::vector<AccessibleElement> elements;
      walk(application, 0, elements);
      std::fputs(kavrel::sandbox::testing::formatElements(elements).c_str(), stdout);
      status = 0;
    }
    g_object_unref(application);
  }
  g_object_unref(desktop);
  return status;
}
