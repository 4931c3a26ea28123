// A stand-in system tray for the desktop tests: owns
// org.kde.StatusNotifierWatcher on the session bus and accepts every item.
// Prints "ready" once it owns the name and "registered {item}" for each
// item, one line each. Runs until killed.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>

namespace {

// GDBus checks incoming traffic against this XML before the handlers below run: a call with an
// undeclared method or wrong argument types gets an error reply and never reaches on_call. The
// signals are declared but never emitted here.
constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  // RegisterStatusNotifierHost skips this branch and only gets the empty reply.
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* item = nullptr;
    // "&s" borrows the string from params, so item must not be freed or kept beyond this call.
    g_variant_get(params, "(&s)", &item);
    std::printf("registered %s\n", item);
    // Stdout is block-buffered on a pipe; without the flush a waiting reader would not see the
    // line.
    std::fflush(stdout);
  }
  // Neither method has out arguments, so null stands for the empty tuple; without a reply the
  // caller would wait until its timeout.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                 GError**, gpointer) {
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // Reached for RegisteredStatusNotifierItems, which stays an empty array because on_call stores
  // no items.
  return g_variant_new_strv(nullptr, 0);
}

// No setter is needed, as each property is read-only.
const GDBusInterfaceVTable kVtable = {on_call, on_get, nullptr, {}};

}  // namespace

int main() {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // The first callback runs once the bus is connected, before the name is requested, so the object
  // already exists when clients see the name. If the name is taken or the bus is unreachable, the
  // last callback exits with 1.
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* bus, const gchar*, gpointer data) {
        auto* info = static_cast<GDBusNodeInfo*>(data);
        g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0],
                                          &kVtable, nullptr, nullptr, nullptr);
      },
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer) { std::exit(1); }, node, nullptr);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}
