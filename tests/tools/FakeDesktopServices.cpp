// geminor-fake-desktop: desktop services on the session bus that record what
// they are sent, for tests run under their own bus (dbus-run-session).
//   geminor-fake-desktop RECORD_FILE [--notifications] [--file-manager]
// --notifications owns org.freedesktop.Notifications (Notify answers ids 1,
// 2, ...); --file-manager owns org.freedesktop.FileManager1 (ShowItems,
// ShowFolders). LauncherEntry Update signals are always recorded. Each event
// is one JSON line in RECORD_FILE; {"event":"ready"} follows once every name
// is owned. SIGTERM ends it.
//   geminor-fake-desktop RECORD_FILE --launched ARGUMENTS...
// stands for an application the desktop starts to open something: it records
// {"event":"launched","arguments":[...],"argumentBytes":[...]} and ends, with
// no bus. "arguments" are text, bytes that are not UTF-8 replaced;
// "argumentBytes" are the same arguments exactly, in hexadecimal.

#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// Null until main opens it. write() uses it unchecked, so no event may be written before that
// succeeds.
FILE* record = nullptr;
// Names requested but not yet acquired. main counts them all up before the main loop runs and
// nameAcquired counts them down, so with both options it goes 2, 1, 0 and "ready" is written at 0.
int namesWanted = 0;
// Starts at 1 because the notification protocol uses 0 in replaces_id for "replaces nothing".
guint32 nextNotificationID = 1;

// The dump is compact and JSON escapes newlines inside strings, so one event stays on one line
// whatever text it carries.
void write(const nlohmann::json& line)
{
    // A name that is not UTF-8 must not end the recorder before it writes.
    std::fputs((line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").c_str(), record);
    // Tests read the file while this process still runs; without the flush an event could sit in
    // the stdio buffer until exit.
    std::fflush(record);
}

// GDBus checks incoming calls against these signatures and refuses other methods or argument types
// before handleCall runs. The format strings in handleCall depend on that, so change both
// together.
const char* introspection = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)XML";

// Two digits a byte, high half first: 0xC3 gives 12 and 3, so "c3". An empty string gives an empty
// result.
std::string hexOf(const char* text)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // The bytes are read as unsigned, since a negative char from 0x80 up would shift and index
    // wrongly.
    for (const auto* byte = reinterpret_cast<const unsigned char*>(text); *byte != 0; ++byte) {
        hex += digits[*byte >> 4];
        hex += digits[*byte & 0xF];
    }
    return hex;
}

// The "&s" items point into the array's own memory and are copied into the JSON, so the result may
// outlive the array.
nlohmann::json stringsOf(GVariant* array)
{
    // Begun as an array so that no items gives [] and not null.
    nlohmann::json list = nlohmann::json::array();
    GVariantIter iter;
    const gchar* item = nullptr;
    g_variant_iter_init(&iter, array);
    while (g_variant_iter_next(&iter, "&s", &item))
        list.push_back(item);
    return list;
}

// Turns an a{sv} into a JSON object, {} when it is empty. If a key occurs twice, the later value
// replaces the earlier one.
nlohmann::json dictionaryOf(GVariant* dictionary)
{
    nlohmann::json object = nlohmann::json::object();
    GVariantIter iter;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_iter_init(&iter, dictionary);
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        // Types without a branch are recorded by signature only: a byte hint becomes "type y", so
        // a test can see that it was sent but not its value. The comparison with FALSE makes a
        // JSON boolean of what GLib returns as an integer.
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
            object[key] = g_variant_get_string(value, nullptr);
        else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
            object[key] = g_variant_get_boolean(value) != FALSE;
        else if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT64))
            object[key] = g_variant_get_int64(value);
        else
            object[key] = std::string("type ") + g_variant_get_type_string(value);
        // g_variant_iter_next hands over a new reference to the value each round, while the key is
        // only borrowed.
        g_variant_unref(value);
    }
    return object;
}

// Serves both objects, told apart by interface name. Each path answers the invocation exactly
// once, and records the call before a successful answer, so a caller that has its reply can
// already find the event in the file.
void handleCall(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer)
{
    if (std::strcmp(interface, "org.freedesktop.Notifications") == 0 && std::strcmp(method, "Notify") == 0) {
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        GVariant* actions = nullptr;
        GVariant* hints = nullptr;
        gint32 timeout = 0;
        // The "&s" strings are borrowed from parameters; the "@" values are new references,
        // released once the event is written.
        g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions,
                      &hints, &timeout);
        // Advances on each call, even one that replaces a notification; the replacement shows in
        // the recorded replaces_id.
        const guint32 id = nextNotificationID++;
        write({{"event", "Notify"}, {"app_name", app}, {"replaces_id", replaces}, {"app_icon", icon},
               {"summary", summary}, {"body", body}, {"actions", stringsOf(actions)},
               {"hints", dictionaryOf(hints)}, {"expire_timeout", timeout}, {"id", id}});
        g_variant_unref(actions);
        g_variant_unref(hints);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
        return;
    }
    // Both methods of this interface take the same arguments, so one branch serves them and the
    // method name becomes the event name.
    if (std::strcmp(interface, "org.freedesktop.FileManager1") == 0) {
        GVariant* uris = nullptr;
        const gchar* startup = nullptr;
        g_variant_get(parameters, "(@as&s)", &uris, &startup);
        write({{"event", method}, {"uris", stringsOf(uris)}, {"startup_id", startup}});
        g_variant_unref(uris);
        // A null value sends an empty reply, which matches methods declared without output.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
}

// The subscription accepts any sender and object path, so the path is recorded to tell entries
// apart. Only properties is a reference to release; uri is borrowed.
void handleLauncherSignal(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                          GVariant* parameters, gpointer)
{
    const gchar* uri = nullptr;
    GVariant* properties = nullptr;
    g_variant_get(parameters, "(&s@a{sv})", &uri, &properties);
    write({{"event", "LauncherEntry.Update"}, {"path", path}, {"uri", uri}, {"properties", dictionaryOf(properties)}});
    g_variant_unref(properties);
}

void nameAcquired(GDBusConnection*, const gchar*, gpointer)
{
    if (--namesWanted == 0)
        write({{"event", "ready"}});
}

// Also called when a name cannot be had at the start. The count is left alone, so "ready" does not
// appear while a wanted name has never been acquired.
void nameLost(GDBusConnection*, const gchar* name, gpointer)
{
    write({{"event", "name-lost"}, {"name", name}});
}

// Ends only the loop, so main goes on to release its objects and close the record.
gboolean quit(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("usage: geminor-fake-desktop RECORD_FILE [--notifications] [--file-manager]\n", stderr);
        return 2;
    }
    // Append mode keeps earlier events, so several runs can share one record file.
    record = std::fopen(argv[1], "a");
    if (record == nullptr)
        return 1;
    // Recognised only right after the record file. What follows is recorded as it stands, even
    // words that look like options; with nothing after it both lists are [].
    if (argc >= 3 && std::strcmp(argv[2], "--launched") == 0) {
        nlohmann::json arguments = nlohmann::json::array();
        nlohmann::json argumentBytes = nlohmann::json::array();
        for (int i = 3; i < argc; ++i) {
            arguments.push_back(argv[i]);
            argumentBytes.push_back(hexOf(argv[i]));
        }
        write({{"event", "launched"}, {"arguments", arguments}, {"argumentBytes", argumentBytes}});
        std::fclose(record);
        return 0;
    }
    bool notifications = false, fileManager = false;
    // Each flag keeps an earlier match, so order and repetition do not matter.
    for (int i = 2; i < argc; ++i) {
        notifications = notifications || std::strcmp(argv[i], "--notifications") == 0;
        fileManager = fileManager || std::strcmp(argv[i], "--file-manager") == 0;
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "geminor-fake-desktop: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    // No property handlers are needed, as neither interface declares a property.
    static const GDBusInterfaceVTable vtable = {handleCall, nullptr, nullptr, {}};
    g_dbus_connection_signal_subscribe(bus, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, handleLauncherSignal, nullptr, nullptr);
    if (notifications) {
        // Objects are registered before their names are requested, so a client that sees the name
        // appear finds the object in place.
        g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                          g_dbus_node_info_lookup_interface(node, "org.freedesktop.Notifications"),
                                          &vtable, nullptr, nullptr, nullptr);
        ++namesWanted;
    }
    if (fileManager) {
        g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                          g_dbus_node_info_lookup_interface(node, "org.freedesktop.FileManager1"),
                                          &vtable, nullptr, nullptr, nullptr);
        ++namesWanted;
    }
    // The signal subscription reaches the bus before any name is owned, so a
    // test that waits for "ready" misses no signal.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    // Flushing only sends the messages. The bus handles one connection's messages in order, so the
    // reply to this call shows that the match rule is installed; its content is not used.
    GVariant* ping = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (ping != nullptr)
        g_variant_unref(ping);
    // Requests are asynchronous and their callbacks run from the main loop, so none can lower the
    // count before the loop starts.
    if (notifications)
        g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, nameAcquired,
                                     nameLost, nullptr, nullptr);
    if (fileManager)
        g_bus_own_name_on_connection(bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE, nameAcquired,
                                     nameLost, nullptr, nullptr);
    // With no name requested, nameAcquired never runs and "ready" has to be written here.
    if (namesWanted == 0)
        write({{"event", "ready"}});
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // GLib delivers these signals through the main loop, so quit runs as an ordinary callback and
    // not inside a signal handler.
    g_unix_signal_add(SIGTERM, quit, loop);
    g_unix_signal_add(SIGINT, quit, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
    std::fclose(record);
    return 0;
}
