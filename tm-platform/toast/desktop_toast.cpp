/*
 * Shows a desktop notification by calling the notification service on the D-Bus session bus. The
 * connection is made on first use and kept, together with the service's answer on whether bodies
 * may hold markup; that answer decides whether the body is escaped. The calls are synchronous, so
 * the caller's thread waits for them, and a failure comes back as text.
 */
#include "tm_platform/desktop_toast.hpp"

#include <mutex>
#include <string>

#include <gio/gio.h>

#include "tm_platform/env_var.hpp"

namespace tm_platform {
namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// Applies to each call. The first toast makes two, GetCapabilities and Notify, so it can wait
// about 10 seconds besides the time to connect.
constexpr int kCallTimeoutMs = 5000;

// A copy takes no reference of its own; the reference belongs to the instance kept in bus().
struct Bus {
  GDBusConnection* connection = nullptr;  // thread-safe once made; kept for the process
  bool body_markup = false;
};

// Takes ownership of the error: the message is copied before the free, and the caller must not use
// e afterwards. Null gives a general text.
std::string take_message(GError* e) {
  std::string text = e ? e->message : "unknown D-Bus error";
  if (e) g_error_free(e);
  return text;
}

// Whether the daemon renders markup in bodies; a failed question means no.
bool asks_for_markup(GDBusConnection* c) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(c, kBusName, kObjectPath, kInterface, "GetCapabilities", nullptr,
                                                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                nullptr, &err);
  if (!reply) {
    // Called only to free the error.
    take_message(err);
    return false;
  }
  bool markup = false;
  GVariantIter* it = nullptr;
  g_variant_get(reply, "(as)", &it);
  const gchar* cap = nullptr;
  // "&s" lends a pointer into the reply instead of copying, so cap is not freed and the reply must
  // outlive the loop.
  while (g_variant_iter_next(it, "&s", &cap)) {
    if (std::string_view(cap) == "body-markup") markup = true;
  }
  g_variant_iter_free(it);
  g_variant_unref(reply);
  return markup;
}

// The bus's own text, then which bus it was and what to do about it.
std::string connect_failure(GError* e) {
  auto address = env_var("DBUS_SESSION_BUS_ADDRESS");
  std::string where = address ? "at " + *address : std::string("DBUS_SESSION_BUS_ADDRESS is not set");
  return take_message(e) + " (the D-Bus session bus, " + where +
         "; desktop notifications need the bus of a desktop session: run inside that session or set "
         "DBUS_SESSION_BUS_ADDRESS to its address)";
}

std::expected<Bus, std::string> bus() {
  static std::mutex mu;
  static Bus kept;
  // Held through the whole setup, so threads that arrive together wait for one connection and its
  // markup answer.
  std::lock_guard lock(mu);
  if (kept.connection && !g_dbus_connection_is_closed(kept.connection)) return kept;
  if (kept.connection) {
    g_object_unref(kept.connection);
    // Resets the markup answer too, since it came from the service on the closed connection.
    kept = Bus{};
  }
  GError* err = nullptr;
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!c) return std::unexpected(connect_failure(err));
  // A bus that goes away must not end the process.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  kept.connection = c;
  kept.body_markup = asks_for_markup(c);
  return kept;
}

}  // namespace

std::expected<void, std::string> show_desktop_toast(std::string_view app_name, std::string_view summary,
                                                    std::string_view body, int display_ms) {
  auto b = bus();
  if (!b) return std::unexpected(b.error());
  // A string_view need not end in a zero byte, which the C calls below rely on.
  std::string app(app_name), sum(summary), text(body);
  // With markup on, "a < b" must go out as "a &lt; b"; without it the reader would see the escape
  // itself.
  if (b->body_markup) {
    gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
    text = escaped;
    g_free(escaped);
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  // The 0 replaces no earlier notification and the empty text names no icon. g_variant_new uses up
  // both builders, and the call takes over the floating args, so none of them is freed here.
  GVariant* args = g_variant_new("(susssasa{sv}i)", app.c_str(), 0u, "", sum.c_str(), text.c_str(), &actions, &hints,
                                 display_ms);
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(b->connection, kBusName, kObjectPath, kInterface, "Notify", args,
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                nullptr, &err);
  if (!reply) return std::unexpected(take_message(err));
  // The reply holds the notification's id, which is dropped, so a toast cannot be replaced or
  // closed later.
  g_variant_unref(reply);
  return {};
}

}  // namespace tm_platform
